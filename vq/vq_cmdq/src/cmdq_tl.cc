// The checks of a normal-world task before it is composed: every
// instruction against the address policy and the handle registers, the
// engines the task is granted, the image-processing output rule, and the
// conversion of the address metadata. All of it reads the service's copy of
// the message, never the shared memory.
#include <cstring>

#include "cmdq_tz.h"

namespace {

// Indexed by the five-bit subsys field of an instruction; each entry is the high half of a bus
// address. The order matters: entries 1 to 4 are the ones that the policy lets a task write
// freely, so a reordering would change what is permitted.
constexpr uint16_t Subsys_base[30] = {0x1300, 0x1400, 0x1401, 0x1402, 0x1502, 0x1880, 0x1881, 0x1882, 0x1883, 0x1884,
                                      0x1000, 0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1020, 0x1028, 0x1700, 0x1701,
                                      0x1702, 0x1703, 0x1800, 0x1801, 0x1802, 0x1804, 0x1805, 0x1808, 0x180a, 0x180b};

// Pairs a register that takes a buffer address with the engine that uses it.
struct Handle_reg {
  uint32_t addr;
  // A bit number, not a mask: the checks turn it into 1 << engine and compare it with the granted
  // engines in dapc_engines.
  int32_t engine;
};

// The engines here run from 0x25 (37) to 0x34 (52), the same span of bits that allow_normal_output
// tests for the ven case.
constexpr Handle_reg Venc_table[26] = {
    {0x17020064, 0x25}, {0x1702006C, 0x26}, {0x17020070, 0x27}, {0x17020074, 0x28}, {0x17020078, 0x29},
    {0x1702007C, 0x2a}, {0x17020080, 0x2a}, {0x17020094, 0x27}, {0x170200E0, 0x25}, {0x170201B0, 0x28},
    {0x170201B4, 0x29}, {0x17020088, 0x2d}, {0x17020084, 0x2e}, {0x17021180, 0x30}, {0x17021184, 0x30},
    {0x17021190, 0x32}, {0x17021194, 0x32}, {0x170211A4, 0x30}, {0x170211A8, 0x30}, {0x170211AC, 0x32},
    {0x170211B0, 0x32}, {0x17021280, 0x2b}, {0x17021284, 0x2c}, {0x17021288, 0x2b}, {0x1702128C, 0x34},
    {0x17021290, 0x34}};

// The image-processing table: 25 named registers, then 0x15022208, the 14
// registers every 12th byte from 0x15022220 and 0x15021004 (engine 0x15).
constexpr Handle_reg Isp_named[23] = {
    {0x150216B0, 0x12}, {0x15021720, 0x12}, {0x15021790, 0x12}, {0x15021890, 0x13}, {0x15021900, 0x13},
    {0x15021970, 0x13}, {0x15021360, 0x17}, {0x15021200, 0xf},  {0x15021800, 0x10}, {0x15021830, 0x10},
    {0x15021860, 0x10}, {0x15021260, 0x14}, {0x15021290, 0x14}, {0x15021570, 0x14}, {0x150215A0, 0x14},
    {0x15021610, 0x14}, {0x15021640, 0x14}, {0x150213D0, 0x14}, {0x15021400, 0x14}, {0x150219E0, 0x14},
    {0x15021A10, 0x14}, {0x15021A80, 0x14}, {0x15021AB0, 0x14}};

// Bases of 4 KB pages. The halves 0x1410 and 0x1B00 do not occur in Subsys_base, so those pages
// can only be addressed through register 0.
constexpr uint32_t Allowed_pages[] = {0x14000000, 0x14001000, 0x14002000, 0x14006000, 0x14100000,
                                      0x14101000, 0x14102000, 0x14106000, 0x1B001000, 0x17020000};

uint32_t hi32(uint64_t v) { return uint32_t(v >> 32); }
uint32_t lo32(uint64_t v) { return uint32_t(v); }

// The display and image-processing subsys indexes (1 to 4) may be written
// anywhere; so may an address whose high half is one of their bases.
bool display_or_isp_base(uint32_t addr) {
  // Compares the address itself, because a write in the register-0 form carries no subsys index.
  // The four values must stay equal to entries 1 to 4 of Subsys_base.
  uint32_t hi = addr >> 16;
  return hi == 0x1400 || hi == 0x1401 || hi == 0x1402 || hi == 0x1502;
}

// Bit 15 or bit 21 alone is enough to bring the output rule into force; without either,
// allow_normal_output is not consulted.
bool isp_p2_secure(uint64_t sec_input) { return (sec_input & (1ull << 15)) || (sec_input & (1ull << 21)); }

// Gives false as soon as one group of secure inputs is present beside the image-processing one:
// bits 5 and 6, bit 0, or bits 37 to 52. The groups differ only in the message they log.
bool allow_normal_output(uint64_t sec_input) {
  if (sec_input & ((1ull << 5) | (1ull << 6))) {
    CMDQ_ERR("[%s] error %d: [CMDQ][tl][ERR]isp task with ddp secure input:0x%llx:%llx",
             (unsigned long long)hi32(sec_input), (unsigned long long)lo32(sec_input));
    return false;
  }
  if (sec_input & 1ull) {
    CMDQ_ERR("[%s] error %d: [CMDQ][tl][ERR]isp task with mdp secure input:0x%llx:%llx",
             (unsigned long long)hi32(sec_input), (unsigned long long)lo32(sec_input));
    return false;
  }
  // Sixteen ones shifted up by 37 cover bits 37 to 52 inclusive.
  if (sec_input & (((1ull << 16) - 1) << 37)) {
    CMDQ_ERR("[%s] error %d: [CMDQ][tl][ERR]isp task with ven secure input:0x%llx:%llx",
             (unsigned long long)hi32(sec_input), (unsigned long long)lo32(sec_input));
    return false;
  }
  return true;
}

// A jump opcode left out of this list would reach the last branch of the instruction check, which
// accepts it without looking at its target.
bool is_jump(uint32_t op) { return op == CMDQ_OP_JUMP || op == CMDQ_OP_JUMP_COND_ABS || op == CMDQ_OP_JUMP_COND_REL; }

}  // namespace

