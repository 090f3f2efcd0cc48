// wy_sys_smc_call: the lock around the call, and the results.
#include <gtest/gtest.h>

#include "fake_monitor.h"
#include "test_support.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "scripted_gate.h"
#include "smc_ids.h"
#include "wy_sys.h"

namespace {

// "global_lock" as a scripted semaphore: answers a down (label -20) with
// `down_label`; records ups (label -1 sends).
struct Lock {
  // Declared before `gate`, so it is already set when the gate's handler, which reads it, comes
  // into being.
  int64_t down_label;
  kern::test::Scripted_gate gate;
  // The handler captures `this`, so a Lock has to stay at one address for as long as its gate
  // lives.
  explicit Lock(int64_t down)
      : down_label(down), gate([this](const kern::test::Scripted_gate::Msg &m, kern::Utcb *) {
          return kern::test::Scripted_gate::Answer{false, kern::Msg_tag(m.label == -20 ? down_label : 0)};
        }) {}
  // Labels in the order the messages were recorded, so a test can compare the whole sequence of
  // downs and ups.
  std::vector<int64_t> labels() {
    std::vector<int64_t> l;
    for (auto &m : gate.msgs()) l.push_back(m.label);
    return l;
  }
};

TEST(SysSmc, ResultsOfTheCall) {
  struct Case {
    const char *what;
    kern::test::Fake_monitor::Answer answer;
    bool with_smc;
    int result;
    uint32_t out;
  } cases[] = {
      {"success: first word as u32", {0, 4, {0x123456789, 2, 3, 4}}, true, 0, 0x23456789},
      {"three words", {0, 3, {1, 2, 3}}, true, -19, 0xEEEE},
      {"nonzero label", {-5, 4, {1, 2, 3, 4}}, true, -19, 0xEEEE},
      {"no arm_smc", {}, false, -17, 0xEEEE},
  };
  for (const Case &c : cases) {
    Lock lock(0);
    kern::test::set_name("global_lock", lock.gate.gate());
    auto mon = c.with_smc ? std::make_unique<kern::test::Fake_monitor>() : nullptr;
    if (mon) mon->answer(HVN_SIP_TEE_QUERY, c.answer);
    // A marker value: the failing cases expect it back, which shows that the output is written
    // only on success.
    uint32_t out = 0xEEEE;
    EXPECT_EQ(wy_sys_smc_call(HVN_SIP_TEE_QUERY, 0xFFFFFFFF, 2, 3, &out), c.result) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
    if (mon) {
      auto calls = mon->calls();
      ASSERT_EQ(calls.size(), 1u) << c.what;
      EXPECT_EQ(calls[0].label, -24);
      EXPECT_EQ(calls[0].words, 8u);
      // Sign extension would give 0xFFFFFFFFFFFFFFFF here.
      EXPECT_EQ(calls[0].w[1], 0xFFFFFFFFu) << "zero-extended";
      EXPECT_EQ(calls[0].w[4], 0u);
    }
    // Taken once and given back once, whatever the call did.
    ASSERT_TRUE(lock.gate.wait_msgs(2)) << c.what;
    EXPECT_EQ(lock.labels(), (std::vector<int64_t>{-20, -1})) << c.what;
  }
}

// When the down fails, the call returns -19 without reaching the monitor and without an up, since
// raising a lock that was never taken would add a token.
TEST(SysSmc, FailedDownIsNeitherCalledNorRaised) {
  Lock lock(-2);  // the down is refused
  kern::test::set_name("global_lock", lock.gate.gate());
  kern::test::Fake_monitor mon;
  uint32_t out = 7;
  EXPECT_EQ(wy_sys_smc_call(T_GET_RPMB_VIR_FLAG, 0, 0, 0, &out), -19);
  EXPECT_EQ(out, 7u);
  EXPECT_EQ(mon.calls().size(), 0u);
  // A marker after the call: the lock saw the down and the marker only.
  kern::ipc_send(lock.gate.gate(), kern::Msg_tag(99), kern::Timeout_never);
  ASSERT_TRUE(lock.gate.wait_msgs(2));
  // The marker is sent after the call has returned, so a stray up would be recorded ahead of it
  // and the list would read -20, -1, 99.
  EXPECT_EQ(lock.labels(), (std::vector<int64_t>{-20, 99}));
}

// A missing lock is logged but does not stop the call. The second half repeats it with a real
// semaphore holding one token.
TEST(SysSmc, WithoutGlobalLockTheCallIsStillMade) {
  kern::test::Fake_monitor mon;
  mon.answer(T_GET_RPMB_VIR_FLAG, {0, 4, {1, 0, 0, 0}});
  uint32_t out = 0;
  std::string printed = kern::test::capture_stdout([&] {
    EXPECT_EQ(wy_sys_smc_call(T_GET_RPMB_VIR_FLAG, 0, 0, 0, &out), 0);
  });
  EXPECT_EQ(out, 1u);
  EXPECT_NE(printed.find("failed to query 'global_lock'."), std::string::npos) << printed;
  EXPECT_EQ(mon.calls().size(), 1u);

  // A real semaphore: the token is back after the call.
  kern::Cap_idx sem = kern::cap_alloc();
  ASSERT_EQ(kern::create_semaphore(sem, 1), 0);
  kern::test::set_name("global_lock", sem);
  // A null output pointer is accepted, and the call still succeeds.
  EXPECT_EQ(wy_sys_smc_call(T_GET_RPMB_VIR_FLAG, 0, 0, 0, nullptr), 0);
  // With a zero timeout the first down succeeds only if the token was given back. The second must
  // fail, which shows that it was given back once and not twice.
  EXPECT_EQ(kern::sem_down(sem, kern::Timeout_zero), 0);
  EXPECT_NE(kern::sem_down(sem, kern::Timeout_zero), 0);
}

}  // namespace
