// The image-processing secure path: the command queue of the
// image-processing engine (its CQ table, virtual register area, tile-pipe
// table and side buffers) copied from the normal world's extension message
// into the secure buffers it names, the domain sequence that switches the
// image-processing subsystem into and out of its secure domain, and the
// register dump of the error reports.
#include <cstring>
#include <initializer_list>

#include "cmdq_tz.h"
#include "htee_api.h"

namespace {

uint32_t ex_length(const uint8_t *ex, cmdq_ex_area a) {
  uint32_t len;
  memcpy(&len, ex + cmdq_ex_length_offset(a), 4);
  return len;
}

// Copies one area of the extension message into a mapped buffer: its length
// read once, within the area and within the buffer at that offset.
bool copy_area(const uint8_t *ex, cmdq_ex_area a, uint8_t *dst, uint32_t dst_size, uint32_t offset, uint32_t *copied,
               const char *what) {
  uint32_t len = ex_length(ex, a);
  // The offset is tested before the subtraction, which would otherwise wrap to a huge amount of
  // room. With a buffer of 0x1000 and an offset of 0xF00, 0x100 bytes are free, so a length of
  // 0x200 is refused. A length of 0 passes and copies nothing.
  if (len > a.capacity || offset > dst_size || len > dst_size - offset) {
    CMDQ_ERR("[%s] error %d: [tz][ERR][DIP_SEC] %s of %u bytes does not fit (area %u, buffer %u at %u)", what, len,
             a.capacity, dst_size, offset);
    *copied = 0;
    // The zero count just stored lets callers go on without testing the result: loops and cache
    // ranges based on it cover nothing.
    return false;
  }
  memcpy(dst + offset, ex + a.offset, len);
  *copied = len;
  return true;
}

}  // namespace

// The check stage: it turns the handles into physical addresses in the metadata, which
// `cmdq_drv_isp_setup_task_cq` later builds on. No CQ handle means that the task has no
// image-processing part and succeeds at once.
int32_t cmdq_tl_isp_setup_task_cq(const cmdq_iwc_message_ex2 *ex2, cmdq_exec_meta *meta, cmdq_sec_status *status) {
  if (!ex2 || ex2->cq_handle == 0) return 0;
  struct {
    uint64_t handle;
    uint32_t slot;
    const char *error;
  } const buffers[] = {
      {ex2->cq_handle, 0, "[%s] error %d: [CMDQ][tl][ERR][DIP_SEC_tl] Error: CQ map physical fail!"},
      {ex2->tpipe_handle, 1, "[%s] error %d: [CMDQ][tl][ERR][DIP_SEC_tl] Error: Tpipe map physical fail!"},
      {ex2->depi_handle, 6, "[%s] error %d: [CMDQ][tl][ERR][ISP_tl] Error: Depi map physical fail!"},
      {ex2->dmgi_handle, 7, "[%s] error %d: [CMDQ][tl][ERR][ISP_tl] Error: Dmgi map physical fail!"},
      {ex2->bpci_handle, 3, "[%s] error %d: [CMDQ][tl][ERR][ISP_tl] Error: Bpci map physical fail!"},
      {ex2->lsci_handle, 4, "[%s] error %d: [CMDQ][tl][ERR][ISP_tl] Error: Lsci map physical fail!"},
  };
  for (const auto &b : buffers) {
    // The queue and the tile-pipe table, in slots 0 and 1, are required, so even a zero handle
    // goes to the lookup. The four side buffers are optional, and the setup stage skips the same
    // ones by their zero handle.
    if (b.slot >= 2 && b.handle == 0) continue;
    uint64_t pa = 0;
    int32_t rc = cmdq_tl_handle2PA(b.handle, &pa, nullptr, status);
    // Success with address 0 would leave later stages building on nothing, so it counts as a
    // failure.
    if (rc == 0 && pa == 0) rc = CMDQ_ERR_NO_ADDRESS;
    if (rc < 0) {
      cmdq_log(CMDQ_LOG_ERROR, b.error, CMDQ_LOG_TAG, __LINE__);
      return rc;
    }
    meta->pa[b.slot] = pa;
  }
  // The engines see physical addresses: the CQ's engine address is its own.
  meta->pa[2] = uint32_t(meta->pa[0]);
  return 0;
}