// ---- tables -----------------------------------------------------------------------------------

uint32_t cmdq_tl_subsys_to_reg_addr(uint32_t word) {
  // Only five bits are used, so the opcode and the upper operand bits in the word do no harm. Word
  // 0x00016F00 has index 1, base 0x1400, and gives 0x14006F00.
  uint32_t index = (word >> 16) & 0x1F;
  // Indexes 30 and 31 lie past the table and get base 0. The resulting address is below 0x10000,
  // which the address policy does not allow.
  uint32_t base = index < 30 ? Subsys_base[index] : 0;
  return (base << 16) | (word & 0xFFFF);
}

// The reverse lookup on the high half alone: 0x14006F00 gives 1. Callers must test for 99 before
// using the result as an index.
uint32_t cmdq_tl_subsys_from_phys_addr(uint32_t pa) {
  uint32_t hi = pa >> 16;
  for (uint32_t i = 0; i < 30; ++i)
    if (Subsys_base[i] == hi) return i;
  return 99;
}

// The same search as cmdq_tl_subsys_from_phys_addr, with a log line for an unknown address.
uint32_t cmdq_tz_subsys_from_phys_addr(uint32_t pa) {
  uint32_t hi = pa >> 16;
  for (uint32_t i = 0; i < 30; ++i)
    if (Subsys_base[i] == hi) return i;
  // The halves 0x1100 and 0x1B00 have no index either, but give 99 without a message.
  if (hi != 0x1100 && hi != 0x1B00 && _cmdqTzLogEnabled())
    CMDQ_INFO("[%s] %d: [tz]unrecognized subsys, msb=0x%04x physAddr:0x%08x", hi, pa);
  return 99;
}

// Returns 0 for allowed and -1 for refused, so the result must be compared with 0 and not used as
// a truth value.
int32_t cmdq_tl_is_special_allow_phys_addr(uint32_t pa) {
  // Just these two addresses are allowed, not the page around them.
  if (pa == 0x1100E000 || pa == 0x1100E001) return 0;
  for (uint32_t page : Allowed_pages)
    if ((pa & ~0xFFFu) == page) return 0;
  return -1;
}

