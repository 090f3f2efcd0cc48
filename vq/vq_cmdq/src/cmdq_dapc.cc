// Device access control writes around a secure task, and the dumps the core
// prints when a task fails or the pool runs dry.
#include <cstring>

#include "cmdq_tz.h"
#include "htee_api.h"

// Appends device access control writes to a task's command buffer, and prints driver state to the
// log when something goes wrong. The insert function decides from the scenario whether a write is
// wanted, and the setter turns the task's engine bits into one write per affected register. These
// writes are queued as instructions, not performed on the spot, so the point in buffer building at
// which the call is made decides when they apply. The dumps are layered: the error report calls
// the thread, status, task and hex printers in turn, and the pool dump reuses the task printer.
const cmdq_tz_task *cmdq_tz_tasks();
uint32_t cmdq_tz_next_error();

namespace {

// One two-bit permission field: an engine mask that selects it, the register's slot and page, and
// the field's lowest bit. Several rows may name the same register; the setter merges them.
struct Dapc_row {
  uint64_t engines;
  uint32_t slot;
  uint32_t shift;
  uint8_t page;
};

// Engine bit 0x8000 selects the first sixteen rows, spread over slots 7 to 10 of page 0. Bit
// 0x40000000 selects only the last row, in slot 9 of page 1, so a task with both bits touches two
// different registers numbered 9.
constexpr Dapc_row Mdp_dapc_engines[17] = {
    {0x8000, 7, 2, 0},  {0x8000, 7, 12, 0}, {0x8000, 7, 14, 0}, {0x8000, 7, 16, 0},     {0x8000, 7, 18, 0},
    {0x8000, 7, 22, 0}, {0x8000, 7, 26, 0}, {0x8000, 8, 6, 0},  {0x8000, 8, 16, 0},     {0x8000, 8, 20, 0},
    {0x8000, 8, 22, 0}, {0x8000, 9, 2, 0},  {0x8000, 9, 14, 0}, {0x8000, 9, 16, 0},     {0x8000, 9, 24, 0},
    {0x8000, 10, 0, 0}, {0x40000000, 9, 0, 1}};

constexpr uint64_t Dapc_base_pa[2] = {CMDQ_DAPC_PAGE0, CMDQ_DAPC_PAGE1};

}  // namespace

