// The secure core against the engine model: the pool, tasks started on a
// reset thread and chained behind a running one, the device access control
// around them, cancel, the hangs of reset and suspend, the built-in loops,
// the readback and the image-processing domain sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "cmdq_fixture.h"

namespace cmdq_test {
namespace {

// Address of one register of one thread, in the form the engine model's `reg` accepts.
constexpr uint32_t Reg(int32_t thread, uint32_t off) { return cmdq_thr_reg(thread, off); }
// Wait-for-event instruction. Put first in a task's body, it parks the thread until the test calls
// `set_event`, so the state in the middle of a task can be checked.
constexpr uint64_t Wait(uint32_t ev) { return insn(0x20, 0, ev, 0x80008001); }

// Fixture that runs a full setup before each test. `d` keeps working on `p`, so `p` is declared
// first, and the log capture exists before setup so that its lines are recorded too.
class Core : public ::testing::Test {
 protected:
  Platform p;
  Cmdq_log_capture log;
  Driver d{p};
  void SetUp() override { ASSERT_EQ(d.setup(), 0); }
  uint32_t engine(uint32_t off) { return p.model.reg(0, off); }
  // Counts the lines that contain the text, not its occurrences, so a line that holds it twice
  // counts once.
  size_t lines_with(const std::string &text) {
    return size_t(std::count_if(log.lines().begin(), log.lines().end(),
                                [&](const std::string &l) { return l.find(text) != std::string::npos; }));
  }
};

TEST(CmdqPool, RefusesAPoolBelowWhatTheThreadsNeed) {
  Platform p;
  Cmdq_log_capture log;
  Driver d(p);
  // One byte less than the 0xF0000 the service asks for, so the test pins the exact limit.
  p.reported_pool_size = 0xEFFFF;
  EXPECT_NE(d.setup(), 0);
  bool shown = false;
  for (auto &l : log.lines()) shown |= l.find("size:0xeffff < 0xf0000") != std::string::npos;
  EXPECT_TRUE(shown);
  // The arguments are thread, scenario, engine flags, body, wait cookie and whether the thread is
  // reset first. The submission has to fail because the refused setup left nothing behind to
  // submit with.
  d.task(8, 12, 0, {}, 1, true);
  EXPECT_EQ(d.submit(), CMDQ_ERR_NO_SHARED_PAGE) << "the cookie page is not recorded either";
}

TEST_F(Core, ResetStartWaitsWithTheEnginesSecure) {
  // All eight bytes differ, so swapped halves would show when the handle is read back as the low
  // word 0x55667788 and the high word 0x11223344.
  d.msg().normal_task_handle = 0x1122334455667788ull;
  d.task(8, 12, 0x8000, {Wait(100)}, 1, true);
  ASSERT_EQ(d.submit(), 0);
  const cmdq_tz_task *t = cmdq_tz_task_by_index(0);
  EXPECT_EQ(engine(Reg(8, CMDQ_THR_IRQ_ENABLE)), 0x11u);
  EXPECT_EQ(engine(Reg(8, CMDQ_THR_SECURITY)), 1u);
  EXPECT_EQ(engine(Reg(8, CMDQ_THR_QOS)), 1u);
  // END is the address just past the last instruction, in the engine's own address form, not the
  // raw `mva_base`.
  EXPECT_EQ(engine(Reg(8, CMDQ_THR_END)), cmdq_engine_address(t->mva_base + t->command_size));
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_PROGRESS), 1004u);
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_HANDLE_LO), 0x55667788u);
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_HANDLE_HI), 0x11223344u);
  EXPECT_EQ(p.mapped_blocks, 0) << "every block is unmapped again";
  // The task waits: the enabling writes ran, the disabling ones not yet.
  EXPECT_EQ(p.model.dapc(0, 7), 0x04455004u);
  EXPECT_EQ(p.model.dapc(0, 8), 0x00510040u);
  EXPECT_EQ(p.model.dapc(0, 9), 0x01014004u);
  EXPECT_EQ(p.model.dapc(0, 10), 1u);
  // The execution counters are 4-byte words indexed by thread, so thread 8's is at 4 * 8. It stays
  // 0 as long as the task is parked in its wait.
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_EXEC_CNT + 4 * 8), 0u);
  // The model runs the thread on inside this call, so the following checks need no waiting.
  p.model.set_event(0, 100);
  for (uint32_t s = 7; s <= 10; ++s) EXPECT_EQ(p.model.dapc(0, s), 0u) << s;
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_EXEC_CNT + 4 * 8), 1u);
}