// Returns the engine number, or -1 for a register that takes no handle. The match is exact, so
// callers must clear the flag bits from the address first.
int32_t cmdq_tl_should_reg_value_be_a_secure_handle(uint32_t addr) {
  if (addr == 0x14006F00 || addr == 0x14006F04 || addr == 0x14006F08) return 7;
  if (addr == 0x14016F08) return 8;
  if (addr == 0) return 3;
  for (const Handle_reg &r : Venc_table)
    if (r.addr == addr) return r.engine;
  return -1;
}

// Consulted only after the first lookup found nothing; it follows the same convention of an engine
// number or -1.
int32_t cmdq_tl_should_reg_isp_handle(uint32_t addr) {
  for (const Handle_reg &r : Isp_named)
    if (r.addr == addr) return r.engine;
  if (addr == 0x15022208) return 0x15;
  // The step of 12 is checked as well as the range: 0x1502222C matches, 0x15022224 does not. The
  // last one, 0x150222BC, is 156 bytes on, which makes 14 registers.
  if (addr >= 0x15022220 && addr <= 0x150222BC && (addr - 0x15022220) % 12 == 0) return 0x15;
  if (addr == 0x15021004) return 0x15;
  return -1;
}

// ---- the stream's shape -------------------------------------------------------------------

cmdq_stream_shape cmdq_tl_stream_shape(const cmdq_iwc_message *m) {
  // Both lengths stay 0 for a malformed size. Jumps other than the closing one and all metadata
  // entries are then refused, since nothing counts as copied in place.
  cmdq_stream_shape s{0, 0};
  uint32_t size = m->command_size;
  if (size < 16 || size % 8 || size > CMDQ_MAX_COMMAND_SIZE) return s;
  // The last two instructions, 16 bytes, are left out of the part copied in place. The size test
  // above keeps this from wrapping.
  s.in_place = size - 16;
  // The notify tail: its last instruction's high word is 0x20000287; it is
  // 6 instructions long when the one five before it assigns register 0,
  // else 7.
  if (s.in_place >= 8) {
    uint64_t last;
    // The stream is addressed in bytes, and memcpy reads an instruction without relying on its
    // alignment.
    memcpy(&last, m->command + s.in_place - 8, 8);
    if (hi32(last) == 0x20000287) {
      uint32_t tail = 56;
      // Guards the subtraction below, which would wrap for a shorter stream. For 160 bytes
      // in_place is 144, the last instruction is at 136 and the one five before it at 96; a match
      // there gives a tail of 48 and leaves in_place at 96.
      if (s.in_place >= 48) {
        uint64_t five;
        memcpy(&five, m->command + s.in_place - 48, 8);
        if (hi32(five) == 0xA0800000) tail = 48;
      }
      // A tail longer than the stream in front of the end is not taken as a tail, so the
      // subtraction below cannot wrap.
      if (tail <= s.in_place) s.tail = tail;
    }
  }
  s.in_place -= s.tail;
  return s;
}

// ---- one instruction ----------------------------------------------------------------------

