// The log library: thresholds, the 447-character rule, the kernel's
// encipher path against the plain path, the error-code form.
#include "wy_log.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/registry.h"
#include "test_support.h"

namespace {

using kern::test::capture_stdout;

// Checks the log functions by capturing standard output after setting the two inputs that steer
// them: the configuration word of the kernel info page, written here, and the process's own
// encryption flag. Both outlive a test, so the fixture resets them after each one. Where a line
// goes through the kernel, the tests either decipher the output and compare it with the text, or
// put a counting server in place of the kernel to see the request itself.
void set_config(unsigned threshold, bool kernel_offers_encryption) {
  kern::kip_set_config((uint64_t{threshold} << kern::Kip_cfg::Log_shift) |
                       (kernel_offers_encryption ? kern::Kip_cfg::Log_encrypt : 0));
}

class Log : public ::testing::Test {
 protected:
  void TearDown() override {
    __kestron_encrypted_flags = 0;
    set_config(2, false);
  }
};

// A line passes when its level is at least the threshold: at 5, level 4 is dropped and 5 is
// printed. A level needs no name in the header, as 0, 6 and 7 show.
TEST_F(Log, LevelAgainstThreshold) {
  struct Case {
    unsigned threshold, level;
    bool printed;
  } cases[] = {
      {0, 0, true}, {0, 2, true}, {0, 5, true},  {0, 7, true},
      {5, 2, false}, {5, 3, false}, {5, 4, false}, {5, 5, true}, {5, 6, true},
      {6, 5, false}, {7, 5, false}, {6, 6, true},  {7, 7, true},
  };
  for (const Case &c : cases) {
    set_config(c.threshold, false);
    std::string out = capture_stdout([&] { wy_pf_log_msg(c.level, "line %u\n", c.level); });
    EXPECT_EQ(out, c.printed ? "line " + std::to_string(c.level) + "\n" : "")
        << "threshold " << c.threshold << " level " << c.level;
  }
}

TEST_F(Log, ThresholdChangeTakesEffectAtTheNextCall) {
  set_config(2, false);
  EXPECT_EQ(capture_stdout([] { wy_pf_log_msg(WY_LOG_INFO, "a"); }), "a");
  set_config(4, false);
  EXPECT_EQ(capture_stdout([] { wy_pf_log_msg(WY_LOG_INFO, "a"); }), "");
}

// The newline rule looks at the length the text would have had, not the length kept. Texts of 447
// and 448 characters both leave 447 in the buffer, but only the first has its last character
// replaced.
TEST_F(Log, LongLinesAreCutAt447Characters) {
  set_config(0, false);
  std::string a446(446, 'a');
  struct Case {
    std::string text, printed;
  } cases[] = {
      {a446 + "b", a446 + "\n"},                   // 447, last not a newline: replaced
      {a446 + "\n", a446 + "\n"},                  // 447 ending in a newline: unchanged
      {a446, a446},                                // 446: as it is
      {a446 + "bc", a446 + "b"},                   // 448: cut, nothing added
      {std::string(600, 'x'), std::string(447, 'x')},
  };
  for (const Case &c : cases) {
    std::string out = capture_stdout([&] { wy_pf_log_msg(WY_LOG_ERROR, "%s", c.text.c_str()); });
    EXPECT_EQ(out, c.printed) << "length " << c.text.size();
  }
}

// The finished line is written out as bytes, so percent signs that came in through an argument
// stay as they are.
TEST_F(Log, TextIsNeverFormattedTwice) {
  set_config(0, false);
  EXPECT_EQ(capture_stdout([] { wy_pf_log_msg(WY_LOG_INFO, "%s", "100%s %d\n"); }), "100%s %d\n");
}

TEST_F(Log, KernelPathOnlyWhenOfferedAndAsked) {
  // Hand the kernel a log key, so that its output differs from the line.
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(7 * i + 1);
  kern::Utcb *u = kern::utcb();
  // The request carries its operation, the key's address and the key's length, and the tag
  // announces the same three words.
  u->mr[0] = kern::Task_op::Log_key;
  u->mr[1] = reinterpret_cast<uint64_t>(key);
  u->mr[2] = 32;
  kern::ipc_call(kern::own_task(), kern::Msg_tag(kern::Proto::Task, 3));

  const std::string line = "secret line 42\n";
  struct Case {
    bool offered, asked, kernel;
  } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const Case &c : cases) {
    set_config(0, c.offered);
    __kestron_encrypted_flags = c.asked ? 1 : 0;
    std::string out = capture_stdout([&] { wy_pf_log_msg(WY_LOG_INFO, "%s", line.c_str()); });
    if (c.kernel) {
      EXPECT_NE(out, line);
      EXPECT_EQ(kern::log_decipher(out), line);
    } else {
      EXPECT_EQ(out, line);
    }
  }

