// libwYgp_ex in this process: the coloured line byte for byte, its cut and
// its percent signs, the end of a process on a null format, and the RPMB
// calls against a scripted "sst_rpmb" that records what reaches it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kern/kip.h"
#include "scripted_gate.h"
#include "sst_client_protocol.h"
#include "tee_gp_ex.h"
#include "test_support.h"
#include "wy_log.h"

using kern::test::Scripted_gate;

namespace {

// Checks the log calls and the RPMB calls from inside one process. The log cases compare captured
// standard output with a line built from the prefix and reset strings here, and the null-format
// cases run in a child process that has to die. For RPMB a scripted gate plays the server:
// answer() sets its reply, the test calls the client function, and calls() decodes the recorded
// requests, so that both the returned code and what was sent can be checked.
const std::string Prefix = "\x1b[1;31m [TEE] ";
const std::string Reset = {0x1B, 0x5B, 0x30, 0x6D};

void vlog(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  TEE_LogvPrintf(format, ap);
  va_end(ap);
}

// The prefix takes 14 of the 511 characters that fit, so both overlong texts leave 497 characters
// of text on the line and no reset.
TEST(GpLog, TheColouredLine) {
  struct Case {
    const char *what;
    void (*log)(const std::string &);
    std::string text, line;
  } cases[] = {
      {"a text", [](const std::string &t) { TEE_LogPrintf("%s", t.c_str()); }, "hello", Prefix + "hello" + Reset},
      {"through a list", [](const std::string &t) { vlog("%s!", t.c_str()); }, "hi", Prefix + "hi!" + Reset},
      {"a percent sign stays", [](const std::string &t) { TEE_LogPrintf("%s", t.c_str()); }, "100% %d %s",
       Prefix + "100% %d %s" + Reset},
      {"a format's own percent", [](const std::string &) { TEE_LogPrintf("%d%%", 50); }, "", Prefix + "50%" + Reset},
      // 600 characters: the line is cut at 511 and loses its colour reset.
      {"600 characters", [](const std::string &t) { TEE_LogPrintf("%s", t.c_str()); }, std::string(600, 'z'),
       (Prefix + std::string(600, 'z')).substr(0, 511)},
      {"511 of text", [](const std::string &t) { TEE_LogPrintf("%s", t.c_str()); }, std::string(511, 'q'),
       (Prefix + std::string(511, 'q')).substr(0, 511)},
  };
  kern::kip_set_log_threshold(7);  // no level applies to these lines
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = kern::test::capture_stdout([&] { c.log(c.text); });
    EXPECT_EQ(out, c.line);
  }
}

// The threadsafe style runs the test binary again for each death check, and the pattern is matched
// against the child's standard error. The pointer is volatile so that the compiler cannot treat
// the argument as a known null.
TEST(GpLogDeathTest, ANullFormatEndsTheProcessAsACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char *volatile none = nullptr;
  EXPECT_DEATH(TEE_LogPrintf(none), "TEE_Panic\\(0xffff0006\\)");
  EXPECT_DEATH(vlog(none), "TEE_Panic\\(0xffff0006\\)");
}

// ---------------------------------------------------------------------------
// RPMB
// ---------------------------------------------------------------------------

// "sst_rpmb": the block size, and every other request answered `label`.
class GpRpmb : public ::testing::Test {
 protected:
  void SetUp() override {
    kern::kip_set_log_threshold(WY_LOG_DEBUG);
    answer(0);
  }
  // The label is captured by value because the script is used after this function has returned.
  // The block-size request succeeds whatever the label, so an error label affects only the other
  // requests.
  void answer(int64_t label) {
    sst_.script([label](const Scripted_gate::Msg &m, kern::Utcb *u) {
      if (!m.words.empty() && uint32_t(m.words[0]) == SST_RPMB_GET_BLOCK_SIZE) {
        u->mr[0] = 256;
        return Scripted_gate::Answer{false, kern::Msg_tag(0, 1)};
      }
      return Scripted_gate::Answer{false, kern::Msg_tag(label)};
    });
  }
  struct Call {
    uint32_t op, start;
    uint64_t len;
  };
  // The block reads and writes that reached the server.
  std::vector<Call> calls() {
    // The first word packs the operation in its low half and the start block in its high half; the
    // third is the length. Block-size requests are filtered out, so the tests count transfers
    // alone.
    std::vector<Call> v;
    for (const auto &m : sst_.msgs()) {
      uint32_t op = uint32_t(m.words[0]);
      if (op == SST_RPMB_READ_BLOCKS || op == SST_RPMB_WRITE_BLOCKS)
        v.push_back({op, uint32_t(m.words[0] >> 32), m.words.size() > 2 ? m.words[2] : 0});
    }
    return v;
  }
  Scripted_gate sst_{"sst_rpmb"};
  // One byte more than the 16 KiB limit, so that the oversized requests still name real memory.
  uint8_t buf_[0x4001] = {};
};

