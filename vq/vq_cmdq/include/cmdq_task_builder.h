// Instruction builder of the command-queue service's secure path: encodes
// engine instructions and appends them to a task's command block.
//
// An engine instruction is 8 bytes, little-endian, read as one 64-bit word:
//
//   63      56 55        48 47           32 31                        0
//  +----------+------------+---------------+---------------------------+
//  |    op    |  operand   |     arg_a     |           arg_b           |
//  +----------+------------+---------------+---------------------------+
//
//   arg_b    value, mask, jump offset, or two 16-bit operands (high half the
//            left operand or source register, low half the right operand)
//   arg_a    register offset, event number, destination register or jump
//            target
//   operand  bits 0-4 subsys index, register index or sub-operation;
//            bit 5 the right operand is a register; bit 6 the value or left
//            operand is a register; bit 7 the address or destination is a
//            register
//
// The engine's PC, END and jump registers take an address as the engine
// address word (address >> 3) + 0x08000000, in 32 bits.
//
// Every append first checks the room left in the thread's block: a task whose
// command size has reached the block size takes nothing more (-12), and a
// masked form checks before each of its two instructions. A group of
// instructions may therefore stop half-written; the caller then fails the
// whole task. All functions answer 0 or a negative status.
#pragma once

#include <cstdint>

#include "cmdq_tz_task.h"

enum cmdq_op : uint8_t {
  CMDQ_OP_MOVE = 0x02,          // move a value (or, with operand 0 and arg_a 0, the mask of a masked form)
  CMDQ_OP_STORE_REG = 0x04,     // store through a register address
  CMDQ_OP_POLL = 0x08,
  CMDQ_OP_JUMP = 0x10,
  CMDQ_OP_WFE = 0x20,           // wait for or set an event
  CMDQ_OP_EOC = 0x40,           // end of command
  CMDQ_OP_READ = 0x80,
  CMDQ_OP_WRITE = 0x90,
  CMDQ_OP_WRITE_MASKED = 0x91,
  CMDQ_OP_LOGIC = 0xA0,         // assign and arithmetic
  CMDQ_OP_JUMP_COND_ABS = 0xB0,
  CMDQ_OP_JUMP_COND_REL = 0xB1,
};

inline constexpr int CMDQ_ERR_BUFFER_FULL = -12;
inline constexpr int CMDQ_ERR_INVALID = -22;

inline constexpr uint32_t CMDQ_NO_MASK = 0xFFFFFFFF;
inline constexpr uint32_t CMDQ_MAX_EVENT = 1022;
inline constexpr uint32_t CMDQ_LOGIC_ADD = 1;  // sub-operation: left + right
// Register 0 holds the high half of an address written "through register 0";
// bit 1 of the offset tells the engine to take it from there.
inline constexpr uint32_t CMDQ_ADDR_REG = 0;
inline constexpr uint32_t CMDQ_ADDR_HIGH_FROM_REG = 2;

constexpr uint64_t cmdq_instruction(uint32_t op, uint32_t operand, uint32_t arg_a, uint32_t arg_b) {
  return (uint64_t{op & 0xFF} << 56) | (uint64_t{operand & 0xFF} << 48) | (uint64_t{arg_a & 0xFFFF} << 32) |
         arg_b;
}

constexpr uint32_t cmdq_engine_address(uint64_t address) {
  return static_cast<uint32_t>((address >> 3) + 0x08000000);
}

// One operand of a logic instruction or a conditional jump: a register (only
// bit 0 of is_reg counts) or a 16-bit immediate.
struct cmdq_operand {
  uint8_t is_reg;
  uint16_t value;
};

// ---- one instruction ------------------------------------------------------

// An instruction already encoded (cmdq_instruction), with the same room check.
int cmdq_task_append_instruction(cmdq_tz_task *task, uint64_t instruction);

