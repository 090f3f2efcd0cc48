// The GP extensions in a TA of the whole TEE, booted as the main job boots
// it (tee_system.h): test_kta's RPMB region through TEE_RpmbWriteData and
// TEE_RpmbReadData, its coloured lines among the TEE's output, and a null
// format that ends the TA as a crash does. Time runs 10 times faster.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kern/kip.h"
#include "tee_client_api.h"
#include "tee_output.h"
#include "tee_system.h"
#include "test_kta_cmds.h"

namespace {

// Drives a test TA through the client API against a booted TEE and checks what comes back. Each
// test has its own fixture object, hence its own TEE and context; a Session opens the TA session,
// packs the parameters of a command and closes the session when it goes out of scope. The RPMB
// test writes with one command and reads back with another to find where the data landed, and the
// log test searches the collected output.
const TEEC_UUID Test_kta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
constexpr uint32_t Block = 256;

class Session {
 public:
  explicit Session(TEEC_Context *ctx) {
    TEEC_Operation op{};
    uint32_t origin = 0;
    // A constructor cannot use the fatal ASSERT form, so the outcome is kept in ok_: after a
    // failed open, invoke() returns a generic error and the destructor closes nothing.
    ok_ = TEEC_OpenSession(ctx, &s_, &Test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin) == TEEC_SUCCESS;
    EXPECT_TRUE(ok_);
  }
  ~Session() {
    if (ok_) TEEC_CloseSession(&s_);
  }
  TEEC_Result invoke(uint32_t cmd, TEEC_Operation &op, uint32_t *origin = nullptr) {
    uint32_t o = 0;
    TEEC_Result r = ok_ ? TEEC_InvokeCommand(&s_, cmd, &op, &o) : TEEC_ERROR_GENERIC;
    if (origin) *origin = o;
    return r;
  }
  // A command with a value and a memory reference: p0 value, p1 memory.
  std::pair<uint32_t, uint32_t> rpmb(uint32_t cmd, uint32_t p0_type, uint32_t a, uint32_t p1_type,
                                     std::vector<uint8_t> &data) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(p0_type, p1_type, TEEC_NONE, TEEC_NONE);
    op.params[0].value = {a, 0};
    op.params[1].tmpref = {data.data(), data.size()};
    // Only the invocation itself is checked here; the outcome of the command comes back in the two
    // halves of p0 and is left to the caller. With p1 of type TEEC_NONE the reference is ignored,
    // so an empty vector will do.
    EXPECT_EQ(invoke(cmd, op), TEEC_SUCCESS);
    return {op.params[0].value.a, op.params[0].value.b};
  }
  TEEC_Result log(const std::string &text, uint32_t how, uint32_t *origin = nullptr) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE);
    // The client API takes a non-const pointer even for input. The size leaves out the terminating
    // NUL.
    op.params[0].tmpref = {const_cast<char *>(text.data()), text.size()};
    op.params[1].value = {how, 0};
    return invoke(Test_kta_cmd::Gp_log, op, origin);
  }

 private:
  TEEC_Session s_{};
  bool ok_ = false;
};

class GpTee : public ::testing::Test {
 protected:
  // Runs before the first fixture object is built, so the first TEE already boots with the scaled
  // time.
  static void SetUpTestSuite() { kern::set_time_scale(0.1); }
  void SetUp() override {
    ASSERT_TRUE(tee_->started()) << tee_->error();
    ASSERT_EQ(TEEC_InitializeContext(tee_->device().c_str(), &ctx_), TEEC_SUCCESS);
  }
  // Sessions are locals of the test body and are closed by now, as they must be before their
  // context goes.
  void TearDown() override { TEEC_FinalizeContext(&ctx_); }
  teetest::Tee_output out_;  // before the TEE: every program's lines
  std::unique_ptr<teetest::Tee_system> tee_ = std::make_unique<teetest::Tee_system>();
  TEEC_Context ctx_{};
};