  // On the kernel path the 447-character rule does not apply, and a line
  // the kernel turns into nothing prints nothing.
  set_config(0, true);
  __kestron_encrypted_flags = 1;
  std::string a447(446, 'a');
  a447 += 'b';
  std::string out = capture_stdout([&] { wy_pf_log_msg(WY_LOG_INFO, "%s", a447.c_str()); });
  EXPECT_EQ(kern::log_decipher(out), a447);
  EXPECT_EQ(capture_stdout([] { wy_pf_log_msg(WY_LOG_INFO, "%s", ""); }), "");
}

// A kernel that answers the log-encryption call without writing anything:
// the own task capability, for the length of the call, names a server that
// counts the requests and answers label 0.
class Silent_kernel : public kern::Server_object {
 public:
  kern::Msg_tag dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &) override {
    // Counts only the five-word encryption request, so any other call to the task capability
    // during the swap leaves the count alone.
    if (tag.label == kern::Proto::Task && tag.words == 5 &&
        kern::utcb()->mr[0] == kern::Task_op::Log_encrypt)
      ++encrypt_calls;
    return kern::Msg_tag(0);
  }
  std::atomic<int> encrypt_calls{0};
};

TEST_F(Log, KernelThatWritesNothingPrintsNothing) {
  set_config(0, true);
  __kestron_encrypted_flags = 1;
  Silent_kernel kernel;
  kern::test::Serving serving(&kernel);
  // The own-task slot is overwritten below, so the real capability is parked in a spare slot first
  // and copied back before the spare is dropped. The output is empty because the library clears
  // its output buffer before the call and this server leaves it so.
  kern::Cap_idx task = kern::cap_alloc();
  ASSERT_TRUE(kern::cap_copy(task, kern::own_task()));
  ASSERT_TRUE(kern::cap_copy(kern::own_task(), serving.gate()));
  std::string out =
      capture_stdout([] { wy_pf_log_msg(WY_LOG_ERROR, "a line of %d characters\n", 24); });
  ASSERT_TRUE(kern::cap_copy(kern::own_task(), task));
  kern::cap_drop(task);
  EXPECT_EQ(kernel.encrypt_calls.load(), 1) << "the line went to the kernel";
  EXPECT_EQ(out, "");
}

TEST_F(Log, ErrorCodeForm) {
  // The error-code form logs at level 5, so threshold 5 lets it through and 6 drops it. It adds
  // its own newline.
  set_config(5, false);
  EXPECT_EQ(capture_stdout([] { wy_pf_emsg(0x1F, "bad %s", "thing"); }), "<ecode>[#1f]bad thing\n");
  set_config(6, false);
  EXPECT_EQ(capture_stdout([] { wy_pf_emsg(0x1F, "bad"); }), "");
}

TEST_F(Log, ErrorPrefixConvention) {
  set_config(0, false);
  std::string out = capture_stdout([] { WY_LOG_ERR("failed to get cap: %s\n\n", "tee_server"); });
  // A match at position 0 means that the directory part of the path is gone. The function name is
  // operator() because the macro runs inside a lambda.
  EXPECT_EQ(out.rfind("[wy_log_test.cc:", 0), 0u) << out;
  EXPECT_NE(out.find("/operator()]<err>failed to get cap: tee_server\n\n"), std::string::npos) << out;
}

}  // namespace
