// send_msg_2_reeagent against a scripted "wygate_msg" (the test library's
// scripted gate).
#include <gtest/gtest.h>

#include <vector>

#include "kern/caps.h"
#include "scripted_gate.h"
#include "wy_gate.h"

using namespace kern;

namespace {

using kern::test::Scripted_gate;

// Checks how a message type and status become an opcode and a status word, and how the reply
// becomes the return value. This case needs the name to be unregistered, which it asserts first;
// the next one registers a gate and runs a table against it.
TEST(SendMsg2Reeagent, MissingServiceFailsAtOnce) {
  ASSERT_TRUE(cap_is_invalid(get_cap("wygate_msg")));
  EXPECT_EQ(send_msg_2_reeagent(1, 0), -1);
}

TEST(SendMsg2Reeagent, TypesOpcodesAndAnswers) {
  Scripted_gate svc("wygate_msg");
  struct Case {
    int type;
    uint32_t status;
    Scripted_gate::Reply answer;
    int result;
    uint64_t opcode;  // 0: nothing is sent
  } cases[] = {
      {1, 0, {0, {0}}, 0, 0x41},
      {2, 7, {0, {0}}, 0, 0x42},
      {3, 1, {0, {}}, 0, 0x45},                       // no answer word reads as 0
      {1, 0, {0, {0x1234500000007ull}}, 7, 0x41},     // the low 32 bits of word 0
      {1, 0, {-38, {0}}, -1, 0x41},
      {4, 0, {0, {0}}, -1, 0},
      {0, 0, {0, {0}}, -1, 0},
  };
  // The gate's message list grows over the loop, so an unchanged size proves that a refused type
  // sent nothing.
  size_t sent = 0;
  for (const Case &c : cases) {
    svc.answer(c.answer);
    EXPECT_EQ(send_msg_2_reeagent(c.type, c.status), c.result) << "type " << c.type;
    auto got = svc.msgs();
    if (c.opcode == 0) {
      EXPECT_EQ(got.size(), sent) << "type " << c.type << " must send nothing";
      continue;
    }
    ASSERT_EQ(got.size(), ++sent);
    // Exactly two words are expected: type 2 with status 7 gives 0x42, 7.
    EXPECT_EQ(got.back().words, (std::vector<uint64_t>{c.opcode, c.status}));
  }
}

}  // namespace