int32_t cmdq_tl_verify_instruction_security(const cmdq_iwc_message *m, uint32_t index, uint64_t insn, uint64_t *needed,
                                            uint32_t *spr, bool *spr_known) {
  // Layout of an instruction from the top: 8 bits of opcode, 8 of operand, 16 of arg_a and 32 of
  // arg_b. The result depends on the calls before it: spr and spr_known carry register 0 from one
  // instruction to the next, so the calls must follow stream order, while needed only gathers
  // bits.
  uint32_t op = uint32_t(insn >> 56), operand = uint32_t(insn >> 48) & 0xFF;
  uint32_t arg_a = uint32_t(insn >> 32) & 0xFFFF, arg_b = lo32(insn);
  uint32_t addr = 0;
  bool is_write = op == CMDQ_OP_WRITE || op == CMDQ_OP_WRITE_MASKED;

  // Jumps stay inside the part of the stream copied in place: beyond it lie
  // the service's own instructions. The final jump is the service's own.
  if (is_jump(op)) {
    cmdq_stream_shape shape = cmdq_tl_stream_shape(m);
    uint32_t offset = index * 8;
    // Only the plain jump in the very last slot is exempt from the range test; a conditional jump
    // there is refused.
    if (offset == m->command_size - 8 && op == CMDQ_OP_JUMP) return 0;
    // Absolute conditional jumps fail here, as do a plain jump with bit 0 of arg_a set and a
    // relative conditional jump with operand bit 0x80 set. Their target cannot be computed from
    // the index.
    bool relative = (op == CMDQ_OP_JUMP && !(arg_a & 1)) || (op == CMDQ_OP_JUMP_COND_REL && !(operand & 0x80));
    if (!relative || offset >= shape.in_place) return CMDQ_ERR_JUMP;
    // Displacements count instructions, not bytes, and are signed: 32 bits for the plain jump, 16
    // for the conditional one. At index 10 an arg_a of 0xFFFD means -3, so the target is 7.
    int64_t target = int64_t(index) + (op == CMDQ_OP_JUMP ? int64_t(int32_t(arg_b)) : int64_t(int16_t(arg_a)));
    // Done in 64 bits so that a large displacement cannot wrap back into range. With 96 bytes in
    // place, index 11 is the last valid target.
    if (target < 0 || uint64_t(target) * 8 >= shape.in_place) return CMDQ_ERR_JUMP;
    return 0;
  }

  // (1) The register-0 form: the high half of the address comes from register 0.
  if ((arg_a & 2) && !(operand & 0x80) && is_write) {
    // An address that cannot be computed cannot be checked, so the write is refused.
    if (!*spr_known) return CMDQ_ERR_POLICY;
    // The two low bits of arg_a are flags and are masked off. With 0x1400 in register 0 and arg_a
    // 0x6F02 the address is 0x14006F00.
    addr = (*spr << 16) | (arg_a & 0xFFFC);
    if (!display_or_isp_base(addr) && cmdq_tl_is_special_allow_phys_addr(addr) != 0) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]not allow addr:0x%x", addr);
      return CMDQ_ERR_POLICY;
    }
  } else if (op == CMDQ_OP_LOGIC) {
    // (2) Only an immediate into register 0, or register 1 plus 1.
    if (operand == 0x80 && arg_a == 0) {
      *spr = arg_b;
      *spr_known = true;
      // An immediate makes register 0 known again, even if an earlier read or move had left it
      // unknown.
      return 0;
    }
    // The whole 64-bit word is compared, so any other operand or register is refused. Register 0
    // is untouched and its tracked value stays valid.
    if (insn == 0xA0C1000100010001ull) return 0;
    return CMDQ_ERR_LOGIC;
  } else if (is_write || op == CMDQ_OP_STORE_REG) {
    // (3) A write addressed by subsys index, or by register 0.
    if (operand & 0x80) {
      if (arg_a != 0) return CMDQ_ERR_POLICY;
      if (op == CMDQ_OP_STORE_REG && (operand & 0x1F) != 0) return CMDQ_ERR_POLICY;
      if (!*spr_known) return CMDQ_ERR_POLICY;
      // Here register 0 holds the full 32-bit address, unlike form (1), where it supplies only the
      // high half.
      addr = *spr;
    } else {
      // Bit 0 of arg_a is not part of the address. Leaving it in would make the exact comparisons
      // with the handle tables miss.
      addr = cmdq_tl_subsys_to_reg_addr(hi32(insn)) & ~1u;
    }
    uint32_t subsys = operand & 0x1F;
    if (!(subsys >= 1 && subsys <= 4) && cmdq_tl_is_special_allow_phys_addr(addr) != 0) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]not allow addr:0x%x", addr);
      return CMDQ_ERR_POLICY;
    }
  } else {
    // (4) Other instructions write no bus address; those that write register
    // 0 leave its value unknown to the checks.
    bool mask_form = op == CMDQ_OP_MOVE && operand == 0 && arg_a == 0;
    // The mask form, a move with operand 0 and arg_a 0, keeps the tracked value. Once it is
    // dropped, writes through register 0 are refused until an immediate loads it again.
    if ((op == CMDQ_OP_MOVE && !mask_form && (operand & 0x1F) == 0) || (op == CMDQ_OP_READ && arg_a == 0))
      *spr_known = false;
    return 0;
  }

  // (5) A handle register must get a secure address from the metadata.
  if (!(operand & 0x40) && (arg_b >> 16) == 0) return 0;
  int32_t engine = cmdq_tl_should_reg_value_be_a_secure_handle(addr);
  // The image-processing table is searched only when the first lookup gave -1.
  if (engine < 0) engine = cmdq_tl_should_reg_isp_handle(addr);
  // Neither table knows the address, so this is a plain register and its value needs no metadata.
  if (engine <= 0) return 0;
  *needed |= 1ull << (engine & 63);
  // The message's own count is not yet checked at this point; cmdq_tl_setup_sec_buffer refuses an
  // excessive one only later. The clamp keeps the loop inside the metadata array.
  uint32_t count = m->metadata_count < CMDQ_MAX_ADDR_METADATA ? m->metadata_count : CMDQ_MAX_ADDR_METADATA;
  for (uint32_t i = 0; i < count; ++i) {
    if (m->metadata[i].instr_index != index) continue;
    // The first entry naming this instruction decides. Types other than 2 pass here, and an
    // unknown type is refused later by the conversion. Type 2 is a normal address and does not
    // satisfy a handle register.
    if (m->metadata[i].type != 2) return 0;
    CMDQ_ERR("[%s] error %d: [tz][ERR]%s use normal mva idx:%u cmd:0x%08x:%08x", "cmdq_tl_verify_secure_memory_handle",
             index, hi32(insn), lo32(insn));
    break;
  }
  // Reached both when no entry names the instruction and when the entry found has type 2.
  CMDQ_ERR("[%s] error %d: [tz][ERR]%s invalid handle idx:%u cmd:0x%08x:%08x", "cmdq_tl_verify_instruction_security",
           index, hi32(insn), lo32(insn));
  return CMDQ_ERR_HANDLE;
}

