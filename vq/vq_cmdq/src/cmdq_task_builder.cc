// Instruction builder: encoding and appending of engine instructions.
#include "cmdq_task_builder.h"

#include <bit>
#include <cstring>

#include "cmdq_log.h"

// append copies the 64-bit value as it lies in memory, and patching code relies on word 0 being
// its low half and word 1 its high half.
static_assert(std::endian::native == std::endian::little, "instructions are stored little-endian");

namespace {

constexpr uint32_t kInstBytes = 8;
constexpr uint32_t kEventWaitClear = 0x80008001;
// Waiting and setting share the opcode CMDQ_OP_WFE; the argument word alone tells them apart.
constexpr uint32_t kEventSet = 0x80010000;
// Operand bits.
constexpr uint32_t kRightIsReg = 0x20;
// Same bit as the left operand's register flag in operands().
constexpr uint32_t kValueIsReg = 0x40;
constexpr uint32_t kAddrIsReg = 0x80;
// Register writes below this address cannot carry their high half in
// register 0 (its subsys form would apply).
constexpr uint32_t kLowestReg0Address = 0x20000;

// cmd_end points at the last word written, not at the first free one, hence the 4. With va_base
// 0x1000 and cmd_end 0x100C the next offset is 16, two instructions in.
uintptr_t next_write_offset(const cmdq_tz_task *task) {
  return reinterpret_cast<uintptr_t>(task->cmd_end) + 4 - reinterpret_cast<uintptr_t>(task->va_base);
}

// Appends one instruction at cmd_end + 1. Besides the command size, the
// write position itself must leave room for 8 bytes in the block, so that no
// instruction lands past the block whatever state the caller left.
int append(cmdq_tz_task *task, uint64_t inst) {
  // All builders end here. Every check comes before the copy, so a refused instruction leaves the
  // task unchanged.
  const uint32_t block = cmdq_tz_get_cmd_block_size(task->thread);
  if (task->command_size >= block) return CMDQ_ERR_BUFFER_FULL;
  const uintptr_t at = next_write_offset(task);
  // The first test guards the unsigned subtraction: with at 4 past the block, block - at would
  // wrap to a huge value and pass. An offset of block - 8 is the last one accepted.
  if (at > block || block - at < kInstBytes) return CMDQ_ERR_BUFFER_FULL;
  std::memcpy(task->cmd_end + 1, &inst, kInstBytes);
  // The size counts bytes and cmd_end counts 32-bit words, so one instruction is 8 here and 2
  // below. Both must move together, because offsets are computed from cmd_end and checked against
  // command_size.
  task->command_size += kInstBytes;
  task->cmd_end += kInstBytes / 4;
  return 0;
}

int append(cmdq_tz_task *task, uint32_t op, uint32_t operand, uint32_t arg_a, uint32_t arg_b) {
  return append(task, cmdq_instruction(op, operand, arg_a, arg_b));
}

// The mask instruction of a masked form: the engine keeps the bits that the
// complement clears.
int append_mask(cmdq_tz_task *task, uint32_t mask) { return append(task, CMDQ_OP_MOVE, 0, 0, ~mask); }

// A register write, masked unless the mask is CMDQ_NO_MASK.
int append_write(cmdq_tz_task *task, uint32_t operand, uint32_t arg_a, uint32_t arg_b, uint32_t mask) {
  if (mask == CMDQ_NO_MASK) return append(task, CMDQ_OP_WRITE, operand, arg_a, arg_b);
  // The mask has to stand directly before the write it applies to. A mask of 0x70 goes out as
  // 0xFFFFFF8F. If the second append fails, the mask instruction stays in the block; nothing is
  // rolled back.
  if (int rc = append_mask(task, mask)) return rc;
  return append(task, CMDQ_OP_WRITE_MASKED, operand, arg_a, arg_b);
}

// Operand flags and arg_b of a logic instruction or a conditional jump.
struct Operands {
  uint32_t flags;
  uint32_t arg_b;
};

// Left goes into the upper half of arg_b and right into the lower, with flag bits 6 and 5 telling
// register from immediate. Register 1 against the immediate 56 gives flags 0x40 and arg_b
// 0x00010038.
Operands operands(const cmdq_operand &left, const cmdq_operand &right) {
  return {((left.is_reg & 1u) << 6) | ((right.is_reg & 1u) << 5),
          (uint32_t{left.value} << 16) | right.value};
}

// Register 0 := the high half of the address, for the groups that write or
// read through it.
int load_high_half(cmdq_tz_task *task, uint32_t address, bool check_low) {
  // Overwrites register 0, so no value can be kept there across a group. For 0x1F0100D8 it is
  // loaded with 0x1F01.
  if (int rc = cmdq_task_assign_command(task, CMDQ_ADDR_REG, address >> 16)) return rc;
  if (check_low && address < kLowestReg0Address)
    CMDQ_ERR("[%s] error %d: [tz][ERR]cmdq_task_write_value_addr failed");
  return 0;
}

}  // namespace

