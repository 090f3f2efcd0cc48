// The secure channel and the card library across processes, in the whole
// TEE as the main job boots it: the test TA test_se opens SCP_X with the
// build's host key set on the basic channel and on logical channels 1-3,
// at levels 1 and 3, and sends wrapped commands that the card model (in
// this process, behind wYese, T=1 and SPI) verifies and deciphers itself;
// a card that trusts another host key refuses the first wrapped command;
// once the secure channel is closed the commands go plainly; the card
// library's commands reach the card manager. Time runs 10 times faster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kern/kip.h"
#include "tee_client_api.h"
#include "tee_system.h"
#include "test_se_cmds.h"
#include "wy_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace C = Test_se_cmd;

// A session to test_se and its commands' parameters.
class Test_se {
 public:
  explicit Test_se(TEEC_Context *ctx) {
    TEEC_UUID uuid;
    memcpy(&uuid, &Test_se_uuid, sizeof(uuid));
    TEEC_Operation op{};
    uint32_t origin;
    opened_ = TEEC_OpenSession(ctx, &s_, &uuid, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin);
  }
  ~Test_se() {
    if (opened_ == TEEC_SUCCESS) TEEC_CloseSession(&s_);
  }
  TEEC_Result opened() const { return opened_; }

  struct Param {
    uint32_t type = TEEC_NONE;
    uint32_t a = 0, b = 0;
    Bytes mem;
  };
  static Param value(uint32_t a, uint32_t b = 0, uint32_t type = TEEC_VALUE_INPUT) { return {type, a, b, {}}; }
  static Param handle(uint64_t h) { return value(uint32_t(h), uint32_t(h >> 32)); }
  static Param in(const Bytes &b) { return {TEEC_MEMREF_TEMP_INPUT, 0, 0, b}; }
  static Param out(size_t n = 300) { return {TEEC_MEMREF_TEMP_OUTPUT, 0, 0, Bytes(n)}; }

  // The command's result; outputs written back into `p`.
  TEEC_Result invoke(uint32_t cmd, std::vector<Param> p) {
    p.resize(4);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(p[0].type, p[1].type, p[2].type, p[3].type);
    for (int i = 0; i < 4; ++i) {
      if (p[i].type == TEEC_MEMREF_TEMP_INPUT || p[i].type == TEEC_MEMREF_TEMP_OUTPUT)
        op.params[i].tmpref = {p[i].mem.data(), p[i].mem.size()};
      else
        op.params[i].value = {p[i].a, p[i].b};
    }
    uint32_t origin;
    TEEC_Result r = TEEC_InvokeCommand(&s_, cmd, &op, &origin);
    for (int i = 0; i < 4; ++i) {
      if (p[i].type == TEEC_MEMREF_TEMP_OUTPUT) p[i].mem.resize(r == TEEC_SUCCESS ? op.params[i].tmpref.size : 0);
      else if (p[i].type != TEEC_MEMREF_TEMP_INPUT) p[i] = {p[i].type, op.params[i].value.a, op.params[i].value.b, {}};
    }
    last_ = p;
    return r;
  }
  const std::vector<Param> &last() const { return last_; }
  uint64_t handle_out(size_t i) const { return uint64_t(last_[i].a) | uint64_t(last_[i].b) << 32; }

  // Service, reader, session; then channels on the secure applet.
  bool open_session() {
    if (invoke(C::Service_open, {value(0, 0, TEEC_VALUE_OUTPUT)}) != 0) return false;
    service_ = handle_out(0);
    if (invoke(C::Get_readers, {handle(service_), value(1, 0, TEEC_VALUE_INOUT), value(0, 0, TEEC_VALUE_OUTPUT)}) !=
        0)
      return false;
    uint64_t reader = handle_out(2);
    if (invoke(C::Open_session, {handle(reader), value(0, 0, TEEC_VALUE_OUTPUT)}) != 0) return false;
    session_ = handle_out(1);
    return true;
  }
  // A channel with `aid` selected on it (none: the card manager's).
  uint64_t channel(bool logical,
                   const Bytes &aid = Bytes(Test_se_secure_aid, Test_se_secure_aid + sizeof(Test_se_secure_aid))) {
    Param a = aid.empty() ? Param{} : in(aid);
    if (invoke(C::Open_channel, {handle(session_), value(logical), a, value(0, 0, TEEC_VALUE_OUTPUT)}) != 0) return 0;
    return handle_out(3);
  }
  // A transmit through the TEE SE API: {result, response}.
  std::pair<TEEC_Result, Bytes> transmit(uint64_t ch, const Bytes &cmd) {
    TEEC_Result r = invoke(C::Secure_transmit, {handle(ch), in(cmd), out()});
    return {r, last_[2].mem};
  }