// Returns how far the task's write offset advanced, summed over the registers written, or a
// negative code on failure.
int32_t cmdq_tz_set_dapc_security_reg(cmdq_tz_task *task, bool enable, int gce_form) {
  (void)gce_form;
  // (1) Masks and enable bits per (page, slot): the two pages share slot
  // numbers, and a slot of each page is its own register.
  static uint32_t mask[2][CMDQ_DAPC_SLOTS], bits[2][CMDQ_DAPC_SLOTS];
  // The arrays are static and keep their contents between calls, so without clearing, the fields
  // of an earlier task's engines would be written again. Calls must not overlap for the same
  // reason.
  memset(mask, 0, sizeof mask);
  memset(bits, 0, sizeof bits);
  for (const Dapc_row &r : Mdp_dapc_engines) {
    if (!(r.engines & task->dapc_engines)) continue;
    // Fields of one register accumulate into a single write. For engine 0x8000, slot 8 has shifts
    // 6, 16, 20 and 22, which gives mask 0x00F300C0 and enable bits 0x00510040.
    mask[r.page][r.slot] |= 3u << r.shift;
    bits[r.page][r.slot] |= 1u << r.shift;
  }
  // (2)
  int32_t appended = 0;
  bool any = false;
  for (uint32_t slot = 0; slot < CMDQ_DAPC_SLOTS; ++slot) {
    for (uint32_t page = 0; page < 2; ++page) {
      if (!mask[page][slot]) continue;
      any = true;
      // Disabling writes zero to the same fields that enabling sets to 1; the mask confines either
      // value to the selected engines' fields.
      uint32_t value = enable ? bits[page][slot] : 0;
      uint32_t addr = uint32_t(Dapc_base_pa[page] + 4 * slot);
      uint32_t subsys = cmdq_tz_subsys_from_phys_addr(addr);
      // Measuring the offset before and after counts the optional mask and address instructions
      // too, whose number varies by register.
      uint32_t before = cmdq_task_curr_offset(task);
      // The mask instruction, then (subsys 99) the full address into
      // register 0, then the write.
      bool masked = mask[page][slot] != 0xFFFFFFFF;
      uint32_t op = masked ? CMDQ_OP_WRITE_MASKED : CMDQ_OP_WRITE;
      int32_t rc = 0;
      // The mask instruction carries the complement of the field mask and must come directly
      // before the write it governs. For mask 0x00F300C0 the operand is 0xFF0CFF3F.
      if (masked) rc = cmdq_task_append_instruction(task, cmdq_instruction(CMDQ_OP_MOVE, 0, 0, ~mask[page][slot]));
      uint64_t write = cmdq_instruction(op, 0x80, 0, value);
      // Subsys 99 keeps the write built above, which relies on register 0 already holding the full
      // address. Any other subsys replaces it with a write that encodes the subsys and the low 16
      // address bits, needing no extra instruction.
      if (rc == 0 && subsys == 99) rc = cmdq_task_assign_command(task, 0, addr);
      else if (subsys != 99) write = cmdq_instruction(op, subsys, addr & 0xFFFF, value);
      if (rc == 0) rc = cmdq_task_append_instruction(task, write);
      if (_cmdqTzLogEnabled()) CMDQ_INFO("[%s] %d: [tz]inst: 0x%08x%08x", uint32_t(write >> 32), uint32_t(write));
      appended += int32_t(cmdq_task_curr_offset(task) - before);
      if (_cmdqTzLogEnabled()) {
        CMDQ_INFO("[%s] %d: [tz]%s offset:%d reg:0x%08x value:0x%08x mask:0x%08x", "cmdq_tz_set_dapc_security_reg",
                  int(slot), addr, value, mask[page][slot]);
        CMDQ_INFO("[%s] %d: [tz]%s reg:0x%08x mask:0x%08x enable:0x%08x disable:0x%08x engine:0x%x%08x",
                  "cmdq_tz_set_dapc_security_reg", addr, mask[page][slot], bits[page][slot], 0u,
                  uint32_t(task->dapc_engines >> 32), uint32_t(task->dapc_engines));
      }
      // Checked after the logging so that the failing write is still traced. Instructions appended
      // before the failure are not removed here.
      if (rc < 0) return rc;
    }
  }
  // (3)
  if (!any) {
    // Reached when no table row matches the engine bits. The table printed below covers page 0
    // only, and its enables and masks are all zero in this case.
    CMDQ_ERR("[%s] error %d: [tz][ERR]%s failed engine:0x%x%08x dump table:", "cmdq_tz_set_dapc_security_reg",
             uint32_t(task->dapc_engines >> 32), uint32_t(task->dapc_engines));
    for (uint32_t slot = 0; slot < CMDQ_DAPC_SLOTS; ++slot)
      CMDQ_ERR("[%s] error %d: [tz][ERR]reg:0x%08x value:%u enables:0x%08x mask:0x%08x",
               uint32_t(Dapc_base_pa[0] + 4 * slot), 0u, bits[0][slot], mask[0][slot]);
    return CMDQ_ERR_DAPC_NO_ENGINE;
  }
  return appended;
}

int32_t cmdq_core_insert_dapc_security_instruction(cmdq_tz_task *task, bool enable) {
  // A task without engines is a normal case and returns here, before the setter could report it as
  // an unmatched engine error.
  if (task->dapc_engines == 0) return 0;
  uint32_t s = task->scenario;
  bool want;
  // Scenario 44 gets neither write, 18, 19 and 46 get only the disable, display scenarios only the
  // enable, and the rest both. The explicit numbers are tested first, so they win even if the
  // display test would also accept them.
  if (s == 44) want = false;
  else if (s == 18 || s == 19 || s == 46) want = !enable;
  else if (cmdq_tz_is_disp_scenario(s)) want = enable;
  else want = true;
  if (!want) return 0;
  return cmdq_tz_set_dapc_security_reg(task, enable, 1);
}