TEST_F(Core, QosPerScenario) {
  // Pairs of scenario and expected priority. Several scenarios share the value 1, and scenario 36
  // has to give 0.
  const std::pair<uint32_t, uint32_t> cases[] = {{11, 2}, {12, 1}, {13, 1}, {17, 1}, {22, 1}, {35, 5},
                                                 {36, 0}, {1, 4},  {34, 4}, {40, 1}, {0, 1}};
  for (auto [scenario, qos] : cases) {
    // Every round restarts thread 9 with cookie 1. The body is empty, so no earlier round leaves
    // the thread parked.
    d.task(9, scenario, 0, {}, 1, true);
    ASSERT_EQ(d.submit(), 0) << scenario;
    EXPECT_EQ(engine(Reg(9, CMDQ_THR_QOS)), qos) << scenario;
  }
}

TEST_F(Core, ChainedTaskRunsThroughThePatchedJump) {
  d.task(8, 12, 0, {Wait(100)}, 1, true);
  ASSERT_EQ(d.submit(), 0);
  // Submitted without a reset while the first task is still parked, which is what makes the
  // service chain it. The body writes 0x42 to 0x14000100.
  d.task(8, 12, 0, {insn(0x90, 1, 0x0100, 0x42)}, 2, false);
  ASSERT_EQ(d.submit(), 0);
  const cmdq_tz_task *first = cmdq_tz_task_by_index(0), *second = nullptr;
  // The new task is found by its state, so the test does not depend on which free record the
  // service picks.
  for (uint32_t i = 0; i < 10; ++i)
    if (cmdq_tz_task_by_index(i)->state == CMDQ_TASK_RUNNING && cmdq_tz_task_by_index(i) != first)
      second = cmdq_tz_task_by_index(i);
  ASSERT_NE(second, nullptr);
  uint64_t last;
  // Turns the task's physical address into an offset in the pool and reads the last 8 bytes of the
  // stream, where its closing jump sits.
  memcpy(&last, p.pool.data() + (first->pa_base - p.model.pool_pa) + first->command_size - 8, 8);
  EXPECT_EQ(last, cmdq_instruction(CMDQ_OP_JUMP, 0, 1, cmdq_engine_address(second->mva_base)));
  // Chaining also moves END from the first task's end to the second's.
  EXPECT_EQ(engine(Reg(8, CMDQ_THR_END)), cmdq_engine_address(second->mva_base + second->command_size));
  EXPECT_EQ(engine(Reg(8, CMDQ_THR_SUSPEND)), 0u) << "resumed";
  // A single event is enough: the first task finishes, its patched jump leads into the second, and
  // the counter reaches 2.
  p.model.set_event(0, 100);
  uint32_t v = 0;
  EXPECT_TRUE(p.model.last_write(0x14000100, &v));
  EXPECT_EQ(v, 0x42u);
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_EXEC_CNT + 4 * 8), 2u);
  // A thread at its END starts the next task from its PC; nothing is patched.
  d.task(8, 12, 0, {}, 3, false);
  ASSERT_EQ(d.submit(), 0);
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_EXEC_CNT + 4 * 8), 3u);
  memcpy(&last, p.pool.data() + (second->pa_base - p.model.pool_pa) + second->command_size - 8, 8);
  EXPECT_EQ(last, Driver_jump) << "the finished task's jump stays the service's own";
}