TEST_F(GpRpmb, ReadsFromBlockOneAndTheirRefusals) {
  struct Case {
    const char *what;
    bool null_buf;
    uint32_t size;
    int64_t server;
    uint32_t result;
    int calls;
  } cases[] = {{"16 KiB", false, 0x4000, 0, 0, 1},
               {"one byte more", false, 0x4001, 0, 0xFFFF0006, 0},
               {"nothing: passed on", false, 0, 0, 0, 1},
               {"no buffer", true, 16, 0, 0xFFFF0006, 0},
               {"a failed storage call", false, 256, -5, 0xFFFF0000, 1},
               {"a TEE code from the server", false, 256, 0xFFFF300F, 0xFFFF0000, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    answer(c.server);
    size_t before = calls().size();
    // The starting value is none of the expected codes, so a call that left the result unwritten
    // would fail the check.
    uint32_t result = 0xA5A5A5A5;
    EXPECT_EQ(TEE_RpmbReadData(nullptr, c.null_buf ? nullptr : buf_, c.size, &result), c.result);
    EXPECT_EQ(result, c.result) << "both results";
    auto v = calls();
    ASSERT_EQ(v.size() - before, size_t(c.calls));
    if (c.calls) {
      EXPECT_EQ(v.back().op, uint32_t(SST_RPMB_READ_BLOCKS));
      EXPECT_EQ(v.back().start, 1u) << "block 1 of the TA's region";
      EXPECT_EQ(v.back().len, c.size);
    }
  }
  answer(0);
  EXPECT_EQ(TEE_RpmbReadData(nullptr, buf_, 16, nullptr), 0u) << "no result pointer";
}

TEST_F(GpRpmb, WritesFromBlockOneAndTheirRefusals) {
  TEE_RpmbSession s = reinterpret_cast<TEE_RpmbSession>(0x5E55);
  EXPECT_EQ(TEE_RpmbOpenSession(&s), 0u);
  uint32_t result = 9;
  EXPECT_EQ(TEE_RpmbWriteData(s, buf_, 0x4000, &result), 0u);
  EXPECT_EQ(result, 0u);
  auto v = calls();
  // 16 KiB is 64 blocks of 256 bytes; eight per request gives starts 1, 9, 17 up to 57, and the
  // last request ends with block 64.
  ASSERT_EQ(v.size(), 8u) << "eight chunks of eight blocks";
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].op, uint32_t(SST_RPMB_WRITE_BLOCKS));
    EXPECT_EQ(v[i].start, 1 + 8 * uint32_t(i));
  }
  EXPECT_EQ(TEE_RpmbWriteData(s, buf_, 0x4001, &result), 0xFFFF0006u);
  EXPECT_EQ(result, 0xFFFF0006u);
  EXPECT_EQ(TEE_RpmbWriteData(s, nullptr, 16, &result), 0xFFFF0006u);
  EXPECT_EQ(calls().size(), 8u) << "no storage call for either";
  answer(-22);
  EXPECT_EQ(TEE_RpmbWriteData(s, buf_, 256, &result), 0xFFFF0000u);
  EXPECT_EQ(result, 0xFFFF0000u);
  EXPECT_EQ(TEE_RpmbCloseSession(s), 0u);
}

}  // namespace