// ---- one instruction ------------------------------------------------------

int cmdq_task_move(cmdq_tz_task *task, uint32_t reg, uint64_t value) {
  // Carries 48 bits: 0x123456780 is split into arg_a 1 and arg_b 0x23456780, and bits above 47 are
  // dropped. Register 0 with a value below 2^32 encodes the same instruction as append_mask.
  return append(task, CMDQ_OP_MOVE, reg & 0x1F, static_cast<uint32_t>(value >> 32) & 0xFFFF,
                static_cast<uint32_t>(value));
}

// The parameter value is a register number here, as kValueIsReg says. It sits in the low half of
// arg_b, while the register writes below put theirs in the upper half.
int cmdq_task_store64_value_reg(cmdq_tz_task *task, uint32_t addr_reg, uint32_t value) {
  return append(task, CMDQ_OP_STORE_REG, (addr_reg & 0x1F) | kAddrIsReg | kValueIsReg, 0, value & 0xFFFF);
}

int cmdq_task_poll_reg(cmdq_tz_task *task, uint32_t value, uint32_t subsys, uint32_t offset, uint32_t mask) {
  const bool masked = mask != CMDQ_NO_MASK;
  if (masked) {
    if (int rc = append_mask(task, mask)) return rc;
  }
  // Bit 0 of the offset tells the engine that a mask precedes: 0xC8 is sent as 0xC9. Offsets are
  // multiples of 4, so the bit is free.
  return append(task, CMDQ_OP_POLL, subsys & 0x1F, masked ? offset | 1 : offset, value);
}

int cmdq_task_jump(cmdq_tz_task *task, int32_t offset) {
  // The byte distance is stored in instructions of 8 bytes, and the signed shift keeps backward
  // jumps: -16 becomes -2, 0xFFFFFFFE. An arg_a of 0 means relative; cmdq_task_jump_addr sends 1
  // for absolute.
  return append(task, CMDQ_OP_JUMP, 0, 0, static_cast<uint32_t>(offset >> 3));
}

int cmdq_task_jump_addr(cmdq_tz_task *task, uint64_t address) {
  return append(task, CMDQ_OP_JUMP, 0, 1, cmdq_engine_address(address));
}

int cmdq_task_wfe(cmdq_tz_task *task, uint32_t event) {
  // Refused before anything is appended, so an invalid event leaves no trace in the stream.
  if (event > CMDQ_MAX_EVENT) return CMDQ_ERR_INVALID;
  return append(task, CMDQ_OP_WFE, 0, event, kEventWaitClear);
}

int cmdq_task_set_event(cmdq_tz_task *task, uint32_t event) {
  if (event > CMDQ_MAX_EVENT) return CMDQ_ERR_INVALID;
  return append(task, CMDQ_OP_WFE, 0, event, kEventSet);
}

int cmdq_task_read_reg(cmdq_tz_task *task, uint32_t addr_reg, uint32_t offset, uint32_t dst_reg) {
  return append(task, CMDQ_OP_READ, (addr_reg & 0x1F) | kAddrIsReg, dst_reg, offset << 16);
}

int cmdq_task_write_value(cmdq_tz_task *task, uint32_t subsys, uint32_t offset, uint32_t value, uint32_t mask) {
  return append_write(task, subsys & 0x1F, offset, value, mask);
}

int cmdq_task_store_value(cmdq_tz_task *task, uint32_t subsys, uint32_t offset, uint32_t value, uint32_t mask) {
  return cmdq_task_write_value(task, subsys, offset, value, mask);
}

int cmdq_task_write_reg(cmdq_tz_task *task, uint32_t subsys, uint32_t offset, uint32_t src_reg, uint32_t mask) {
  return append_write(task, (subsys & 0x1F) | kValueIsReg, offset, src_reg << 16, mask);
}