// Slots are chosen by cookie modulo the thread's four tasks, so 5 % 4 = 1 lands on the slot of
// cookie 1. No task may finish before that, which is why each one waits for event 200, which is
// never set.
TEST_F(Core, CookieWrapReplacesTheSlot) {
  for (uint32_t cookie = 1; cookie <= 5; ++cookie) {
    // Only the first cookie resets the thread; the other four are chained behind it.
    d.task(10, 12, 0, {Wait(200)}, cookie, cookie == 1);
    ASSERT_EQ(d.submit(), 0) << cookie;
  }
  // Thread 10 keeps 4 tasks: cookie 5 took slot 1 from cookie 1's task.
  uint32_t first = 20;  // thread 10's records follow threads 8 and 9
  int replaced = 0, running = 0;
  // After five submissions all four records are running, so the fifth task runs in the record that
  // the replaced one gave up.
  for (uint32_t i = first; i < first + 4; ++i) running += cmdq_tz_task_by_index(i)->state == CMDQ_TASK_RUNNING;
  EXPECT_EQ(running, 4);
  const cmdq_tz_thread *thr = cmdq_tz_get_thread_struct_by_id(10);
  EXPECT_EQ(thr->task_count, 4u);
  EXPECT_EQ(thr->slots[1]->wait_cookie, 5u);
  (void)replaced;
}

// A hung engine must end in an error after a bounded number of polls, with the count left in the
// shared page for the driver. The two hangs use different threads, so the second case does not
// depend on what the first left behind.
TEST_F(Core, ResetAndSuspendHangs) {
  p.model.reset_hang = true;
  d.task(8, 12, 0, {}, 1, true);
  EXPECT_EQ(d.submit(), CMDQ_ERR_RESET);
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_RESET_POLLS), CMDQ_MAX_POLLS);
  EXPECT_EQ(cmdq_tz_task_by_index(0)->state, uint32_t(CMDQ_TASK_FREE)) << "the hardware never saw it";
  // Cleared first, since thread 9 is itself started through a reset.
  p.model.reset_hang = false;
  // The thread has to be parked in a task here: one that has reached its END takes the next task
  // without any patching, and the suspend path would not be tested.
  d.task(9, 12, 0, {Wait(300)}, 1, true);
  ASSERT_EQ(d.submit(), 0);
  p.model.suspend_hang = true;
  d.task(9, 12, 0, {}, 2, false);
  EXPECT_EQ(d.submit(), CMDQ_ERR_SUSPEND);
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_SUSPEND_POLLS), CMDQ_MAX_POLLS);
  // The retry is logged ten times in all, far less often than the register is polled.
  EXPECT_EQ(lines_with("suspend HW thread 9 again"), 10u);
}

// The scenario decides separately whether the enabling and the disabling writes are added: 44 has
// neither, 18 only the disabling ones, 20 only the enabling ones, 12 both.
TEST_F(Core, DeviceAccessControlPerScenario) {
  struct Case {
    uint32_t scenario;
    bool enable, disable;
  };
  for (Case c : {Case{44, false, false}, Case{18, false, true}, Case{20, true, false}, Case{12, true, true}}) {
    // The history grows with each write, so it is emptied to count this round alone.
    p.model.dapc_history.clear();
    d.task(11, c.scenario, 0x8000, {}, 1, true);
    ASSERT_EQ(d.submit(), 0) << c.scenario;
    size_t on = 0, off = 0;
    // A nonzero value counts as enabling and zero as disabling. Engine flag 0x8000 covers slots 7
    // to 10, hence four writes of each kind.
    for (auto &w : p.model.dapc_history) (w.value ? on : off)++;
    EXPECT_EQ(on, c.enable ? 4u : 0u) << c.scenario;
    EXPECT_EQ(off, c.disable ? 4u : 0u) << c.scenario;
  }
  // Both engine sets: each page keeps its own slot 9.
  p.model.dapc_history.clear();
  // Scenario 20 never disables, so the values can still be read after the task has ended. Flag
  // 0x8000 gives four writes on page 0 and 0x40000000 one on page 1, five in total.
  d.task(11, 20, 0x40008000, {}, 1, true);
  ASSERT_EQ(d.submit(), 0);
  EXPECT_EQ(p.model.dapc(0, 9), 0x01014004u);
  EXPECT_EQ(p.model.dapc(1, 9), 1u);
  EXPECT_EQ(p.model.dapc_history.size(), 5u);
  // An engine no row names.
  d.task(11, 12, 0x2, {}, 1, true);
  // Drops the lines of the earlier submissions, so that the 424 below belong to the refused one.
  log.lines().clear();
  EXPECT_EQ(d.submit(), CMDQ_ERR_DAPC_NO_ENGINE);
  EXPECT_EQ(lines_with("[tz][ERR]reg:0x"), 424u);
}