// ---- conversion of the metadata ---------------------------------------------------------------

int32_t cmdq_tl_convert_to_secure_buffer_by_type(uint32_t type, uint64_t handle, uint32_t block_offset, uint32_t offset,
                                                 uint32_t size, uint32_t port, uint32_t *address, uint32_t sec_id,
                                                 cmdq_port_sec *port_table, uint32_t *table_len,
                                                 cmdq_sec_status *status) {
  // Each case sets ret. The caller's address and the port table change only on success, while the
  // status record is written either way.
  int32_t ret;
  uint32_t out = 0;
  switch (type) {
    case 0: {
      uint64_t pa = 0;
      ret = cmdq_tl_handle2PA(handle, &pa, nullptr, status);
      // The address is handed on as 32 bits, because it ends up in the 32-bit value of an
      // instruction.
      out = uint32_t(pa);
      break;
    }
    case 1:
    case 3:
      // Both types share one conversion; the type is passed on so that the callee can tell them
      // apart.
      ret = cmdq_tl_handle2MVA(handle, type, port, size, block_offset, offset, &out, sec_id, status);
      break;
    case 2:
      CMDQ_ERR("[%s] error %d: [tz][ERR]%s ret:0x%x port:%d nmva:0x%08x size:%8d secmva:0x%08x", "cmdq_tl_NMVA2SMVA",
               -14, port, uint32_t(handle), size, 0u);
      // Normal addresses are refused outright. The -14 appears only in the log and the record; the
      // caller gets CMDQ_ERR_NMVA.
      cmdq_sec_status_record(status, 9, CMDQ_ERR_NMVA, uint32_t(-14), uint32_t(handle), port, size);
      ret = CMDQ_ERR_NMVA;
      break;
    default:
      ret = CMDQ_ERR_META_TYPE;
      break;
  }
  if (ret >= 0) {
    *address = out;
    // Only the last entry is compared, so a run of buffers on one port makes one entry, but ports
    // A, B, A make three.
    if (*table_len == 0 || port_table[*table_len - 1].port != port) {
      // Keeps the length from passing the fixed size of the port table.
      if (*table_len < CMDQ_MAX_PORT_TABLE) {
        port_table[*table_len] = {port, sec_id};
        ++*table_len;
      }
      CMDQ_INFO("[%s] %d: [tz]TblLen:%d port:0x%x sec_id:%d ", *table_len, port, sec_id);
    }
  }
  cmdq_sec_status_record(status, 10, ret, uint32_t(handle), type, offset, size);
  return ret;
}