int cmdq_task_move(cmdq_tz_task *task, uint32_t reg, uint64_t value);
int cmdq_task_store64_value_reg(cmdq_tz_task *task, uint32_t addr_reg, uint32_t value);
int cmdq_task_poll_reg(cmdq_tz_task *task, uint32_t value, uint32_t subsys, uint32_t offset, uint32_t mask);
// offset: signed byte offset from this instruction.
int cmdq_task_jump(cmdq_tz_task *task, int32_t offset);
int cmdq_task_jump_addr(cmdq_tz_task *task, uint64_t address);
int cmdq_task_wfe(cmdq_tz_task *task, uint32_t event);        // wait, then clear
int cmdq_task_set_event(cmdq_tz_task *task, uint32_t event);
int cmdq_task_read_reg(cmdq_tz_task *task, uint32_t addr_reg, uint32_t offset, uint32_t dst_reg);
int cmdq_task_write_value(cmdq_tz_task *task, uint32_t subsys, uint32_t offset, uint32_t value, uint32_t mask);
int cmdq_task_store_value(cmdq_tz_task *task, uint32_t subsys, uint32_t offset, uint32_t value, uint32_t mask);
int cmdq_task_write_reg(cmdq_tz_task *task, uint32_t subsys, uint32_t offset, uint32_t src_reg, uint32_t mask);
int cmdq_task_store_value_reg(cmdq_tz_task *task, uint32_t reg, uint32_t offset, uint32_t src_reg, uint32_t mask);
int cmdq_task_assign_command(cmdq_tz_task *task, uint32_t reg, uint32_t value);
int cmdq_task_logic_command(cmdq_tz_task *task, uint32_t sub_op, uint32_t dst_reg, const cmdq_operand *left,
                            const cmdq_operand *right);
// Jumps to the engine address word held in target_reg when cond holds.
int cmdq_task_cond_jump_abs(cmdq_tz_task *task, uint32_t target_reg, const cmdq_operand *left,
                            const cmdq_operand *right, uint32_t cond);
// offset: in 8-byte units, or a register number when offset_is_reg.
int cmdq_task_cond_jump(cmdq_tz_task *task, uint32_t offset, uint32_t offset_is_reg, const cmdq_operand *left,
                        const cmdq_operand *right, uint32_t cond);

// ---- groups through register 0 --------------------------------------------

int cmdq_task_write_value_addr(cmdq_tz_task *task, uint32_t address, uint32_t value, uint32_t mask);
int cmdq_task_write_reg_addr(cmdq_tz_task *task, uint32_t address, uint32_t src_reg, uint32_t mask);
int cmdq_task_write_indriect(cmdq_tz_task *task, uint32_t address, uint32_t src_reg, uint32_t mask);
int cmdq_task_read_addr(cmdq_tz_task *task, uint32_t address, uint32_t dst_reg);
int cmdq_task_read(cmdq_tz_task *task, uint32_t address, uint32_t dst_reg);
int cmdq_task_mem_move(cmdq_tz_task *task, uint32_t src_address, uint32_t dst_address, uint32_t reg);
// Polls the register whose address is loaded into reg.
int cmdq_task_poll_addr(cmdq_tz_task *task, uint32_t value, uint32_t address, uint32_t mask, uint32_t reg);

// ---- positions ------------------------------------------------------------

// Byte offset of the next instruction.
uint32_t cmdq_task_curr_offset(const cmdq_tz_task *task);
// The engine's address of the next instruction.
uint64_t cmdq_task_get_curr_buf_pa(const cmdq_tz_task *task);
// The service's address of a byte offset not beyond the command size; else null.
uint32_t *cmdq_task_get_va_by_offset(const cmdq_tz_task *task, uint64_t offset);
// Points the conditional jump at instruction_offset at the next instruction
// to be written. -22 when no instruction lies there.
int cmdq_task_update_jumpc_offset(cmdq_tz_task *task, uint32_t instruction_offset);
// Ends a looping block: end of command, then a jump back to the block's start.
int cmdq_task_finalize_loop(cmdq_tz_task *task);