TEST_F(Core, CancelOfATaskWaitingForAnEvent) {
  // With no engine flags nothing is put in front of the body, so the wait is the first instruction
  // and the reported PC equals the start of the task.
  d.task(12, 12, 0, {Wait(400)}, 1, true);
  ASSERT_EQ(d.submit(), 0);
  ASSERT_EQ(d.cancel(12, 1), 0);
  cmdq_cancel_param c = d.cancel_out();
  EXPECT_EQ(c.hasReset, 1u);
  // The cancel reports the instruction the thread was stuck on, split into two words, together
  // with the current value of the event it waited for.
  EXPECT_EQ(c.instr_high, uint32_t(Wait(400) >> 32));
  EXPECT_EQ(c.instr_low, uint32_t(Wait(400)));
  EXPECT_EQ(c.event_value, 0u);
  // Index 34 is the record that thread 12's first task gets. It can still be read after the
  // cancel, because freeing changes the state and the mark but leaves the address in place.
  const cmdq_tz_task *t = cmdq_tz_task_by_index(34);
  EXPECT_EQ(c.pc, uint32_t(t->mva_base));
  EXPECT_EQ(t->state, uint32_t(CMDQ_TASK_FREE));
  EXPECT_EQ(t->cancel_mark, 0xDEADDEADu);
  EXPECT_EQ(engine(Reg(12, CMDQ_THR_ENABLE)), 0u);
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_PROGRESS), 76u);
  EXPECT_EQ(cmdq_tz_get_thread_struct_by_id(12)->task_count, 0u);
}

TEST_F(Core, BuiltInLoopOfThread12) {
  d.task(12, 12, 0, {}, 1, true);
  // With this type the service runs a stream of its own, so the size checked below is 11
  // instructions of 8 bytes and not that of the submitted body.
  d.msg().task_type = CMDQ_TASK_TYPE_SEC_LOOP;
  ASSERT_EQ(d.submit(), 0);
  const cmdq_tz_task *t = cmdq_tz_task_by_index(34);
  EXPECT_EQ(t->command_size, 11u * 8);
  // The loop switches the register between 0x808 and 0 on every event. The third round shows that
  // it goes on alternating instead of stopping after one pair.
  for (uint32_t value : {0x808u, 0u, 0x808u}) {
    p.model.set_event(0, 659);
    // Starts at 1, which is neither expected value, so a register that was never written cannot
    // pass.
    uint32_t v = 1;
    EXPECT_TRUE(p.model.last_write(0x15005020, &v));
    EXPECT_EQ(v, value);
    EXPECT_EQ(p.model.event(0, 660), 1u);
    p.model.set_event(0, 0);  // nothing waits for it
    // The answer is taken by whoever waits for 660 (the display side).
    EXPECT_EQ(p.model.secio(1, true, CMDQ_EVENT_SELECT, &value), 0);
  }
}