int cmdq_task_store_value_reg(cmdq_tz_task *task, uint32_t reg, uint32_t offset, uint32_t src_reg, uint32_t mask) {
  // An offset with low bits is written relative to the register's high half;
  // without, the register holds the whole address.
  if (offset & 0xFFFF) return append_write(task, (reg & 0x1F) | kValueIsReg, offset, src_reg << 16, mask);
  // With the address in the register there is no offset to send, so the register's number moves
  // from the operand bits to arg_a.
  return append_write(task, kAddrIsReg | kValueIsReg, reg, src_reg << 16, mask);
}

// A logic instruction with sub-operation 0 and no operand flags, which leaves all 32 bits of arg_b
// for the value. That word can be patched later, as the readback loops do with their exit address.
int cmdq_task_assign_command(cmdq_tz_task *task, uint32_t reg, uint32_t value) {
  return append(task, CMDQ_OP_LOGIC, kAddrIsReg, reg, value);
}

// Immediates are limited to the 16 bits of an operand; a larger constant has to be assigned to a
// register first.
int cmdq_task_logic_command(cmdq_tz_task *task, uint32_t sub_op, uint32_t dst_reg, const cmdq_operand *left,
                            const cmdq_operand *right) {
  if (left == nullptr || right == nullptr) return CMDQ_ERR_INVALID;
  const Operands o = operands(*left, *right);
  return append(task, CMDQ_OP_LOGIC, kAddrIsReg | o.flags | (sub_op & 0x1F), dst_reg, o.arg_b);
}

// target_reg must hold the absolute engine address when the jump runs, so its assign has to come
// earlier in the stream.
int cmdq_task_cond_jump_abs(cmdq_tz_task *task, uint32_t target_reg, const cmdq_operand *left,
                            const cmdq_operand *right, uint32_t cond) {
  if (left == nullptr || right == nullptr) return CMDQ_ERR_INVALID;
  const Operands o = operands(*left, *right);
  return append(task, CMDQ_OP_JUMP_COND_ABS, kAddrIsReg | o.flags | (cond & 0x1F), target_reg, o.arg_b);
}

// The distance may be unknown when the jump is written; cmdq_task_update_jumpc_offset fills it in
// once the target is reached. That works for the immediate form, with offset_is_reg 0.
int cmdq_task_cond_jump(cmdq_tz_task *task, uint32_t offset, uint32_t offset_is_reg, const cmdq_operand *left,
                        const cmdq_operand *right, uint32_t cond) {
  if (left == nullptr || right == nullptr) return CMDQ_ERR_INVALID;
  const Operands o = operands(*left, *right);
  return append(task, CMDQ_OP_JUMP_COND_REL, ((offset_is_reg & 1u) << 7) | o.flags | (cond & 0x1F), offset,
                o.arg_b);
}

// ---- groups through register 0 --------------------------------------------

int cmdq_task_write_value_addr(cmdq_tz_task *task, uint32_t address, uint32_t value, uint32_t mask) {
  // The high half must be loaded before the write that uses it. The group takes two instructions,
  // or three with a mask.
  if (int rc = load_high_half(task, address, true)) return rc;
  return cmdq_task_store_value(task, CMDQ_ADDR_REG, (address | CMDQ_ADDR_HIGH_FROM_REG) & 0xFFFF, value, mask);
}

int cmdq_task_write_reg_addr(cmdq_tz_task *task, uint32_t address, uint32_t src_reg, uint32_t mask) {
  if (int rc = load_high_half(task, address, true)) return rc;
  return cmdq_task_store_value_reg(task, CMDQ_ADDR_REG, address | CMDQ_ADDR_HIGH_FROM_REG, src_reg, mask);
}

int cmdq_task_write_indriect(cmdq_tz_task *task, uint32_t address, uint32_t src_reg, uint32_t mask) {
  return cmdq_task_write_reg_addr(task, address, src_reg, mask);
}

int cmdq_task_read_addr(cmdq_tz_task *task, uint32_t address, uint32_t dst_reg) {
  if (int rc = load_high_half(task, address, false)) return rc;
  return append(task, CMDQ_OP_READ, kAddrIsReg, dst_reg, ((address | CMDQ_ADDR_HIGH_FROM_REG) & 0xFFFF) << 16);
}

int cmdq_task_read(cmdq_tz_task *task, uint32_t address, uint32_t dst_reg) {
  return cmdq_task_read_addr(task, address, dst_reg);
}

