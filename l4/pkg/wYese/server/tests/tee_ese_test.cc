// The eSE in the whole TEE, booted as the main job boots it (wYese from the
// start-up description, the SPI controller and the card hosted by the
// normal world): a TA of the eSE flag gets its gate at launch, sends a
// 64 KiB echo through libsecelem, wYese, T=1, SPI and the card, and loses
// its gate at its end; a board without the eSE still starts the TEE, and
// the TA launches without its gate. Time runs 10 times faster.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kern/kip.h"
#include "tee_client_api.h"
#include "tee_system.h"
#include "test_se_cmds.h"
#include "test_support.h"
#include "wy_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace C = Test_se_cmd;

TEEC_UUID test_se() {
  TEEC_UUID u;
  memcpy(&u, &Test_se_uuid, sizeof(u));
  return u;
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

struct Session {
  TEEC_Session s{};
  TEEC_Result opened;
  explicit Session(TEEC_Context *ctx) {
    TEEC_Operation op{};
    TEEC_UUID uuid = test_se();
    uint32_t origin;
    opened = TEEC_OpenSession(ctx, &s, &uuid, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin);
  }
  ~Session() {
    if (opened == TEEC_SUCCESS) TEEC_CloseSession(&s);
  }
  // Atr_and_echo: {result, ATR, answer}.
  TEEC_Result atr_and_echo(const Bytes &data, Bytes *atr, Bytes *answer) {
    atr->assign(64, 0);
    answer->assign(0x10000, 0);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_OUTPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
    op.params[0].tmpref = {atr->data(), atr->size()};
    op.params[1].tmpref = {const_cast<uint8_t *>(data.data()), data.size()};
    op.params[2].tmpref = {answer->data(), answer->size()};
    uint32_t origin;
    TEEC_Result r = TEEC_InvokeCommand(&s, C::Atr_and_echo, &op, &origin);
    atr->resize(r == TEEC_SUCCESS ? op.params[0].tmpref.size : 0);
    answer->resize(r == TEEC_SUCCESS ? op.params[2].tmpref.size : 0);
    return r;
  }
};

class EseTee : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kern::set_time_scale(0.1);
    kern::kip_set_log_threshold(WY_LOG_INFO);
  }
};

TEST_F(EseTee, ATaOfTheEseFlagIsRegisteredServedAndUnregistered) {
  Bytes data(0x10000 - 7);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
  Bytes atr, answer, card_atr;
  size_t apdus = 0;
  size_t biggest = 0;
  std::string out = kern::test::capture_stdout([&] {
    teetest::Tee_system tee;
    ASSERT_TRUE(tee.started()) << tee.error();
    ASSERT_NE(tee.world().ese(), nullptr);
    card_atr = tee.world().ese()->atr();
    TEEC_Context ctx;
    ASSERT_EQ(TEEC_InitializeContext(tee.device().c_str(), &ctx), TEEC_SUCCESS);
    {
      Session s(&ctx);
      ASSERT_EQ(s.opened, TEEC_SUCCESS);
      EXPECT_EQ(s.atr_and_echo(data, &atr, &answer), TEEC_SUCCESS);
    }
    // A new instance launches once the last one's registration is undone.
    {
      Session s(&ctx);
      ASSERT_EQ(s.opened, TEEC_SUCCESS);
      Bytes a2, small;
      EXPECT_EQ(s.atr_and_echo({1, 2, 3}, &a2, &small), TEEC_SUCCESS);
      EXPECT_EQ(small, (Bytes{1, 2, 3, 0x90, 0x00}));
    }
    TEEC_FinalizeContext(&ctx);
    for (const auto &a : tee.world().ese()->apdu_log()) biggest = std::max(biggest, a.command.size());
    apdus = tee.world().ese()->apdu_log().size();
  });
  EXPECT_EQ(atr, card_atr);
  Bytes expect = data;
  expect.push_back(0x90);
  expect.push_back(0x00);
  EXPECT_EQ(answer, expect) << "byte-exact through the TA, wYese, T=1, SPI and the card";
  EXPECT_EQ(biggest, 0x10000u);
  EXPECT_GE(apdus, 6u);
  EXPECT_EQ(count(out, "\nregister_ese_cap success"), 2u) << out;
  EXPECT_GE(count(out, "unregister_ese_cap success"), 1u) << out;
}

TEST_F(EseTee, WithoutTheEseTheTeeStartsAndTheTaHasNoGate) {
  std::string err, out;
  TEEC_Result opened = 0, invoked = 0;
  testing::internal::CaptureStderr();
  out = kern::test::capture_stdout([&] {
    // A board without the eSE: nothing on chip select 0 when the TEE starts.
    teetest::Tee_system tee(teetest::build_dir() + "/etc/tee.cfg",
                            [](nw::Normal_world &w) { w.spi().attach(hw::spi::Cs_ese, nullptr); });
    ASSERT_TRUE(tee.started()) << tee.error();
    TEEC_Context ctx;
    ASSERT_EQ(TEEC_InitializeContext(tee.device().c_str(), &ctx), TEEC_SUCCESS);
    {
      Session s(&ctx);
      opened = s.opened;
      TEEC_Operation op{};
      op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
      uint32_t origin;
      if (opened == TEEC_SUCCESS) invoked = TEEC_InvokeCommand(&s.s, C::Service_open, &op, &origin);
    }
    TEEC_FinalizeContext(&ctx);
  });
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(opened, TEEC_SUCCESS) << "the launch went on without the registration";
  EXPECT_EQ(invoked, 0xFFFFFFFFu);
  EXPECT_NE(out.find("failed, arm_spi_probe return NULL!!"), std::string::npos) << out;
  EXPECT_NE(out.find("Cannot get ese server cap."), std::string::npos) << out;
  EXPECT_EQ(out.find("register_ese_cap success"), std::string::npos) << out;
  EXPECT_NE(err.find("init: wYese ended (exit value -2)"), std::string::npos) << err;
  EXPECT_NE(err.find("its gate \"ese_register\" is destroyed"), std::string::npos) << err;
}

}  // namespace