// The same task type on thread 10 selects another built-in stream, started by event 655. One event
// switches the domains and the next switches them back.
TEST_F(Core, ImageProcessingDomainSequence) {
  d.task(10, 12, 0, {}, 1, true);
  d.msg().task_type = CMDQ_TASK_TYPE_SEC_LOOP;
  ASSERT_EQ(d.submit(), 0);
  p.model.set_event(0, 655);
  EXPECT_EQ(p.model.domain_writes.size(), 85u);
  uint32_t v;
  ASSERT_TRUE(p.model.last_write(0x15230FD0, &v));
  EXPECT_EQ(v, 0x83u);
  EXPECT_EQ(p.model.dapc(0, 7), 0u) << "protection is dropped after the domain switch";
  p.model.set_event(0, 655);
  // Another 85 writes on top of the first 85: the way back touches as many registers as the way
  // in.
  EXPECT_EQ(p.model.domain_writes.size(), 170u);
  ASSERT_TRUE(p.model.last_write(0x15230FD0, &v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(p.model.last_write(0x15024020, &v));
  EXPECT_EQ(v, 0u);
}

TEST_F(Core, HistogramAndHdrReadback) {
  uint64_t hist = Dram_pa + 0x10000, hdr = Dram_pa + 0x20000;
  d.task(8, 20, 0, {}, 1, true);
  cmdq_iwc_message &m = d.msg();
  // Flag 1 is the histogram, 2 adds 16 single registers to it and 4 is the HDR readback.
  m.readback_flags = 1 | 2 | 4;
  m.readback_count = 3;
  m.readback[0] = {56, uint32_t(hist), 0, 3};
  m.readback[1] = {54, uint32_t(hdr), 0, 0};
  // The driver chooses these addresses, so one that points into the pool must not become a write
  // target, or the readback would overwrite the tasks' own commands. The entry is dropped with a
  // log line naming its index 2, and the task still runs.
  m.readback[2] = {54, uint32_t(p.model.pool_pa + 0x100), 0, 0};  // inside the secure pool: skipped
  // Set before the submission, so the task finds its event ready and has finished when `submit`
  // returns.
  p.model.set_event(0, 701);  // the display engines are done with the frame
  ASSERT_EQ(d.submit(), 0);
  const uint32_t *h = reinterpret_cast<const uint32_t *>(p.dram_at(hist));
  // The 768 words all come from the same data register, read again and again. The 16 single
  // registers follow at word 0x300, which is 768, in two groups of eight.
  for (uint32_t i = 0; i < 768; ++i) ASSERT_EQ(h[i], hw::Gce_model::stat_value(0x1F00D0D8)) << i;
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(h[0x300 + i], hw::Gce_model::stat_value(0x1F00D500 + 4 * i));
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(h[0x308 + i], hw::Gce_model::stat_value(0x1F00D544 + 4 * i));
  const uint32_t *r = reinterpret_cast<const uint32_t *>(p.dram_at(hdr));
  // The HDR result is 58 words: 57 from one data register, then one from a different register.
  for (uint32_t i = 0; i < 57; ++i) ASSERT_EQ(r[i], hw::Gce_model::stat_value(0x1F0110D8)) << i;
  EXPECT_EQ(r[57], hw::Gce_model::stat_value(0x1F0110FC));
  EXPECT_EQ(lines_with("mdp_readback_hdr engine:54 idx:2"), 1u);
  EXPECT_EQ(d.page_word(CMDQ_COOKIE_EXEC_CNT + 4 * 8), 1u);
}

TEST_F(Core, RefusedStreamsLeaveNoTaskBehind) {
  struct Case {
    const char *name;
    uint32_t size;
    int32_t expected;
  };
  // The stream itself is valid; the cases below change only the size stated in the message.
  d.task(8, 12, 0, {}, 1, true);
  for (Case c : {Case{"below 16", 8, CMDQ_ERR_CMD_SIZE}, Case{"not a multiple of 8: its jump is not the last", 20, CMDQ_ERR_JUMP},
                 Case{"above the block", 0x4008, CMDQ_ERR_CMD_SIZE}, Case{"above the message", 0x14008, CMDQ_ERR_CMD_SIZE}}) {
    d.msg().command_size = c.size;
    EXPECT_EQ(d.submit(), c.expected) << c.name;
  }
  // The end of command and the jump must close the stream.
  d.task(8, 12, 0, {insn(0x90, 1, 0, 0), insn(0x90, 1, 0, 0)}, 1, true);
  d.msg().command_size = 16;
  EXPECT_EQ(d.submit(), CMDQ_ERR_TAIL);
  // 1401 ends the submission before any composition.
  d.task(8, 12, 0, {}, 1, true);
  d.msg().metadata_count = 31;
  EXPECT_EQ(d.submit(), CMDQ_ERR_METADATA_COUNT);
  EXPECT_EQ(d.msg().sec_status.status, CMDQ_ERR_METADATA_COUNT);
  EXPECT_EQ(d.msg().sec_status.step, (4u << 16) + 18);
  // A metadata entry outside the stream.
  d.task(8, 12, 0, {}, 1, true);
  d.msg().metadata_count = 1;
  // The body is empty, so the stream is too short to have an instruction with index 5.
  d.msg().metadata[0].instr_index = 5;
  EXPECT_EQ(d.submit(), CMDQ_ERR_META_INDEX);
  // A record kept by any of the refusals would be missing for later tasks, so all ten must be free
  // again and no block may stay mapped.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(cmdq_tz_task_by_index(i)->state, uint32_t(CMDQ_TASK_FREE));
  EXPECT_EQ(p.mapped_blocks, 0);
}

TEST_F(Core, SecureHandleGoesIntoTheInstruction) {
  uint32_t h = p.add_secure(0x2000, 0x1000);
  // The 0x10000 in the write is not what reaches the register: metadata entry 0 names instruction
  // 0, and the service puts the physical address of the secure buffer there. Engine flag 0x80 is
  // what permits this register to receive it.
  d.task(8, 44, 0x80, {insn(0x90, 1, 0x6F00, 0x10000)}, 1, true);
  d.msg().metadata_count = 1;
  d.msg().metadata[0] = {0, 0, h, 0, 0, 0x1000, 4, 0, 0, {}};
  ASSERT_EQ(d.submit(), 0);
  uint32_t v = 0;
  EXPECT_TRUE(p.model.last_write(0x14006F00, &v));
  EXPECT_EQ(v, uint32_t(Secure_pa + 0x2000));
  // Without the engine granted: -1502 and its sets in the status record.
  d.task(8, 12, 0, {insn(0x90, 1, 0x6F00, 0x10000)}, 1, true);
  d.msg().metadata_count = 1;
  d.msg().metadata[0] = {0, 0, h, 0, 0, 0x1000, 4, 0, 0, {}};
  EXPECT_EQ(d.submit(), CMDQ_ERR_DAPC_NOT_GRANTED);
  EXPECT_EQ(d.msg().sec_status.step, (1u << 16) + 18);
  EXPECT_EQ(d.msg().sec_status.args[3], 0x80u);
}

TEST_F(Core, RepeatedSetupKeepsEachRecordsBlock) {
  // A task is parked while setup runs again, so the second setup meets a record in use.
  d.task(8, 12, 0, {Wait(100)}, 1, true);
  ASSERT_EQ(d.submit(), 0);
  uint64_t before[CMDQ_MAX_TASKS];
  for (uint32_t i = 0; i < CMDQ_MAX_TASKS; ++i) before[i] = cmdq_tz_task_by_index(i)->pa_base;
  ASSERT_EQ(d.setup(), 0);
  for (uint32_t i = 0; i < CMDQ_MAX_TASKS; ++i) EXPECT_EQ(cmdq_tz_task_by_index(i)->pa_base, before[i]) << i;
  // Neighbouring records must not share a block, which the comparison before and after setup would
  // not notice.
  for (uint32_t i = 1; i < CMDQ_MAX_TASKS; ++i) EXPECT_NE(before[i], before[i - 1]);
}

}  // namespace
}  // namespace cmdq_test

