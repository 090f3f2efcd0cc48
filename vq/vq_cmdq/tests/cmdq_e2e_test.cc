// vq_cmdq across processes: fwkernel with the engine model, vq_sysmem and
// vq_cmdq, and the normal world's driver (fw_client's Cmdq) with its
// messages and cookie page in the normal world's DRAM.
#include <gtest/gtest.h>

#include <string>

#include "cmdq_task_builder.h"
#include "fw_cmdq.h"
#include "fw_system.h"
#include "hw/gce_model.h"
#include "cmdq_tz.h"

namespace {

using fwk::test::Fw_system;
using Programs = std::vector<fwk::test::Program_line>;

constexpr uint32_t Real_ms = 10000;
// The driver's calls wait in the kernel's scaled time (0.01 here): 10 real
// seconds, room for a million polls of a hung reset under the sanitizers.
constexpr uint32_t Driver_ms = 1000000;
constexpr uint64_t Wait(uint32_t ev) { return cmdq_instruction(CMDQ_OP_WFE, 0, ev, 0x80008001); }

class CmdqE2e : public ::testing::Test {
 protected:
  std::unique_ptr<Fw_system> sys;
  std::unique_ptr<fwc::Sysmem> mem;
  fwc::Pa_arena dram;
  std::unique_ptr<fwc::Cmdq> cmdq;
  void SetUp() override {
    sys = std::make_unique<Fw_system>(Programs{{"sysmem", "vq_sysmem"}, {"cmdq", "vq_cmdq"}}, 0.01,
                                      std::vector<std::string>{"region gce device 0x1E980000 0x20000",
                                                               "region dapc device 0x1E820000 0x2000"});
    ASSERT_TRUE(sys->ok());
    mem = fwc::Sysmem::open(sys->nw(), Real_ms);
    ASSERT_TRUE(mem);
    dram = fwc::dram_arena(sys->nw());
    dram.next = 0x100000;
    cmdq = std::make_unique<fwc::Cmdq>(sys->nw(), *mem, dram, sys->dir(), Driver_ms);
    ASSERT_TRUE(cmdq->open());
    ASSERT_EQ(cmdq->ctl("gce set cookie_page " + std::to_string(cmdq->page_pa())), "ok");
    ASSERT_EQ(cmdq->setup(), 0);
  }
  uint32_t dapc(uint32_t page, uint32_t slot) {
    return uint32_t(std::stoul(cmdq->ctl("gce dapc " + std::to_string(page) + " " + std::to_string(slot))));
  }
};

TEST_F(CmdqE2e, SecureTaskChainedTaskAndCancel) {
  // (1) A reset-start task of thread 8 waits for an event with its engines secure.
  cmdq->task(8, 12, 0x8000, {Wait(100)}, 1, true);
  ASSERT_EQ(cmdq->submit(), 0);
  EXPECT_EQ(cmdq->page_word(CMDQ_COOKIE_PROGRESS), 1004u);
  EXPECT_EQ(dapc(0, 7), 0x04455004u);
  EXPECT_EQ(dapc(0, 8), 0x00510040u);
  EXPECT_EQ(dapc(0, 9), 0x01014004u);
  EXPECT_EQ(dapc(0, 10), 1u);
  EXPECT_EQ(cmdq->exec_count(8), 0u);
  // (2) A chained task behind it, patched into its last jump.
  cmdq->task(8, 12, 0, {cmdq_instruction(CMDQ_OP_WRITE, 1, 0x0100, 0x42)}, 2, false);
  ASSERT_EQ(cmdq->submit(), 0);
  // (3) The event comes: both run, the disabling writes restore the fields.
  ASSERT_TRUE(cmdq->set_event(0, 100));
  ASSERT_TRUE(cmdq->wait_exec_count(8, 2, Real_ms));
  for (uint32_t s = 7; s <= 10; ++s) EXPECT_EQ(dapc(0, s), 0u) << s;
  EXPECT_EQ(cmdq->ctl("gce write " + std::to_string(0x14000100)), "66");
  // (4) A task that waits for an event never set is cancelled.
  cmdq->task(9, 12, 0, {Wait(500)}, 1, true);
  ASSERT_EQ(cmdq->submit(), 0);
  ASSERT_EQ(cmdq->cancel(9, 1), 0);
  cmdq_cancel_param c = cmdq->cancel_out();
  EXPECT_EQ(c.hasReset, 1u);
  EXPECT_EQ(c.instr_high, uint32_t(Wait(500) >> 32));
  EXPECT_EQ(c.event_value, 0u);
  EXPECT_EQ(cmdq->ctl("gce reg 0 " + std::to_string(cmdq_thr_reg(9, CMDQ_THR_ENABLE))), "0");
}

TEST_F(CmdqE2e, HistogramReadbackAndBuiltInLoop) {
  uint64_t buf = cmdq->take(0x1000);
  ASSERT_NE(buf, 0u);
  cmdq->task(11, 20, 0, {}, 1, true);
  cmdq_iwc_message &m = cmdq->msg();
  m.readback_flags = 1;
  m.readback_count = 1;
  m.readback[0] = {55, uint32_t(buf), 0, 1};
  ASSERT_TRUE(cmdq->set_event(0, 701));
  ASSERT_EQ(cmdq->submit(), 0);
  ASSERT_TRUE(cmdq->wait_exec_count(11, 1, Real_ms));
  const uint32_t *h = reinterpret_cast<const uint32_t *>(cmdq->area(buf));
  uint32_t expected = hw::Gce_model::stat_value(0x1F00C0D8);
  for (uint32_t i = 0; i < 768; ++i) ASSERT_EQ(h[i], expected) << i;
  // Thread 12's built-in loop answers each event 659.
  cmdq->task(12, 12, 0, {}, 1, true, CMDQ_TASK_TYPE_SEC_LOOP);
  ASSERT_EQ(cmdq->submit(), 0);
  EXPECT_EQ(cmdq->ctl("gce event-value 0 660"), "0");
  for (const char *value : {"2056", "0", "2056"}) {
    ASSERT_TRUE(cmdq->set_event(0, 659));
    EXPECT_EQ(cmdq->ctl("gce write " + std::to_string(0x15005020)), value);
    EXPECT_EQ(cmdq->ctl("gce event-value 0 660"), "1");
    EXPECT_EQ(cmdq->ctl("gce event-value 0 659"), "0") << "the loop's wait took it";
  }
  EXPECT_EQ(cmdq->release(12), 0);
  EXPECT_EQ(cmdq->ctl("gce reg 0 " + std::to_string(cmdq_thr_reg(12, CMDQ_THR_SECURITY))), "0");
  EXPECT_EQ(cmdq->ctl("gce reg 0 " + std::to_string(cmdq_thr_reg(12, CMDQ_THR_ENABLE))), "0");
}

}  // namespace

namespace {

// The reset poll loop of the service reads the engine's register a million
// times from the shared window: no system call per poll.
TEST_F(CmdqE2e, ResetHangPolledInTheProgram) {
  ASSERT_EQ(cmdq->ctl("gce set reset_hang 1"), "ok");
  uint64_t calls = sys->switch_value("gce.secio");
  cmdq->task(10, 12, 0, {}, 1, true);
  EXPECT_EQ(cmdq->submit(), CMDQ_ERR_RESET);
  EXPECT_EQ(cmdq->page_word(CMDQ_COOKIE_RESET_POLLS), CMDQ_MAX_POLLS);
  EXPECT_LT(sys->switch_value("gce.secio") - calls, 10u);
  ASSERT_EQ(cmdq->ctl("gce set reset_hang 0"), "ok");
  cmdq->task(10, 12, 0, {}, 1, true);
  EXPECT_EQ(cmdq->submit(), 0) << "the record went back to its free list";
  EXPECT_TRUE(cmdq->wait_exec_count(10, 1, Real_ms));
}

}  // namespace
