// do_smc_call: the call form and its failures.
#include "smc_call.h"

#include <gtest/gtest.h>

#include "fake_monitor.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "test_support.h"
#include "kern/kip.h"

namespace {

TEST(SmcCall, SendsTheCallFormAndReturnsWordsZeroToTwo) {
  kern::test::Fake_monitor mon;
  // Word 3 (the 9) has no output to land in. 0x80000000 has bit 31 set, so a sign extension on the
  // way to the 64-bit output would show as 0xFFFFFFFF80000000.
  mon.answer(T_GET_NQ_MEMORY, {0, 5, {7, 0x80000000, 0x3000, 9}});
  uint64_t a = 11, b = 22, c = 33;
  ASSERT_EQ(do_smc_call(T_GET_NQ_MEMORY, &a, &b, &c), 0);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 0x80000000u);
  EXPECT_EQ(c, 0x3000u);

  auto calls = mon.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].label, SMC_CALL_LABEL);
  ASSERT_EQ(calls[0].words, 8u);
  // The function id, the three inputs, then four zero words: the call is eight words long even
  // when only four carry something.
  const uint64_t sent[8] = {T_GET_NQ_MEMORY, 11, 22, 33, 0, 0, 0, 0};
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(calls[0].w[i], sent[i]) << i;

  // Null pointers send 0 and receive nothing.
  ASSERT_EQ(do_smc_call(T_NOTIFY_REE, nullptr, nullptr, nullptr), 0);
  // Index 1 is the second call; the list is fetched again because the copy above was taken before
  // it.
  EXPECT_EQ(mon.calls()[1].w[1], 0u);
}

TEST(SmcCall, FailedCallsReturnMinusTwoAndLeaveTheOutputs) {
  kern::kip_set_log_threshold(2);
  // A gate whose maker destroyed it: every holder's call fails in the IPC
  // (code 1, -2001).
  kern::Cap_idx destroyed = kern::cap_alloc();
  ASSERT_EQ(kern::create_gate(destroyed), 0);
  kern::Cap_idx held = kern::cap_alloc();
  // The second capability must be taken before the free below, so that a holder is left once the
  // maker's is gone.
  kern::cap_copy(held, destroyed);
  kern::cap_free(destroyed);
  // Each row breaks one thing: "label" has four words, so only its -22 can fail it, while the
  // word-count rows keep label 0. The log line carries the specific code; the caller sees -2 for
  // every row.
  struct Case {
    const char *what;
    kern::test::Fake_monitor::Answer answer;
    const char *line;
    bool ipc_error = false;  // "arm_smc" names the destroyed gate
  } cases[] = {
      {"label", {-22, 4, {1, 2, 3, 4}}, "Failed! smc->call return =-22\n"},
      {"three words", {0, 3, {1, 2, 3, 4}}, "Failed! smc->call return =-1001\n"},
      {"no words", {0, 0, {}}, "Failed! smc->call return =-1001\n"},
      {"IPC error", {}, "Failed! smc->call return =-2001\n", true},
  };
  kern::test::Fake_monitor mon;
  for (const Case &c : cases) {
    mon.answer(T_GET_NOTIFY_IRQ, c.answer);
    kern::test::set_name("arm_smc", c.ipc_error ? held : mon.gate());
    // These differ from the 1, 2, 3 in the answers, so an output written before the failure was
    // noticed would show.
    uint64_t a = 5, b = 6, d = 7;
    int r = 0;
    std::string out = kern::test::capture_stdout([&] { r = do_smc_call(T_GET_NOTIFY_IRQ, &a, &b, &d); });
    EXPECT_EQ(r, -2) << c.what;
    EXPECT_EQ(a, 5u) << c.what;
    EXPECT_EQ(b, 6u) << c.what;
    EXPECT_EQ(d, 7u) << c.what;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
    EXPECT_NE(out.find("<err>"), std::string::npos) << c.what;
  }
  // Three of the four rows name the monitor's gate.
  EXPECT_EQ(mon.count(T_GET_NOTIFY_IRQ), 3u) << "the destroyed gate reached no monitor";
  kern::test::set_name("arm_smc", mon.gate());
}

TEST(SmcCall, MissingOrEmptyArmSmcReturnsMinusOne) {
  kern::kip_set_log_threshold(2);
  int r = 0;
  // No Fake_monitor is made in this test, and nothing here has set the name yet.
  std::string out = kern::test::capture_stdout([&] { r = do_smc_call(T_YIELD_TO_REE, nullptr, nullptr, nullptr); });
  EXPECT_EQ(r, -1);
  EXPECT_NE(out.find("Failed! query 'arm_smc' capability.\n"), std::string::npos) << out;

  kern::test::set_name("arm_smc", kern::Cap_invalid);  // the name with nothing behind it
  EXPECT_EQ(do_smc_call(T_YIELD_TO_REE, nullptr, nullptr, nullptr), -1);
}

}  // namespace