namespace cmdq_test {
namespace {

TEST_F(Core, ImageProcessingQueueCopiedAndRewritten) {
  d.add_ex();
  uint32_t cq = p.add_secure(0x10000, 0x8000), tpipe = p.add_secure(0x20000, 0x4000), depi = p.add_secure(0x30000, 64);
  d.ex2.cq_handle = cq;
  d.ex2.cq_table_offset = 0x100;
  d.ex2.virt_reg_offset = 0x1000;
  d.ex2.tpipe_handle = tpipe;
  d.ex2.depi_handle = depi;
  uint8_t *ex = d.ex_buf.data();
  // Pairs of a command word and its value. The first is to be rewritten, the second kept,
  // 0x1C000000 ends the table, and the pair behind it would be rewritten too if the end were
  // missed.
  const uint32_t table[] = {0x40000123, 0, 0x04004184, 0x77, 0x1C000000, 0, 0x40000001, 0};
  uint32_t len = sizeof table, vlen = 16, depi_len = 65;  // more than its buffer holds
  memcpy(ex + CMDQ_EX_CQ.offset, table, sizeof table);
  // Each part of the extra message has its length stored at a place of its own, which must be
  // filled in or the part counts as empty.
  memcpy(ex + cmdq_ex_length_offset(CMDQ_EX_CQ), &len, 4);
  memset(ex + CMDQ_EX_VIRT_REG.offset, 0xAB, vlen);
  memcpy(ex + cmdq_ex_length_offset(CMDQ_EX_VIRT_REG), &vlen, 4);
  memset(ex + CMDQ_EX_DEPI.offset, 0xCD, 65);
  memcpy(ex + cmdq_ex_length_offset(CMDQ_EX_DEPI), &depi_len, 4);
  d.task(10, 12, 0, {}, 1, true);
  d.msg().task_type = CMDQ_TASK_TYPE_ISP;
  d.msg().ext_flags = 2 | 4;
  ASSERT_EQ(d.submit(), 0);
  const uint8_t *buf = p.objs[cq].buf;
  uint32_t got[8];
  memcpy(got, buf + 0x100, sizeof got);
  uint32_t base = uint32_t(p.objs[cq].pa) + 0x1000;
  // The low bits of the command word, 0x123, are carried over as an offset. The base is the
  // virtual register area, 0x1000 into the queue buffer, so the result is the buffer's address
  // plus 0x123.
  EXPECT_EQ(got[1], base - 0x21000 + 0x20000 + 0x123);
  EXPECT_EQ(got[3], 0x77u) << "0x04004184 keeps its address";
  EXPECT_EQ(got[7], 0u) << "the table ends at 0x1C000000";
  EXPECT_EQ(buf[0x1000], 0xAB);
  EXPECT_EQ(p.objs[depi].buf[0], 0) << "a length beyond the buffer copies nothing";
}

}  // namespace
}  // namespace cmdq_test