 private:
  TEEC_Session s_{};
  TEEC_Result opened_;
  uint64_t service_ = 0, session_ = 0;
  std::vector<Param> last_;
};

// 80 INS 00 00 Lc data.
Bytes command(uint8_t ins, const Bytes &data) {
  Bytes c(5 + data.size(), 0x00);
  c[0] = 0x80;
  c[1] = ins;
  c[4] = uint8_t(data.size());
  std::copy(data.begin(), data.end(), c.begin() + 5);
  return c;
}
Bytes ok(Bytes d) {
  d.push_back(0x90);
  d.push_back(0x00);
  return d;
}

class SecureChannelTee : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kern::set_time_scale(0.1);
    kern::kip_set_log_threshold(WY_LOG_WARN);
  }
  void SetUp() override {
    ASSERT_TRUE(tee_.started()) << tee_.error();
    ASSERT_EQ(TEEC_InitializeContext(tee_.device().c_str(), &ctx_), TEEC_SUCCESS);
    ta_ = std::make_unique<Test_se>(&ctx_);
    ASSERT_EQ(ta_->opened(), TEEC_SUCCESS);
    ASSERT_TRUE(ta_->open_session());
  }
  void TearDown() override {
    ta_.reset();
    TEEC_FinalizeContext(&ctx_);
  }
  hw::Ese_card &card() { return *tee_.world().ese(); }
  // The commands the card received on channel `ch`.
  std::vector<Bytes> received(unsigned ch) {
    std::vector<Bytes> r;
    for (const auto &a : card().apdu_log())
      if (a.channel == ch) r.push_back(a.command);
    return r;
  }

  teetest::Tee_system tee_;
  TEEC_Context ctx_{};
  std::unique_ptr<Test_se> ta_;
};

TEST_F(SecureChannelTee, WrappedCommandsTheCardVerifiesAndDeciphers) {
  // The basic channel and logical channels 1-3, alternately at levels 3
  // and 1.
  std::vector<uint64_t> channels = {ta_->channel(false), ta_->channel(true), ta_->channel(true), ta_->channel(true)};
  const Bytes data = {'h', 'e', 'l', 'l', 'o', ' ', 's', 'e', 'c', 'u', 'r', 'e', ' ', 'e', 'S', 'E', '!'};
  for (unsigned n = 0; n < channels.size(); ++n) {
    ASSERT_NE(channels[n], 0u) << n;
    uint32_t level = n % 2 ? 0x01 : 0x03;
    ASSERT_EQ(ta_->invoke(C::Secure_open, {Test_se::handle(channels[n]), Test_se::value(1, level)}), 0u) << n;
    ASSERT_EQ(ta_->invoke(C::Secure_level, {Test_se::handle(channels[n]), Test_se::value(0, 0, TEEC_VALUE_OUTPUT)}),
              0u);
    EXPECT_EQ(ta_->last()[1].a, level);
    EXPECT_TRUE(card().secure_session_open(n)) << n;
  }
  for (int round = 0; round < 2; ++round) {
    for (unsigned n = 0; n < channels.size(); ++n) {
      bool l3 = n % 2 == 0;
      // Level 3 asks for the deciphered echo; level 1 for the echo.
      auto [r, rsp] = ta_->transmit(channels[n], command(l3 ? 0x22 : 0x20, data));
      EXPECT_EQ(r, 0u) << n;
      EXPECT_EQ(rsp, ok(data)) << "channel " << n << ", round " << round;
      Bytes seen = received(n).back();
      EXPECT_EQ(seen[0], 0x84 | n) << "the secure messaging bit, the channel number";
      if (l3) {
        EXPECT_EQ(seen[4], 32 + 8) << "17 bytes padded to 32, and the MAC";
        EXPECT_EQ(std::search(seen.begin(), seen.end(), data.begin(), data.begin() + 8), seen.end())
            << "the data went enciphered";
      } else {
        EXPECT_EQ(seen[4], 17 + 8);
        EXPECT_EQ(Bytes(seen.begin() + 5, seen.begin() + 22), data);
      }
    }
  }
  // The data-encryption key is not derived: encrypting data is refused.
  Bytes block(16, 0x11);
  EXPECT_EQ(ta_->invoke(C::Encrypt_data, {Test_se::handle(channels[0]), Test_se::in(block), Test_se::out(16)}),
            TEEC_Result(-3));
  // Closed: plain from now on.
  ASSERT_EQ(ta_->invoke(C::Secure_close, {Test_se::handle(channels[1])}), 0u);
  auto [r, rsp] = ta_->transmit(channels[1], command(0x20, data));
  EXPECT_EQ(rsp, ok(data));
  EXPECT_EQ(received(1).back(), [&] {
    Bytes c = command(0x20, data);
    c[0] |= 1;
    return c;
  }()) << "sent as it is";
  // Closing a channel drops its secure channel too.
  ASSERT_EQ(ta_->invoke(C::Channel_close, {Test_se::handle(channels[2])}), 0u);
  ASSERT_EQ(ta_->invoke(C::Secure_level, {Test_se::handle(channels[2]), Test_se::value(0, 0, TEEC_VALUE_OUTPUT)}),
            0u);
  EXPECT_EQ(ta_->last()[1].a, 0u);
}