// Four instructions: high half of the source, read, high half of the destination, write. reg is
// overwritten and must not be register 0, which the second load would replace before the value is
// written.
int cmdq_task_mem_move(cmdq_tz_task *task, uint32_t src_address, uint32_t dst_address, uint32_t reg) {
  if (int rc = cmdq_task_read(task, src_address, reg)) return rc;
  return cmdq_task_write_indriect(task, dst_address, reg, CMDQ_NO_MASK);
}

int cmdq_task_poll_addr(cmdq_tz_task *task, uint32_t value, uint32_t address, uint32_t mask, uint32_t reg) {
  const bool masked = mask != CMDQ_NO_MASK;
  if (masked) {
    if (int rc = append_mask(task, mask)) return rc;
  }
  // The same operand serves both instructions: the move puts the address into reg, overwriting it,
  // and the poll reads through it. kAddrIsReg also keeps the move distinct from the mask
  // instruction before it.
  const uint32_t operand = (reg & 0x1F) | kAddrIsReg;
  if (int rc = append(task, CMDQ_OP_MOVE, operand, 0, address)) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]%s fail append command move addr to reg err:%d", "cmdq_task_poll_addr", rc);
    return rc;
  }
  if (int rc = append(task, CMDQ_OP_POLL, operand, masked ? 1 : 0, value)) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]%s fail append command poll err:%d", "cmdq_task_poll_addr", rc);
    return rc;
  }
  return 0;
}

// ---- positions ------------------------------------------------------------

uint32_t cmdq_task_curr_offset(const cmdq_tz_task *task) { return static_cast<uint32_t>(next_write_offset(task)); }

// The engine's address of the next instruction to be appended. A loop takes it before its body is
// written and jumps back to it at the end.
uint64_t cmdq_task_get_curr_buf_pa(const cmdq_tz_task *task) {
  return task->mva_base + cmdq_task_curr_offset(task);
}

uint32_t *cmdq_task_get_va_by_offset(const cmdq_tz_task *task, uint64_t offset) {
  // An offset equal to the size passes and points at the place of the next instruction, so a
  // caller that patches has to check for a whole instruction itself.
  if (offset > task->command_size) {
    CMDQ_ERR("[%s] error %d: [tz][ERR][%s] get VA with invalid offset:%llu, commandSize:%d",
             "cmdq_task_get_va_by_offset", static_cast<unsigned long long>(offset), task->command_size);
    return nullptr;
  }
  return reinterpret_cast<uint32_t *>(task->va_base + offset);
}

// Makes the jump land on the next instruction appended, so call it exactly when the target
// position is reached.
int cmdq_task_update_jumpc_offset(cmdq_tz_task *task, uint32_t instruction_offset) {
  const uint32_t current = cmdq_task_curr_offset(task);
  // The jump must be a whole instruction already written.
  if (uint64_t{instruction_offset} + kInstBytes > current) {
    CMDQ_ERR("[%s] error %d: [tz][ERR][%s] get VA with invalid offset:%llu, commandSize:%d",
             "cmdq_task_update_jumpc_offset", static_cast<unsigned long long>(instruction_offset),
             task->command_size);
    return CMDQ_ERR_INVALID;
  }
  // The check above measured from cmd_end; this call checks again against command_size.
  uint32_t *inst = cmdq_task_get_va_by_offset(task, instruction_offset);
  if (inst == nullptr) return CMDQ_ERR_INVALID;
  // The upper 16 bits are kept and the lower ones take the distance in instructions: a jump at
  // 0x40 patched at 0x60 gets 0x20 >> 3 = 4.
  inst[1] = (inst[1] & 0xFFFF0000) | (((current - instruction_offset) >> 3) & 0xFFFF);
  CMDQ_INFO("[%s] %d: [tz]%s update inst:%p 0x%08x:%08x inst off:0x%x target off:0x%x",
            "cmdq_task_update_jumpc_offset", static_cast<void *>(inst), inst[1], inst[0], instruction_offset,
            current);
  return 0;
}

// Ends the stream and sends the engine back to the start of the block. Both instructions need
// room, 16 bytes in all.
int cmdq_task_finalize_loop(cmdq_tz_task *task) {
  if (int rc = append(task, CMDQ_OP_EOC, 0, 0, 0)) return rc;
  return cmdq_task_jump_addr(task, task->mva_base);
}

// Takes an instruction already encoded: the block's bounds still apply, but the event and operand
// checks of the other builders do not.
int cmdq_task_append_instruction(cmdq_tz_task *task, uint64_t instruction) { return append(task, instruction); }