namespace cmdq_test {
namespace {

// The readback appends by flags, engines and count, measured in the bytes
// the composed task grew by.
TEST_F(Core, ReadbackGatingAndCount) {
  // Submits on thread 9 and returns the size of the composed stream. Cookie 1 with a reset puts
  // every task into slot 1, so the slot holds the latest one, and subtracting `plain` leaves what
  // the readback added.
  auto composed = [&](uint32_t flags, std::vector<cmdq_readback_entry> entries) {
    d.task(9, 20, 0, {}, 1, true);
    d.msg().readback_flags = flags;
    d.msg().readback_count = uint32_t(entries.size());
    // The message has room for 8 entries, so the copy stops there whatever the stated count.
    for (size_t i = 0; i < entries.size() && i < 8; ++i) d.msg().readback[i] = entries[i];
    EXPECT_EQ(d.submit(), 0);
    return cmdq_tz_get_thread_struct_by_id(9)->slots[1]->command_size;
  };
  const uint32_t buf = uint32_t(Dram_pa + 0x10000);
  const uint32_t plain = composed(0, {});
  EXPECT_EQ(composed(1, {{53, buf, 0, 0}}), plain) << "HDR without its flag";
  log.lines().clear();
  EXPECT_EQ(composed(4, {{54, 0, 0, 0}}), plain) << "HDR without a buffer";
  EXPECT_EQ(lines_with("mdp_readback_hdr engine:54 idx:0 pa:0"), 1u);
  EXPECT_EQ(composed(1, {{70, buf, 0, 0}}), plain) << "no readback engine";
  const uint32_t one = composed(1, {{56, buf, 0, 0}}) - plain;
  EXPECT_GT(one, 0u);
  // Each of the 16 register copies is a read and a write through register 3.
  const uint32_t copy = 4 * 8;  // assign, read, assign, write
  // Flag 2 adds 16 copies of four 8-byte instructions, 16 * 32 = 512 bytes on top of the histogram
  // alone.
  EXPECT_EQ(composed(3, {{56, buf, 0, 0}}) - plain, one + 16 * copy);
  std::vector<cmdq_readback_entry> nine(9, {56, buf, 0, 0});
  d.task(9, 20, 0, {}, 1, true);
  d.msg().readback_flags = 1;
  // The count claims one entry more than the array holds; growth of exactly eight histograms shows
  // that the service does not read past its end.
  d.msg().readback_count = 9;
  for (uint32_t i = 0; i < 8; ++i) d.msg().readback[i] = nine[i];
  ASSERT_EQ(d.submit(), 0);
  EXPECT_EQ(cmdq_tz_get_thread_struct_by_id(9)->slots[1]->command_size - plain, 8 * one) << "only 8 entries are read";
}

TEST_F(Core, CancelWithErrorDump) {
  d.task(11, 12, 0, {Wait(400)}, 1, true);
  ASSERT_EQ(d.submit(), 0);
  // The dump is numbered with the counter's value before it is raised, so this value is the number
  // expected in its first and last line.
  uint32_t before = cmdq_tz_error_count();
  ASSERT_EQ(d.cancel(11, 1, true), 0);
  EXPECT_EQ(d.cancel_out().throwAEE, 1u);
  EXPECT_EQ(cmdq_tz_error_count(), before + 1);
  EXPECT_EQ(lines_with("Begin of Error " + std::to_string(before)), 1u);
  EXPECT_EQ(lines_with("End of Error " + std::to_string(before)), 1u);
  EXPECT_EQ(lines_with("[tz][ERR]Task: 0x"), 1u) << "the failing task; the slot list stops at the empty slot 0";
  // Nothing in the slot: no instruction, a reset thread.
  ASSERT_EQ(d.cancel(11, 1), 0);
  EXPECT_EQ(d.cancel_out().instr_high, 0u);
  EXPECT_EQ(d.cancel(7, 1), CMDQ_ERR_THREAD);
}

TEST(CmdqDump, HexDumpLines) {
  Cmdq_log_capture log;
  const uint32_t words[5] = {1, 2, 3, 4, 5};
  // 20 bytes at 16 per line give a header, a full line at 0x1000 and a line with one word at
  // 0x1010, which must not end in a space.
  cmdqUtilPrintHexDump("T", words, 20, 0x1000);
  ASSERT_EQ(log.lines().size(), 3u);
  EXPECT_NE(log.lines()[1].find("(0x1000): 00000001 00000002 00000003 00000004"), std::string::npos);
  EXPECT_NE(log.lines()[2].find("(0x1010): 00000005"), std::string::npos);
  EXPECT_EQ(log.lines()[2].find("00000005 "), std::string::npos);
}

}  // namespace
}  // namespace cmdq_test

