// reetime_system_time and reetime_uptime against a scripted
// "wygate_reetime" (the test library's scripted gate) that records the
// operation and answers as told.
#include <gtest/gtest.h>

#include "scripted_gate.h"
#include "wy_gate.h"

namespace {

using kern::test::Scripted_gate;

using Time_fn = int (*)(uint64_t *, uint64_t *);

// Runs both clock functions through the same steps: missing service, good answer, null outputs,
// error reply and short reply. Each outcome has its own return code, and the outputs must change
// only on success.
TEST(Reetime, BothClocksAndTheirFailures) {
  uint64_t s = 0, ms = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(reetime_system_time(&s, &ms), -2) << "no service";
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Could not get 'wygate_reetime' capability!"), std::string::npos) << out;

  Scripted_gate svc("wygate_reetime");
  struct Case {
    Time_fn fn;
    uint64_t op;
  } clocks[] = {{reetime_system_time, 1}, {reetime_uptime, 0}};
  for (const Case &c : clocks) {
    // The two answer words are the seconds and milliseconds outputs, in that order.
    svc.answer({0, {12, 345}});
    EXPECT_EQ(c.fn(&s, &ms), 0);
    EXPECT_EQ(s, 12u);
    EXPECT_EQ(ms, 345u);
    ASSERT_FALSE(svc.msgs().empty());
    EXPECT_EQ(svc.msgs().back().label, 70);
    EXPECT_EQ(svc.msgs().back().words.at(0), c.op);

    testing::internal::CaptureStdout();
    EXPECT_EQ(c.fn(nullptr, &ms), -1);
    EXPECT_EQ(c.fn(&s, nullptr), -1);
    svc.answer({-22, {1, 2}});
    EXPECT_EQ(c.fn(&s, &ms), -3);
    // One word cannot fill both outputs, so the call fails like an error reply.
    svc.answer({0, {1}});  // too short
    EXPECT_EQ(c.fn(&s, &ms), -3);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed! Invalid parameters."), std::string::npos) << out;
    EXPECT_EQ(s, 12u) << "a failed call leaves the outputs alone";
  }
  // The variable holds the last round's capture, so only the log of reetime_uptime is checked
  // here.
  EXPECT_NE(out.find("Failed! Get reet uptime, return -1001"), std::string::npos) << out;
}

}  // namespace