// Fills converted in step with metadata, so converted[i] belongs to metadata[i]. It stops at the
// first failure, leaving the earlier addresses in place, and a count of 0 succeeds with 0.
int32_t cmdq_tl_setup_sec_buffer(const cmdq_addr_metadata *metadata, uint32_t count, uint32_t *converted,
                                 uint32_t default_sec_id, cmdq_port_sec *port_table, uint32_t *table_len,
                                 cmdq_sec_status *status) {
  // This status, 1401, is positive. A caller that tests only for negative values would take it for
  // success.
  if (count > CMDQ_MAX_ADDR_METADATA) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]ADDR: addr metadata count %d > max_count:%d", count, CMDQ_MAX_ADDR_METADATA);
    cmdq_sec_status_record(status, 4, CMDQ_ERR_METADATA_COUNT, count);
    return CMDQ_ERR_METADATA_COUNT;
  }
  int32_t ret = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const cmdq_addr_metadata &e = metadata[i];
    if (_cmdqTzLogEnabled())
      CMDQ_INFO("[%s] %d: [tz]ADDR: idx:%d type:%d baseHandle:0x%08x:%08x blockOffset:%u offset:%u size:%u port:%u",
                int(e.instr_index), int(e.type), hi32(e.base_handle), lo32(e.base_handle), e.block_offset, e.offset,
                e.size, e.port);
    // An entry may carry its own sec_id; otherwise the default of the message applies.
    uint32_t sec = e.use_sec_id ? e.sec_id : default_sec_id;
    uint32_t addr = 0;
    ret = cmdq_tl_convert_to_secure_buffer_by_type(e.type, e.base_handle, e.block_offset, e.offset, e.size, e.port,
                                                   &addr, sec, port_table, table_len, status);
    // Address 0 is treated as a failure even when the conversion reports success, so it cannot end
    // up in converted.
    if (ret >= 0 && addr == 0) ret = CMDQ_ERR_NO_ADDRESS;
    if (ret < 0) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]ADDR: idx:%d type:%d handle:0x%08x:%08x blockOffset:%u offset:%d size:%u "
               "port:%u sec:0x%08x",
               int(e.instr_index), int(e.type), hi32(e.base_handle), lo32(e.base_handle), e.block_offset,
               int(e.offset), e.size, e.port, sec);
      return ret;
    }
    if (_cmdqTzLogEnabled())
      CMDQ_INFO("[%s] %d: [tz]ADDR: idx:%d type:%d handle:0x%08x:%08x blockOffset:%u offset:%d size:%u port:%u "
                "sec:0x%08x",
                int(e.instr_index), int(e.type), hi32(e.base_handle), lo32(e.base_handle), e.block_offset,
                int(e.offset), e.size, e.port, sec);
    converted[i] = addr;
    cmdq_sec_status_record(status, 3, ret, lo32(e.base_handle), e.offset, e.size, e.port);
  }
  return ret;
}

// ---- the checks of one task --------------------------------------------------------------------