TEST_F(GpTee, RpmbDataLandsInTheTasRegionFromBlockOne) {
  Session s(&ctx_);
  std::vector<uint8_t> none;
  ASSERT_EQ(s.rpmb(Test_kta_cmd::Rpmb_key, TEEC_VALUE_OUTPUT, 0, TEEC_NONE, none).first, 0u);
  std::vector<uint8_t> zeros(2 * Block, 0), data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 11 + 3);
  // Blocks 0 and 1 are cleared first, so that a later write starting at block 0 would show.
  ASSERT_EQ(s.rpmb(Test_kta_cmd::Rpmb_write, TEEC_VALUE_INOUT, 0, TEEC_MEMREF_TEMP_INPUT, zeros).first, 0u);

  EXPECT_EQ(s.rpmb(Test_kta_cmd::Gp_rpmb_write, TEEC_VALUE_OUTPUT, 0, TEEC_MEMREF_TEMP_INPUT, data),
            (std::pair<uint32_t, uint32_t>{0, 0}));
  // The 600 bytes fill blocks 1 and 2 and 88 bytes of block 3. The 0xEE fill cannot pass for
  // stored zeros if the read delivers nothing.
  std::vector<uint8_t> back(data.size()), block0(Block, 0xEE);
  ASSERT_EQ(s.rpmb(Test_kta_cmd::Rpmb_read, TEEC_VALUE_INOUT, 1, TEEC_MEMREF_TEMP_OUTPUT, back).first, 0u);
  EXPECT_EQ(back, data) << "from block 1";
  ASSERT_EQ(s.rpmb(Test_kta_cmd::Rpmb_read, TEEC_VALUE_INOUT, 0, TEEC_MEMREF_TEMP_OUTPUT, block0).first, 0u);
  EXPECT_EQ(block0, std::vector<uint8_t>(Block, 0)) << "block 0 untouched";
  std::vector<uint8_t> read(data.size());
  EXPECT_EQ(s.rpmb(Test_kta_cmd::Gp_rpmb_read, TEEC_VALUE_OUTPUT, 0, TEEC_MEMREF_TEMP_OUTPUT, read),
            (std::pair<uint32_t, uint32_t>{0, 0}));
  EXPECT_EQ(read, data);

  std::vector<uint8_t> big(0x4001);
  EXPECT_EQ(s.rpmb(Test_kta_cmd::Gp_rpmb_write, TEEC_VALUE_OUTPUT, 0, TEEC_MEMREF_TEMP_INPUT, big),
            (std::pair<uint32_t, uint32_t>{0xFFFF0006, 0xFFFF0006}));
  big.resize(0x4000);
  EXPECT_EQ(s.rpmb(Test_kta_cmd::Gp_rpmb_read, TEEC_VALUE_OUTPUT, 0, TEEC_MEMREF_TEMP_OUTPUT, big),
            (std::pair<uint32_t, uint32_t>{0, 0}))
      << "16 KiB from block 1: inside the region";
}

TEST_F(GpTee, ColouredLinesAndANullFormat) {
  {
    Session s(&ctx_);
    EXPECT_EQ(s.log("a 100% plain %s text", Gp_log_text), TEEC_SUCCESS);
    EXPECT_EQ(s.log("through a list", Gp_log_va), TEEC_SUCCESS);
    // Other programs' lines are in the same text, so each coloured line is searched for, not
    // compared whole.
    std::string out = out_.text();
    EXPECT_NE(out.find("\x1b[1;31m [TEE] a 100% plain %s text\x1b[0m"), std::string::npos);
    EXPECT_NE(out.find("\x1b[1;31m [TEE] through a list\x1b[0m"), std::string::npos);

    uint32_t origin = 0;
    EXPECT_EQ(s.log("", Gp_log_null, &origin), TEEC_ERROR_TARGET_DEAD) << "ended as a crash";
    EXPECT_EQ(origin, TEEC_ORIGIN_TEE);
  }
  // The crashed instance ends with its last session; the next is fresh.
  Session fresh(&ctx_);
  EXPECT_EQ(fresh.log("after", Gp_log_text), TEEC_SUCCESS);
}

}  // namespace