int32_t cmdq_drv_isp_setup_task_cq(const uint8_t *ex, uint32_t ex_size, const cmdq_iwc_message_ex2 *ex2,
                                   cmdq_exec_meta *meta, cmdq_sec_status *status) {
  if (!ex || ex_size < CMDQ_IWC_MESSAGE_EX_BYTES) return 0;
  if (!ex2) {
    CMDQ_ERR("[%s] error %d: [tz][ERR][DIP_SEC] Error: NULL isp_meta(msgex2->handles)!");
    return 0;
  }
  if (ex2->cq_handle == 0) return 0;
  // This is where the engine will find the virtual register area. It needs slot 2, which the check
  // stage fills with the low 32 bits of the queue's address.
  uint64_t cq_base = meta->pa[2] + ex2->virt_reg_offset;
  if (_cmdqTzLogEnabled())
    CMDQ_INFO("[%s] %d: [tz][DIP_SEC] CqVirtSecMVA(0x%08x-%08x)", uint32_t(cq_base >> 32), uint32_t(cq_base));
  uint8_t *cq = nullptr, *tpipe = nullptr;
  uint32_t cq_size = 0, tpipe_size = 0;
  if (cmdq_tl_handle_query_va(ex2->cq_handle, &cq, &cq_size, status) != 0) {
    CMDQ_ERR("[%s] error %d: [tz][ERR][DIP_SEC] Error: CQ map physical fail!");
    return 0;
  }
  if (cmdq_tl_handle_query_va(ex2->tpipe_handle, &tpipe, &tpipe_size, status) != 0) {
    CMDQ_ERR("[%s] error %d: [tz][ERR][DIP_SEC] Error: Tpipe map physical fail!");
    return 0;
  }
  struct {
    uint64_t handle;
    cmdq_ex_area area;
    const char *name;
    uint32_t slot;
  } const sides[] = {{ex2->depi_handle, CMDQ_EX_DEPI, "DepiHandle", 6},
                     {ex2->dmgi_handle, CMDQ_EX_DMGI, "DmgiHandle", 7},
                     {ex2->bpci_handle, CMDQ_EX_BPCI, "BpciHandle", 3},
                     {ex2->lsci_handle, CMDQ_EX_LSCI, "LsciHandle", 4}};
  // Each side buffer is mapped, filled, cleaned from the cache and given back within its own pass,
  // so only one is held at a time. The queue and tile-pipe buffers stay mapped throughout.
  for (const auto &s : sides) {
    if (!s.handle) continue;
    uint8_t *va = nullptr;
    uint32_t size = 0, copied = 0;
    if (cmdq_tl_handle_query_va(s.handle, &va, &size, status) != 0) {
      CMDQ_ERR("[%s] error %d: [tz][ERR][ISP] Error: %s map physical fail!", s.name);
      return 0;
    }
    CMDQ_INFO("[%s] %d: [tz][ISP] %s pa(0x%08x-%08x) va(0x%08x)", s.name, uint32_t(meta->pa[s.slot] >> 32),
              uint32_t(meta->pa[s.slot]), uint32_t(uintptr_t(va)));
    // Only the bytes really copied are cleaned. After a refused copy the buffer keeps its old
    // content and the loop moves on to the next one.
    if (copy_area(ex, s.area, va, size, 0, &copied, s.name)) HTEE_CleanInvalDcacheRange(uint64_t(uintptr_t(va)), copied);
    cmdq_tl_handle_unquery_va(s.handle);
  }
  uint32_t cq_len = 0, virt_len = 0, tpipe_len = 0;
  // The table and the virtual register area share the queue's buffer at separate offsets, so each
  // is checked against the full buffer size on its own.
  copy_area(ex, CMDQ_EX_CQ, cq, cq_size, ex2->cq_table_offset, &cq_len, "CQ table");
  copy_area(ex, CMDQ_EX_VIRT_REG, cq, cq_size, ex2->virt_reg_offset, &virt_len, "virtual register area");
  copy_area(ex, CMDQ_EX_TPIPE, tpipe, tpipe_size, ex2->tpipe_offset, &tpipe_len, "tile-pipe table");
  // Rewrite the copied CQ table's addresses, never past what was copied.
  uint8_t *table = cq + ex2->cq_table_offset;
  // Entries are pairs of 32-bit words, a command and an address. A trailing piece shorter than 8
  // bytes is left alone, and a refused table has length 0, so nothing is read from its offset.
  for (uint32_t off = 0; cq_len && off + 8 <= cq_len; off += 8) {
    uint32_t command, address;
    memcpy(&command, table + off, 4);
    // This command ends the walk, and its own address word stays as copied. The command tested
    // next is also left unchanged, but the walk goes on after it.
    if (command == 0x1C000000) break;
    if (command == 0x04004184) continue;
    // The command's top three bits select a 64 KiB block and its low 16 bits the place within it.
    // Bits 16 to 28 play no part. With cq_base at 0x80000000, command 0x40002100 gives 0x80000000
    // - 0x21000 + 0x20000 + 0x2100 = 0x80001100.
    address = uint32_t(cq_base - 0x21000 + ((command >> 29) << 16) + (command & 0xFFFF));
    memcpy(table + off + 4, &address, 4);
  }
  // Cleaning has to follow the rewrite, or the engine could read the old addresses from memory.
  // The three ranges use the copied lengths, so a refused area adds nothing.
  HTEE_CleanInvalDcacheRange(uint64_t(uintptr_t(table)), cq_len);
  HTEE_CleanInvalDcacheRange(uint64_t(uintptr_t(cq + ex2->virt_reg_offset)), virt_len);
  HTEE_CleanInvalDcacheRange(uint64_t(uintptr_t(tpipe + ex2->tpipe_offset)), tpipe_len);
  cmdq_tl_handle_unquery_va(ex2->cq_handle);
  cmdq_tl_handle_unquery_va(ex2->tpipe_handle);
  return 0;
}