int32_t cmdq_tl_setup_task(cmdq_submit_record *rec) {
  const cmdq_iwc_message *m = rec->message;
  cmdq_sec_status *st = rec->status;
  cmdq_sec_status_record(st, 5, 0);

  // (2) Secure image-processing input may not go to a normal output.
  if (isp_p2_secure(m->sec_input_engines) && !allow_normal_output(m->sec_input_engines)) {
    cmdq_sec_status_record(st, 2, CMDQ_ERR_ISP_OUTPUT, hi32(m->sec_input_engines), lo32(m->sec_input_engines),
                           hi32(m->dapc_engines), lo32(m->dapc_engines));
    CMDQ_ERR("[%s] error %d: [tz][ERR]SETUP: status[%d]", CMDQ_ERR_ISP_OUTPUT);
    return CMDQ_ERR_ISP_OUTPUT;
  }

  // (3) Every instruction of the stream (the size is bounded by the copy).
  uint64_t needed = 0;
  uint32_t spr = 0;
  // Register 0 starts as known and zero. A write in the register-0 form before any load therefore
  // gets a high half of 0 and is refused by the policy.
  bool spr_known = true;
  const cmdq_stream_shape shape = cmdq_tl_stream_shape(m);
  for (uint32_t off = 0; off + 8 <= m->command_size; off += 8) {
    // The composition puts the service's own instructions, which load
    // register 0, before the notify tail and the end: what register 0 held
    // in the stream does not hold there.
    if (off == shape.in_place && m->task_type != CMDQ_TASK_TYPE_SEC_LOOP) spr_known = false;
    uint64_t insn;
    memcpy(&insn, m->command + off, 8);
    // Register 0 and the needed engines build up across the loop, so the instructions must be
    // visited in ascending order.
    int32_t ret = cmdq_tl_verify_instruction_security(m, off / 8, insn, &needed, &spr, &spr_known);
    if (ret < 0) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]%s invalid inst:0x%08x%08x spr:0x%08x", "cmdq_tl_verify_command_security",
               hi32(insn), lo32(insn), spr);
      CMDQ_ERR("[%s] error %d: [tz][ERR]SETUP: status[%d]", ret);
      return ret;
    }
  }

  // (4) The engines the handle registers need must be granted.
  if ((needed & m->dapc_engines) != needed) {
    // Extra grants do no harm, but each needed bit must be present. If registers need engines 7
    // and 37 and only 7 is granted, the task fails.
    CMDQ_ERR("[%s] error %d: [tz][ERR]%s failed engines need dapc:%x%08x engines:%x%08x",
             "cmdq_tl_verify_command_security", hi32(m->dapc_engines), lo32(m->dapc_engines), hi32(needed),
             lo32(needed));
    cmdq_sec_status_record(st, 1, CMDQ_ERR_DAPC_NOT_GRANTED, hi32(m->dapc_engines), lo32(m->dapc_engines),
                           hi32(needed), lo32(needed));
    return CMDQ_ERR_DAPC_NOT_GRANTED;
  }
  cmdq_sec_status_record(st, 0, 0);

  // (6) The metadata; each entry must name an instruction of the part of
  // the stream that the composition copies in place (the replacement of the
  // handles counts from there).
  if (m->metadata_count <= CMDQ_MAX_ADDR_METADATA) {
    cmdq_stream_shape shape = cmdq_tl_stream_shape(m);
    // A count above the maximum skips this loop, which would otherwise read past the array, and is
    // refused by the conversion below.
    for (uint32_t i = 0; i < m->metadata_count; ++i) {
      // Widened to 64 bits because index 0x20000000 times 8 would wrap to 0 in 32 bits. With 96
      // bytes in place, index 11 ends exactly at 96 and passes, while 12 is refused.
      if (uint64_t{m->metadata[i].instr_index} * 8 + 8 > shape.in_place) {
        CMDQ_ERR("[%s] error %d: [tz][ERR]ADDR: idx:%u outside the command of %u bytes", m->metadata[i].instr_index,
                 m->command_size);
        return CMDQ_ERR_META_INDEX;
      }
    }
  }
  int32_t ret = cmdq_tl_setup_sec_buffer(m->metadata, m->metadata_count, rec->converted, m->default_sec_id,
                                         rec->port_table, &rec->port_table_len, st);
  // Tested against 0 rather than for a negative value, because the metadata count error is
  // positive.
  if (ret != 0) return ret;

  // (7) By task type.
  if (m->task_type == CMDQ_TASK_TYPE_ISP) {
    // Runs after the conversion and fills exec_meta, which the composition reads. Task types other
    // than these two need no extra setup and keep the zeroed exec_meta.
    ret = cmdq_tl_isp_setup_task_cq(rec->ex2, &rec->exec_meta, st);
    if (ret < 0) return ret;
  } else if (m->task_type == CMDQ_TASK_TYPE_FD) {
    ret = cmdq_tl_isp_setup_task_fd(rec->ex, rec->ex_size, &rec->exec_meta, st);
    if (ret < 0) return ret;
  }
  if (_cmdqTzLogEnabled()) {
    CMDQ_INFO("[%s] %d: [tz]%s iwc:%p msgex:%p %p execmeta:%p type:%u", "cmdq_tl_isp_setup_task",
              static_cast<const void *>(m), static_cast<const void *>(rec->ex), static_cast<const void *>(rec->ex2),
              static_cast<void *>(&rec->exec_meta), m->task_type);
    CMDQ_INFO("[%s] %d: [tz]SETUP: status[%d]", ret);
  }
  cmdq_sec_status_record(st, 6, ret);
  return ret;
}

