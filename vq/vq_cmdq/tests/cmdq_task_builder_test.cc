// Encodings and capacity rules of the instruction builder.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "cmdq_log_capture.h"
#include "cmdq_task_builder.h"

namespace {

constexpr uint64_t kMva = 0x40000000;  // the block as the engine sees it
constexpr uint8_t kGuard = 0xEE;       // the bytes just past the block

// A task record on a command block of its thread's size, followed by a guard
// area that no append may touch.
struct Block {
  uint32_t size;  // bytes before the guard: the thread's block, or some room for a thread without one
  std::vector<uint64_t> mem;
  cmdq_tz_task task{};

  // A thread without a command block still gets 0x100 bytes of real memory here, so a refusal in
  // that case comes from the builder's capacity lookup and not from a missing buffer. The four
  // extra words are the 32 guard bytes.
  explicit Block(int32_t thread = 8, uint32_t used = 0)
      : size(cmdq_tz_get_cmd_block_size(thread) ? cmdq_tz_get_cmd_block_size(thread) : 0x100) {
    mem.assign(size / 8 + 4, 0);
    std::memset(reinterpret_cast<uint8_t *>(mem.data()) + size, kGuard, 32);
    task.thread = thread;
    task.va_base = reinterpret_cast<uint8_t *>(mem.data());
    task.mva_base = kMva;
    set_used(used);
  }
  // The stream holds `used` bytes already.
  void set_used(uint32_t used) {
    task.command_size = used;
    // cmd_end points at the last 32-bit word in use, so it must move together with command_size.
    // With nothing used it lies 4 bytes before the block; going through uintptr_t avoids forming
    // that address by pointer arithmetic outside the array.
    task.cmd_end = reinterpret_cast<uint32_t *>(reinterpret_cast<uintptr_t>(task.va_base) + used - 4);
  }
  // Instructions appended from byte `from` on.
  std::vector<uint64_t> words(uint32_t from = 0) const {
    // Both ends are byte offsets turned into word indexes, so `from` must be a multiple of 8 and
    // no larger than command_size.
    return std::vector<uint64_t>(mem.begin() + from / 8, mem.begin() + task.command_size / 8);
  }
  bool guard_intact() const {
    const uint8_t *g = reinterpret_cast<const uint8_t *>(mem.data()) + size;
    for (int i = 0; i < 32; ++i)
      if (g[i] != kGuard) return false;
    return true;
  }
};

// The first field says whether the second is a register number or a constant: kReg1 is register 1,
// kImm1 the number 1.
const cmdq_operand kReg1{1, 1}, kImm1{0, 1};

// "[CMDQ] error <line>: [tz][ERR]..."
bool is_error_line(const std::string &line) {
  const std::string head = "[CMDQ] error ", tail = ": [tz][ERR]";
  if (line.compare(0, head.size(), head) != 0) return false;
  size_t i = head.size();
  const size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // At least one digit is required but its value is left open, so the tests do not depend on where
  // in the source the message is logged. "[CMDQ] error 12: [tz][ERR]x" passes, "[CMDQ] error :
  // [tz][ERR]x" does not.
  return i > digits && line.compare(i, tail.size(), tail) == 0;
}

TEST(CmdqBuilder, GoldenEncodings) {
  using Build = std::function<int(cmdq_tz_task *)>;
  struct Case {
    const char *what;
    Build build;
    // The words in stream order. A masked access starts with a word carrying the complement of the
    // mask: 0x20000 gives 0xFFFDFFFF. The masked poll also sets bit 0 of its offset, 0xC8 becoming
    // 0xC9, while a masked write changes its top byte from 0x90 to 0x91. A relative jump counts
    // instructions, so -16 bytes is -2, or 0xFFFFFFFE. Access through register 0 first assigns the
    // upper address half, then sets bit 1 of the lower one: 0x14000100 gives 0x1400 and 0x0102.
    std::vector<uint64_t> expected;
  } cases[] = {
      {"move", [](auto *t) { return cmdq_task_move(t, 3, 0x0000123456789ABC); }, {0x0203123456789ABC}},
      {"store through register 20", [](auto *t) { return cmdq_task_store64_value_reg(t, 20, 0x10005); },
       {0x04D4000000000005}},
      {"poll", [](auto *t) { return cmdq_task_poll_reg(t, 1, 2, 0x10, CMDQ_NO_MASK); }, {0x0802001000000001}},
      {"masked poll", [](auto *t) { return cmdq_task_poll_reg(t, 0x20000, 4, 0xC8, 0x20000); },
       {0x02000000FFFDFFFF, 0x080400C900020000}},
      {"jump forward", [](auto *t) { return cmdq_task_jump(t, 8); }, {0x1000000000000001}},
      {"jump back 16 bytes", [](auto *t) { return cmdq_task_jump(t, -16); }, {0x10000000FFFFFFFE}},
      {"absolute jump to 0x40000000", [](auto *t) { return cmdq_task_jump_addr(t, 0x40000000); },
       {0x1000000110000000}},
      {"wait for event 653", [](auto *t) { return cmdq_task_wfe(t, 653); }, {0x2000028D80008001}},
      {"set event 654", [](auto *t) { return cmdq_task_set_event(t, 654); }, {0x2000028E80010000}},
      {"read through register 5", [](auto *t) { return cmdq_task_read_reg(t, 5, 0xD8, 37); },
       {0x8085002500D80000}},
      {"write", [](auto *t) { return cmdq_task_write_value(t, 1, 0x1004, 0x55, CMDQ_NO_MASK); },
       {0x9001100400000055}},
      {"masked write", [](auto *t) { return cmdq_task_store_value(t, 1, 0x1004, 0x55, 0xFF); },
       {0x02000000FFFFFF00, 0x9101100400000055}},
      {"write of a register", [](auto *t) { return cmdq_task_write_reg(t, 1, 0x20, 3, CMDQ_NO_MASK); },
       {0x9041002000030000}},
      {"register write, offset relative to register 0",
       [](auto *t) { return cmdq_task_store_value_reg(t, 0, 0x0102, 3, CMDQ_NO_MASK); }, {0x9040010200030000}},
      {"register write, whole address in register 5",
       [](auto *t) { return cmdq_task_store_value_reg(t, 5, 0x10000, 3, CMDQ_NO_MASK); }, {0x90C0000500030000}},
      {"assign", [](auto *t) { return cmdq_task_assign_command(t, 0, 0x1400); }, {0xA080000000001400}},
      {"register 1 plus 1", [](auto *t) { return cmdq_task_logic_command(t, CMDQ_LOGIC_ADD, 1, &kReg1, &kImm1); },
       {0xA0C1000100010001}},
      {"right operand a register",
       [](auto *t) {
         // The second byte combines 0x80, the operation and the operand kinds: 0x40 for a left
         // register, 0x20 for a right one. Here 0x80 + 0x20 + 2 gives 0xA2; the addition above,
         // with its register on the left, gives 0x80 + 0x40 + 1 = 0xC1.
         const cmdq_operand l{0, 5}, r{1, 6};
         return cmdq_task_logic_command(t, 2, 3, &l, &r);
       },
       {0xA0A2000300050006}},
      {"only bit 0 of is_reg counts",
       [](auto *t) {
         // 2 has bit 0 clear and counts as a constant, 3 has it set and counts as a register, so
         // the word equals the previous case's.
         const cmdq_operand l{2, 5}, r{3, 6};
         return cmdq_task_logic_command(t, 2, 3, &l, &r);
       },
       {0xA0A2000300050006}},
      {"conditional jump through register 0",
       [](auto *t) {
         const cmdq_operand r{0, 56};
         return cmdq_task_cond_jump_abs(t, 0, &kReg1, &r, 2);
       },
       {0xB0C2000000010038}},
      {"relative conditional jump",
       [](auto *t) {
         // The third argument is 0, so the 3 is the distance itself and 0x80 stays clear in the
         // second byte: 0x40 + 2 gives 0x42. The constant 4220 is 0x107C in the low 16 bits.
         const cmdq_operand r{0, 4220};
         return cmdq_task_cond_jump(t, 3, 0, &kReg1, &r, 2);
       },
       {0xB14200030001107C}},
      {"relative conditional jump by a register",
       [](auto *t) {
         // With the third argument 1 the 7 names a register and 0x80 is set; two register operands
         // and condition 4 make 0x80 + 0x40 + 0x20 + 4 = 0xE4.
         const cmdq_operand l{1, 2}, r{1, 3};
         return cmdq_task_cond_jump(t, 7, 1, &l, &r, 4);
       },
       {0xB1E4000700020003}},
      {"write through register 0",
       [](auto *t) { return cmdq_task_write_value_addr(t, 0x14000100, 5, CMDQ_NO_MASK); },
       {0xA080000000001400, 0x9000010200000005}},
      {"masked write through register 0",
       [](auto *t) { return cmdq_task_write_value_addr(t, 0x1E82001C, 0x04455004, 0x0CCFF00C); },
       {0xA080000000001E82, 0x02000000F3300FF3, 0x9100001E04455004}},
      {"register written through register 0",
       [](auto *t) { return cmdq_task_write_reg_addr(t, 0x1F00C0D4, 1, CMDQ_NO_MASK); },
       {0xA080000000001F00, 0x9040C0D600010000}},
      {"read through register 0", [](auto *t) { return cmdq_task_read_addr(t, 0x1F00C0D8, 37); },
       {0xA080000000001F00, 0x80800025C0DA0000}},
      {"register copy", [](auto *t) { return cmdq_task_mem_move(t, 0x1F0100FC, 0x040000E4, 3); },
       {0xA080000000001F01, 0x8080000300FE0000, 0xA080000000000400, 0x904000E600030000}},
      {"poll of an address in register 5",
       [](auto *t) { return cmdq_task_poll_addr(t, 0x20000, 0x1F00C0C8, 0x20000, 5); },
       {0x02000000FFFDFFFF, 0x028500001F00C0C8, 0x0885000100020000}},
      {"unmasked poll of an address", [](auto *t) { return cmdq_task_poll_addr(t, 7, 0x1F00C0C8, CMDQ_NO_MASK, 5); },
       {0x028500001F00C0C8, 0x0885000000000007}},
      {"end of a loop", [](auto *t) { return cmdq_task_finalize_loop(t); },
       {0x4000000000000000, 0x1000000110000000}},
  };
  for (const Case &c : cases) {
    // A fresh block for each case keeps the expected words independent of the table's order.
    Block b;
    EXPECT_EQ(c.build(&b.task), 0) << c.what;
    EXPECT_EQ(b.words(), c.expected) << c.what;
    EXPECT_EQ(cmdq_task_curr_offset(&b.task), 8 * c.expected.size()) << c.what;
  }
}

TEST(CmdqBuilder, NothingIsWrittenPastTheBlock) {
  const uint32_t block = cmdq_tz_get_cmd_block_size(8);
  {
    Block b(8, block - 8);  // one slot left
    // The last slot is usable: the append ends exactly at the block's size. The next one fails and
    // leaves command_size where it was.
    EXPECT_EQ(cmdq_task_set_event(&b.task, 1), 0);
    EXPECT_EQ(b.task.command_size, block);
    EXPECT_EQ(cmdq_task_set_event(&b.task, 1), CMDQ_ERR_BUFFER_FULL);
    EXPECT_EQ(b.task.command_size, block);
    EXPECT_TRUE(b.guard_intact());
  }
  {
    Block b(8, block - 8);  // a masked write: the mask fits, the write does not
    EXPECT_EQ(cmdq_task_write_value(&b.task, 1, 0x10, 1, 0xFF), CMDQ_ERR_BUFFER_FULL);
    // The failed call does not roll back. Its first word stays in the stream and command_size
    // includes it, so after an error the stream may end in half a group.
    EXPECT_EQ(b.words(block - 8), std::vector<uint64_t>{0x02000000FFFFFF00});
    EXPECT_TRUE(b.guard_intact());
  }
  {
    Block b(8, block - 8);  // a group stops half-written
    EXPECT_EQ(cmdq_task_write_value_addr(&b.task, 0x14000100, 5, CMDQ_NO_MASK), CMDQ_ERR_BUFFER_FULL);
    // The assignment of the upper half, 0x1400, took the last slot before the write was refused.
    EXPECT_EQ(b.words(block - 8), std::vector<uint64_t>{0xA080000000001400});
    EXPECT_TRUE(b.guard_intact());
  }
  {
    // The end pointer has run ahead of the command size: the write position
    // is checked as well.
    Block b(8, block);
    // By its size the stream would have room at byte 16, but cmd_end still marks the block's last
    // word, so an append there would land in the guard.
    b.task.command_size = 16;
    EXPECT_EQ(cmdq_task_set_event(&b.task, 1), CMDQ_ERR_BUFFER_FULL);
    EXPECT_TRUE(b.guard_intact());
  }
  for (int32_t thread : {-1, 7, 13}) {  // no block at all
    Block b(thread);
    EXPECT_EQ(cmdq_task_set_event(&b.task, 1), CMDQ_ERR_BUFFER_FULL) << thread;
  }
  {
    // The capacity follows the task's thread: 0x10000 bytes are still free here.
    Block b(10, 0x4000);  // thread 10's block is 0x14000 bytes
    EXPECT_EQ(cmdq_task_set_event(&b.task, 1), 0);
  }
}

TEST(CmdqBuilder, InvalidArgumentsWriteNothing) {
  Block b;
  // 1022 is the highest event number accepted, 1023 the first one refused.
  EXPECT_EQ(cmdq_task_wfe(&b.task, 1022), 0);
  EXPECT_EQ(cmdq_task_set_event(&b.task, 1022), 0);
  EXPECT_EQ(cmdq_task_wfe(&b.task, 1023), CMDQ_ERR_INVALID);
  EXPECT_EQ(cmdq_task_set_event(&b.task, 1023), CMDQ_ERR_INVALID);
  EXPECT_EQ(cmdq_task_logic_command(&b.task, 1, 1, nullptr, &kImm1), CMDQ_ERR_INVALID);
  EXPECT_EQ(cmdq_task_logic_command(&b.task, 1, 1, &kReg1, nullptr), CMDQ_ERR_INVALID);
  EXPECT_EQ(cmdq_task_cond_jump_abs(&b.task, 0, nullptr, &kImm1, 2), CMDQ_ERR_INVALID);
  EXPECT_EQ(cmdq_task_cond_jump(&b.task, 0, 0, &kReg1, nullptr, 2), CMDQ_ERR_INVALID);
  // Two accepted appends of 8 bytes; the six refused calls added nothing.
  EXPECT_EQ(b.task.command_size, 16u);
}

TEST(CmdqBuilder, LoggedFailures) {
  Cmdq_log_capture log;
  {
    // Below 0x20000 the high half cannot come from register 0: logged, and
    // the write is still appended.
    Block b;
    EXPECT_EQ(cmdq_task_write_value_addr(&b.task, 0x1F000, 1, CMDQ_NO_MASK), 0);
    EXPECT_EQ(b.words().size(), 2u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(is_error_line(log.lines()[0])) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find("cmdq_task_write_value_addr failed"), std::string::npos);
  }
  {
    Block b(8, cmdq_tz_get_cmd_block_size(8) - 8);
    // The captured lines live in one static vector, so they are cleared before each part to let
    // the count of 1 stand for that part alone.
    log.lines().clear();
    // Without a mask the call needs two words. The move of the address into register 5 takes the
    // last slot and the poll finds none, which is why the message names the poll step.
    EXPECT_EQ(cmdq_task_poll_addr(&b.task, 1, 0x1F00C0C8, CMDQ_NO_MASK, 5), CMDQ_ERR_BUFFER_FULL);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("cmdq_task_poll_addr fail append command poll err:-12"), std::string::npos);
  }
  {
    Block b;
    log.lines().clear();
    EXPECT_NE(cmdq_task_get_va_by_offset(&b.task, 0), nullptr);
    // The end of the stream is itself a valid offset, 0 in this empty block; 8 lies beyond it and
    // gives null and a log line.
    EXPECT_EQ(cmdq_task_get_va_by_offset(&b.task, 8), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(is_error_line(log.lines()[0])) << log.lines()[0];
  }
}

TEST(CmdqBuilder, PositionsAndForwardExits) {
  Block b;
  ASSERT_EQ(cmdq_task_wfe(&b.task, 701), 0);
  EXPECT_EQ(cmdq_task_curr_offset(&b.task), 8u);
  EXPECT_EQ(cmdq_task_get_curr_buf_pa(&b.task), kMva + 8);
  EXPECT_EQ(cmdq_task_get_va_by_offset(&b.task, 8), reinterpret_cast<uint32_t *>(b.task.va_base + 8));

  // A readback loop's exit: assign register 0 a placeholder, jump through
  // it when the loop is done, and fill in the engine address once the exit
  // point is known.
  const uint64_t loop_start = cmdq_task_get_curr_buf_pa(&b.task);
  const uint32_t exit_assign = cmdq_task_curr_offset(&b.task);
  const cmdq_operand limit{0, 56};
  ASSERT_EQ(cmdq_task_assign_command(&b.task, 0, 0), 0);
  ASSERT_EQ(cmdq_task_cond_jump_abs(&b.task, 0, &kReg1, &limit, 2), 0);
  ASSERT_EQ(cmdq_task_logic_command(&b.task, CMDQ_LOGIC_ADD, 1, &kReg1, &kImm1), 0);
  ASSERT_EQ(cmdq_task_jump_addr(&b.task, loop_start), 0);
  // Index 0 is the low 32-bit word of the instruction, which holds the assigned value; the
  // operation and register number in the high word stay as they were.
  cmdq_task_get_va_by_offset(&b.task, exit_assign)[0] = cmdq_engine_address(cmdq_task_get_curr_buf_pa(&b.task));
  EXPECT_EQ(b.words(8)[0], 0xA080000000000000 | cmdq_engine_address(kMva + 8 + 4 * 8));
  EXPECT_EQ(b.words(8)[3], 0x1000000100000000 | cmdq_engine_address(kMva + 8));

  // A relative conditional jump pointed at what comes next.
  const uint32_t jump_at = cmdq_task_curr_offset(&b.task);
  // The jump lies at byte 40 and the two events at 48 and 56, so the next free position is 64: 24
  // bytes, or 3 instructions, after the jump.
  ASSERT_EQ(cmdq_task_cond_jump(&b.task, 0, 0, &kReg1, &limit, 2), 0);
  ASSERT_EQ(cmdq_task_set_event(&b.task, 1), 0);
  ASSERT_EQ(cmdq_task_set_event(&b.task, 2), 0);
  Cmdq_log_capture log;
  ASSERT_EQ(cmdq_task_update_jumpc_offset(&b.task, jump_at), 0);
  EXPECT_EQ(b.words(jump_at)[0], 0xB142000300010038);  // arg_a = 3 instructions on, the rest kept
  // Counted before the refused calls below, so the one line comes from the successful update.
  EXPECT_EQ(log.lines().size(), 1u);
  // At the current offset there is no instruction yet, and 4 bytes earlier is the middle of one;
  // both are refused.
  EXPECT_EQ(cmdq_task_update_jumpc_offset(&b.task, cmdq_task_curr_offset(&b.task)), CMDQ_ERR_INVALID);
  EXPECT_EQ(cmdq_task_update_jumpc_offset(&b.task, cmdq_task_curr_offset(&b.task) - 4), CMDQ_ERR_INVALID);
}

}  // namespace