// ---- dumps ---------------------------------------------------------------------------------

void cmdqUtilPrintHexDump(const char *tag, const void *buffer, uint32_t length, uint32_t engine_address) {
  if (!buffer) return;
  const uint8_t *b = static_cast<const uint8_t *>(buffer);
  CMDQ_ERR("[%s] error %d: [tz][ERR]%s hex dump, buf: 0x%08x, len: %d", tag, uint32_t(uintptr_t(b)), int(length));
  for (uint32_t off = 0; off < length; off += 16) {
    uint32_t w[4] = {};
    // Only whole words are printed. A length of 40 gives rows of 4, 4 and 2 words; a length of 18
    // gives one full row, and its last two bytes are dropped.
    uint32_t n = length - off >= 16 ? 4 : (length - off) / 4;
    memcpy(w, b + off, n * 4);
    // Each row shows the CPU address, cut to 32 bits, beside the engine's address for the same
    // data, so an address reported by the hardware can be found in the dump.
    uint32_t va = uint32_t(uintptr_t(b + off)), ea = engine_address + off;
    if (n == 4) CMDQ_ERR("[%s] error %d: [tz][ERR]%s %#x (%#x): %08x %08x %08x %08x", tag, va, ea, w[0], w[1], w[2], w[3]);
    else if (n == 3) CMDQ_ERR("[%s] error %d: [tz][ERR]%s %#x (%#x): %08x %08x %08x", tag, va, ea, w[0], w[1], w[2]);
    else if (n == 2) CMDQ_ERR("[%s] error %d: [tz][ERR]%s %#x (%#x): %08x %08x", tag, va, ea, w[0], w[1]);
    else if (n == 1) CMDQ_ERR("[%s] error %d: [tz][ERR]%s %#x (%#x): %08x", tag, va, ea, w[0]);
  }
}

void cmdq_tz_dump_task(const cmdq_tz_task *task) {
  CMDQ_ERR("[%s] error %d: [tz][ERR]Task: 0x%p, Scenario:%d State:%d Priority:%d Flag:0x%x%08x VABase:0x%08x",
           static_cast<const void *>(task), int(task->scenario), int(task->state), int(task->priority),
           uint32_t(task->engine_flag >> 32), uint32_t(task->engine_flag), uint32_t(uintptr_t(task->va_base)));
  // The last two instructions take 16 bytes, and cmd_end points at the final word. The size check
  // keeps e[-3] inside the buffer; each pair is printed high word first.
  if (task->va_base && task->command_size >= 16) {
    const uint32_t *e = task->cmd_end;
    CMDQ_ERR("[%s] error %d: [tz][ERR]CMDEnd:0x%p pa:0x%08x Size:%d Last Inst:0x%08x:0x%08x 0x%08x:0x%08x",
             static_cast<const void *>(e), uint32_t(task->pa_base), int(task->command_size), e[-2], e[-3], e[0], e[-1]);
  } else {
    CMDQ_ERR("[%s] error %d: [tz][ERR]CMDEnd:0x%p pa:0x%08x Size:%d", static_cast<const void *>(task->cmd_end),
             uint32_t(task->pa_base), int(task->command_size));
  }
  CMDQ_ERR("[%s] error %d: [tz][ERR]Caller pid:%d name:%s", int(task->caller_pid), task->caller_name);
}

// Prints every pool entry whatever its state, so entries not in use appear as well.
void cmdq_tz_dump_task_usage() {
  const cmdq_tz_task *tasks = cmdq_tz_tasks();
  for (uint32_t i = 0; i < CMDQ_MAX_TASKS; ++i) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]====== Task %d Usage =======", int(i));
    cmdq_tz_dump_task(&tasks[i]);
  }
}