// ---- the commands ----------------------------------------------------------------------------

int32_t cmdq_tl_handle_submit_task_async(uint32_t command, const cmdq_iwc_message *message, const uint8_t *ex,
                                         uint32_t ex_size, const cmdq_iwc_message_ex2 *ex2, cmdq_sec_status *status,
                                         volatile uint32_t *driver_word) {
  // Being static, the record is shared by all calls, which works only because one service thread
  // handles one message at a time. It also keeps pointers to the caller's buffers, which are
  // replaced at the next submission.
  static cmdq_submit_record rec;  // one submission at a time
  // Clears what the previous submission left, above all port_table_len and exec_meta, which the
  // setup functions extend or fill only in part.
  memset(&rec, 0, sizeof rec);
  rec.message = message;
  rec.ex = ex;
  rec.ex_size = ex_size;
  rec.ex2 = ex2;
  rec.count = message->metadata_count;
  rec.status = status;
  if (_cmdqTzLogEnabled()) {
    CMDQ_INFO("[%s] %d: [tz]%s start", "cmdq_tl_handle_submit_task_async");
    CMDQ_INFO("[%s] %d: [tz]SUBMIT: ADDR count(%d %d)", message->metadata_count, rec.count);
  }
  int32_t ret = cmdq_tl_setup_task(&rec);
  // Any status but 0 ends the submission: 1401 is no success.
  if (ret == 0) {
    if (_cmdqTzLogEnabled()) CMDQ_INFO("[%s] %d: [tz]EXEC: thread:%d", message->thread);
    // The task is composed only from a record that passed all the checks, as it relies on the
    // converted addresses and the port table.
    ret = cmdqTzComposeAndSubmitTaskAsync(&rec, driver_word);
  }
  if (ret < 0) CMDQ_ERR("[%s] error %d: [tz][ERR]SUBMIT: status[%d]", ret);
  // Written on success and failure alike, with the final status and the command.
  cmdq_sec_status_record(status, 18, ret, command);
  return ret;
}

int32_t cmdq_tl_handle_cancel_task(uint32_t command, cmdq_cancel_param *message) {
  (void)command;
  // The cancellation works on a zeroed local copy. Only three fields are taken from the message,
  // so old values in its output fields do not reach the core.
  cmdq_cancel_param p{};
  p.thread = message->thread;
  p.wait_cookie = message->wait_cookie;
  p.throwAEE = message->throwAEE;
  int32_t ret = cmdqTzCancelTask(&p);
  // The results are copied back whatever ret says, so the caller gets the details of a failed
  // cancellation too. throwAEE is both input and output.
  message->hasReset = p.hasReset;
  message->throwAEE = p.throwAEE;
  message->irq_status = p.irq_status;
  message->irq_flag = p.irq_flag;
  message->instr_low = p.instr_low;
  message->instr_high = p.instr_high;
  message->event_value = p.event_value;
  message->pc = p.pc;
  // Logged at error level for every cancellation, including one that succeeds.
  CMDQ_ERR("[%s] error %d: [tz][ERR]CANCEL_TASK: hasReset:%d throwAEE:%d errInstr(0x%08x:0x%08x), irqFlag:0x%08x "
           "irqStatus:0x%08x pc:0x%08x",
           p.hasReset, p.throwAEE, p.instr_high, p.instr_low, p.irq_flag, p.irq_status, p.pc);
  return ret;
}

int32_t cmdq_tl_handle_path_release(uint32_t command, uint32_t thread) {
  (void)command;
  // Only thread 12 has something to free here; for other threads the call does nothing. The
  // command reports 0 in either case, and the result of the release is not passed on.
  if (thread == 12) cmdqTzFreeResource(12);
  return 0;
}