// ---- the domain sequence ---------------------------------------------------------------------

namespace {

struct Reg_value {
  uint32_t addr, value;
};

// Values for 15 consecutive registers, written in this order from each window's base. A zero entry
// is written too, so positions must not be dropped.
constexpr uint32_t Window_words[15] = {0x28282828, 0, 0x28282828, 0, 0x28280000, 0x28282828, 0x28282828, 0x28282828,
                                       0, 0x28282828, 0x28000000, 0x28282828, 0x28282828, 0x2828, 0x28};
// The addresses are spelled out because the run has gaps: 0x1510102C, 0x15101044 and 0x1510104C
// are absent and so never written from this table.
constexpr Reg_value Tail_101[13] = {{0x15101020, 0x28282828}, {0x15101024, 0}, {0x15101028, 0},
                                    {0x15101030, 0x28000000}, {0x15101034, 0x2828}, {0x15101038, 0x28282828},
                                    {0x1510103C, 0x282828},   {0x15101040, 0x28000000}, {0x15101048, 0x28282828},
                                    {0x15101050, 0},          {0x15101054, 0x282828}, {0x15101058, 0x28000000},
                                    {0x1510105C, 0x28002800}};
constexpr Reg_value Tail_151[10] = {{0x1515102C, 0x282828},   {0x15151034, 0x28000000}, {0x1515103C, 0x28000000},
                                    {0x15151040, 0x282828},   {0x15151044, 0x28282828}, {0x1515104C, 0x2828},
                                    {0x15151050, 0x28000000}, {0x15151054, 0x28000000}, {0x15151058, 0x282828},
                                    {0x1515105C, 0x280028}};

}  // namespace

// Adds the same register writes to the task for entering and for leaving. A nonzero `domain`
// writes the listed values and zero clears those registers, so any register added through `w` is
// undone automatically. Every nonzero domain is treated alike.
int32_t cmdq_drv_imgsys_set_domain(cmdq_tz_task *task, uint32_t domain) {
  auto w = [task, domain](uint32_t addr, uint32_t value) {
    cmdq_task_write_value_addr(task, addr, domain ? value : 0, CMDQ_NO_MASK);
  };
  w(0x15320180, 0x88);
  for (uint32_t base : {0x15200800u, 0x15500800u, 0x15600800u}) {
    w(base, 0x00888888);
    w(base + 4, 0x88880000);
    w(base + 8, 0x88888800);
    w(base + 0xC, 0x88000000);
  }
  // Three windows of the same shape, each running from its base to base + 0x38.
  for (uint32_t base : {0x15024020u, 0x15044020u, 0x15644020u})
    for (uint32_t i = 0; i < 15; ++i) w(base + 4 * i, Window_words[i]);
  for (const Reg_value &r : Tail_101) w(r.addr, r.value);
  for (const Reg_value &r : Tail_151) w(r.addr, r.value);
  w(0x15211020, 0x282828);
  w(0x15511020, 0x282828);
  // The two domain switches themselves take 1 when leaving the secure domain.
  cmdq_task_write_value_addr(task, 0x15230FD0, domain ? 0x83 : 1, CMDQ_NO_MASK);
  // These go round `w`, which would write 0 on leaving. They also come last, after all the
  // settings above have been queued.
  cmdq_task_write_value_addr(task, 0x15530FD0, domain ? 0x83 : 1, CMDQ_NO_MASK);
  return 0;
}

// ---- the register dump ------------------------------------------------------------------------

uint32_t isp_secio_read(uint32_t offset, uint32_t page) {
  uint32_t v = 0;
  // A failed read gives 0, which in the dump looks the same as a register that holds 0. Page 0
  // reads the P7 block and any other page the P4 block.
  if (HTEE_SECIO_READ(page ? CMDQ_SECIO_ISP_P4 : CMDQ_SECIO_ISP_P7, offset, &v) != TZ_RESULT_SUCCESS) return 0;
  return v;
}

void cmdq_drv_isp_dump_task_cq() {
  CMDQ_ERR("[%s] error %d: [tz][ERR][DIP_SEC] cmdq_drv_isp_dump_task_cq + ");
  for (uint32_t page = 0; page < 2; ++page) {
    // The label is only printed, while the read itself goes by page and offset. The pairing with
    // the blocks chosen in `isp_secio_read` is therefore kept by hand.
    uint32_t label = page ? 0x15022000 : 0x15021000;
    // Each line shows four registers, so offset 4080 starts the last one and the final read is at
    // 4092. That makes 256 lines a page.
    for (uint32_t off = 0; off <= 4080; off += 16)
      CMDQ_ERR("[%s] error %d: [tz][ERR]0x%08x(0x%08x)-0x%08x(0x%08x)-0x%08x(0x%08x)-0x%08x(0x%08x)", label + off,
               isp_secio_read(off, page), label + off + 4, isp_secio_read(off + 4, page), label + off + 8,
               isp_secio_read(off + 8, page), label + off + 12, isp_secio_read(off + 12, page));
  }
}