TEST_F(SecureChannelTee, ACardWithAnotherHostKeyRefusesTheFirstWrappedCommand) {
  // RFC 5903's responder point: a valid key, not the build's.
  card().set_host_key(
      {0xd1, 0x2d, 0xfb, 0x52, 0x89, 0xc8, 0xd4, 0xf8, 0x12, 0x08, 0xb7, 0x02, 0x70, 0x39, 0x8c, 0x34,
       0x22, 0x96, 0x97, 0x0a, 0x0b, 0xcc, 0xb7, 0x4c, 0x73, 0x6f, 0xc7, 0x55, 0x44, 0x94, 0xbf, 0x63},
      {0x56, 0xfb, 0xf3, 0xca, 0x36, 0x6c, 0xc2, 0x3e, 0x81, 0x57, 0x85, 0x4c, 0x13, 0xc5, 0x8d, 0x6a,
       0xac, 0x23, 0xf0, 0x46, 0xad, 0xa3, 0x0f, 0x83, 0x53, 0xe7, 0x4f, 0x33, 0x03, 0x98, 0x72, 0xab});
  uint64_t ch = ta_->channel(true);
  ASSERT_EQ(ta_->invoke(C::Secure_open, {Test_se::handle(ch), Test_se::value(1, 0x01)}), 0u);
  auto [r, rsp] = ta_->transmit(ch, command(0x20, {1, 2, 3}));
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(rsp, (Bytes{0x69, 0x82}));
  EXPECT_FALSE(card().secure_session_open(1));
}

TEST_F(SecureChannelTee, TheCardLibraryReachesTheCardManager) {
  uint64_t cm = ta_->channel(false, {});
  ASSERT_NE(cm, 0u);
  using P = Test_se;
  EXPECT_EQ(ta_->invoke(C::Card_select, {P::handle(cm), P::in({0xF0, 0x01, 0x02})}), 0x80216A82u);
  ASSERT_EQ(ta_->invoke(C::Card_get_data, {P::handle(cm), P::value(0x0066), P::out(256)}), 0u);
  EXPECT_EQ(ta_->last()[2].mem.at(0), 0x66) << "card recognition data";
  ASSERT_EQ(ta_->invoke(C::Card_get_data, {P::handle(cm), P::value(0x00C1, 1), P::out(256)}), 0u);
  EXPECT_EQ(ta_->last()[2].mem, (Bytes{0x00, 0x2A}));
  // SET STATUS and PUT DATA, seen in GET STATUS and GET DATA.
  Bytes select_aid = {0xF0, 0x57, 0x59, 0x53, 0x45, 0x4C, 0x52};
  ASSERT_EQ(ta_->invoke(C::Card_set_status, {P::handle(cm), P::value(0x40, 0x83), P::in(select_aid)}), 0u);
  card().set_status_page(1);
  ASSERT_EQ(ta_->invoke(C::Card_get_status, {P::handle(cm), P::value(0x40, 8, TEEC_VALUE_INOUT), P::out(8 * 19)}),
            0u);
  EXPECT_EQ(ta_->last()[1].b, 3u) << "three applications, a page each";
  Bytes entries = ta_->last()[2].mem;
  ASSERT_EQ(entries.size(), 3 * 19u);
  EXPECT_EQ(entries[19 + 17], 0x83) << "the second application's life cycle state";
  size_t status_commands = 0;
  for (const Bytes &c : received(0)) status_commands += c.size() > 1 && c[1] == 0xF2;
  EXPECT_EQ(status_commands, 3u);
  ASSERT_EQ(ta_->invoke(C::Card_put_data, {P::handle(cm), P::value(0x0042), P::in({7, 8, 9})}), 0u);
  ASSERT_EQ(ta_->invoke(C::Card_get_data, {P::handle(cm), P::value(0x0042), P::out(256)}), 0u);
  EXPECT_EQ(ta_->last()[2].mem, (Bytes{7, 8, 9}));
  // Selecting the secure applet on the basic channel.
  EXPECT_EQ(ta_->invoke(C::Card_select, {P::handle(cm), P::in(Bytes(Test_se_secure_aid, Test_se_secure_aid + 7))}),
            0u);
}

}  // namespace