namespace cmdq_test {
namespace {

// The notify tail runs behind the service's instructions, which load
// register 0: a write of the tail through register 0 needs its own assign.
TEST_F(Core, NotifyTailMovedBehindTheServicesInstructions) {
  // This write takes its upper address from register 0, while `filler` does not depend on it. With
  // 0x1400 loaded there it lands at 0x14000100.
  const uint64_t reg0_write = insn(0x90, 0, 0x0102, 5), filler = insn(0x90, 1, 0x0200, 0);
  const uint64_t notify = insn(0x20, 0, 0x287, 0x80010000);
  struct Case {
    const char *name;
    std::vector<uint64_t> body;
    int32_t expected;
  };
  // In the first case the seven-instruction tail begins at the write and leaves the assign behind
  // in the body, so the write would use whatever the service loaded. In the second the
  // six-instruction tail begins with the assign of 0x1400 and carries its own value along.
  const Case cases[] = {
      {"seven-instruction tail relying on the stream's register 0",
       {insn(0xA0, 0x80, 0, 0x1400), reg0_write, filler, filler, filler, filler, filler, notify}, CMDQ_ERR_POLICY},
      {"six-instruction tail with its own assign",
       {insn(0xA0, 0x80, 0, 0x1B00), insn(0xA0, 0x80, 0, 0x1400), reg0_write, filler, filler, filler, notify}, 0},
  };
  for (const Case &c : cases) {
    d.task(8, 12, 0x8000, c.body, 1, true);
    EXPECT_EQ(d.submit(), c.expected) << c.name;
  }
  // The tail ran after the disabling writes, with its own register 0.
  uint32_t v = 0;
  // Only the second case can have written this, since the first was refused.
  EXPECT_TRUE(p.model.last_write(0x14000100, &v));
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(p.model.event(0, 0x287), 1u);
  EXPECT_EQ(p.model.dapc(0, 7), 0u);
}

}  // namespace
}  // namespace cmdq_test