namespace {

void thread_lines(int32_t thread, bool attach) {
  // Each call is a fresh register read, so values on the printed lines may come from slightly
  // different moments while the thread runs.
  auto rd = [thread](uint32_t off) { return cmdq_secio_read(cmdq_thr_reg(thread, off)); };
  CMDQ_ERR("[%s] error %d: [tz][ERR]Index:%d Enabled:%d IRQ:0x%08x Thread PC:0x%08x End:0x%08x Wait Token:0x%08x",
           thread, int(rd(CMDQ_THR_ENABLE)), rd(CMDQ_THR_IRQ_FLAG), uint32_t(cmdq_address_of_word(rd(CMDQ_THR_PC))),
           uint32_t(cmdq_address_of_word(rd(CMDQ_THR_END))), rd(CMDQ_THR_WAIT_TOKEN));
  // The current cookie comes from hardware, while the wait and next cookies and the task count
  // come from this software record. It is dereferenced directly, so the thread index must have a
  // record.
  const cmdq_tz_thread *t = cmdq_tz_get_thread_struct_by_id(thread);
  // The two forms differ only in the colon after "Task Count"; the values are the same.
  if (attach)
    CMDQ_ERR("[%s] error %d: [tz][ERR]Curr Cookie:%d Wait Cookie:%d Next Cookie:%d Task Count:%d,",
             int(rd(CMDQ_THR_EXEC_CNT)), int(t->wait_cookie), int(t->next_cookie), int(t->task_count));
  else
    CMDQ_ERR("[%s] error %d: [tz][ERR]Curr Cookie:%d Wait Cookie:%d Next Cookie:%d Task Count %d,",
             int(rd(CMDQ_THR_EXEC_CNT)), int(t->wait_cookie), int(t->next_cookie), int(t->task_count));
  CMDQ_ERR("[%s] error %d: [tz][ERR]Timeout Cycle:%d Status:0x%08x IRQ_EN:0x%08x Secure:%d", int(rd(CMDQ_THR_TIMEOUT)),
           rd(CMDQ_THR_STATUS), rd(CMDQ_THR_IRQ_ENABLE), int(rd(CMDQ_THR_SECURITY)));
  CMDQ_ERR("[%s] error %d: [tz][ERR]spr 0x%x 0x%x 0x%x 0x%x", rd(CMDQ_THR_SPR0), rd(CMDQ_THR_SPR0 + 4),
           rd(CMDQ_THR_SPR0 + 8), rd(CMDQ_THR_SPR0 + 12));
}

}  // namespace

void cmdq_tz_dump_thread(int32_t thread) {
  if (thread < 0 || thread > 15) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]%s: Invalid thread:%d", "cmdq_tz_dump_thread", thread);
    return;
  }
  thread_lines(thread, false);
}

void cmdq_tz_dump_status(const char *tag) {
  // Read once so that the decoded parts and the raw value agree. Bit 31 is the executing flag and
  // the rest the thread: 0x80000003 prints Execing:1 and Exec Thread:0x3.
  uint32_t loaded = cmdq_secio_read(0x18);
  CMDQ_INFO("[%s] %d: [tz][%s]IRQ flag:0x%08x,0x%08x, Execing:%d Exec Thread:0x%x CMDQ_CURR_LOADED_THR:0x%08x", tag,
            cmdq_secio_read(0x10), cmdq_secio_read(0x14), int(loaded >> 31), loaded & 0x7FFFFFFF, loaded);
  CMDQ_INFO("[%s] %d: [tz][%s]CMDQ_THR_EXEC_CYCLES:0x%08x CMDQ_THR_TIMER:0x%08x CMDQ_BUS_CTRL:0x%08x", tag,
            cmdq_secio_read(0x34), cmdq_secio_read(0x38), cmdq_secio_read(0x40));
  CMDQ_INFO("[%s] %d: [tz][%s]CMDQ_DEBUG_1:0x%08x", tag, cmdq_secio_read(0xF0));
  CMDQ_INFO("[%s] %d: [tz][%s]CMDQ_DEBUG_2:0x%08x", tag, cmdq_secio_read(0xF4));
  CMDQ_INFO("[%s] %d: [tz][%s]CMDQ_DEBUG_3:0x%08x", tag, cmdq_secio_read(0xF8));
  CMDQ_INFO("[%s] %d: [tz][%s]CMDQ_DEBUG_4:0x%08x", tag, cmdq_secio_read(0xFC));
}

// The task may be null: thread and status sections are still printed, and only the parts needing a
// task are skipped.
uint32_t cmdq_tz_attach_error_task(cmdq_tz_task *task, int32_t thread) {
  // Taken once at the start so that the begin and end banners carry the same number.
  uint32_t n = cmdq_tz_error_count();
  uint8_t *page = cmdq_tz_get_shared_thr_cookie_va();
  uint32_t cnt = 0;
  // The shared page holds one 32-bit count per thread, so thread 3 is read 12 bytes past the base
  // offset. Without a page the count stays 0.
  if (page) memcpy(&cnt, page + CMDQ_COOKIE_EXEC_CNT + 4 * thread, 4);
  CMDQ_ERR("[%s] error %d: [tz][ERR]thread:%d EXEC_CNT:%#x:%#x", thread,
           page ? uint32_t(uintptr_t(page + CMDQ_COOKIE_EXEC_CNT + 4 * thread)) : 0u, cnt);
  CMDQ_ERR("[%s] error %d: [tz][ERR]================= [CMDQ] Begin of Error %d================", int(n));
  CMDQ_ERR("[%s] error %d: [tz][ERR]================= [CMDQ] HTEE_DumpAppMMU ================");
  HTEE_DumpAppMMU();
  CMDQ_ERR("[%s] error %d: [tz][ERR]=============== [CMDQ] Error Thread Status ===============");
  thread_lines(thread, true);
  CMDQ_ERR("[%s] error %d: [tz][ERR]=============== [CMDQ] CMDQ Status ===============");
  cmdq_tz_dump_status("ERR");
  if (task) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]=============== [CMDQ] Error Thread PC ===============");
    uint32_t insn[2];
    // The instruction words are uninitialised until this call succeeds, so they are printed only
    // in that branch.
    if (cmdq_tz_get_pc(task, thread, insn))
      CMDQ_INFO("[%s] %d: [tz][%s]Thread %d PC(VA): 0x%p, 0x%08x:0x%08x", "ERR", thread,
                static_cast<void *>(task->va_base), insn[1], insn[0]);
    else
      CMDQ_INFO("[%s] %d: [tz][%s]Thread %d PC(VA): Not available", "ERR", thread);
    cmdq_tz_dump_thread(thread);
    CMDQ_ERR("[%s] error %d: [tz][ERR]=============== [CMDQ] Error Task Status ===============");
    cmdq_tz_dump_task(task);
    CMDQ_ERR("[%s] error %d: [tz][ERR]=============== [CMDQ] Error Command Buffer ===============");
    cmdqUtilPrintHexDump("[CMDQ][tz]", task->va_base, task->command_size, uint32_t(task->mva_base));
  }
  CMDQ_ERR("[%s] error %d: [tz][ERR]=============== [CMDQ] All Task in Error Thread Info ===============");
  const cmdq_tz_thread *t = cmdq_tz_get_thread_struct_by_id(thread);
  for (cmdq_tz_task *s : t->slots) {
    if (!s) break;
    cmdq_tz_dump_task(s);
  }
  if (task && task->task_type == CMDQ_TASK_TYPE_ISP) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]=============== [CMDQ] ISP Register Info ===============");
    cmdq_drv_isp_dump_task_cq();
  }
  CMDQ_ERR("[%s] error %d: [tz][ERR]================= [CMDQ] End of Error %d ================", int(n));
  return cmdq_tz_next_error() + 1;
}
