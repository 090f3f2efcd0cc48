// What the secure channel's tests share: a device key set in key objects,
// the parameters of TEE_SESecureChannelOpen, and a card model behind the
// scripted "ese_client" with a logical channel opened on its secure applet.
#pragma once

#include <gtest/gtest.h>

#include "card_ese.h"
#include "hex.h"
#include "hw/ese_card.h"
#include "scp_x_vectors.h"
#include "se_secure_channel.h"
#include "tee_gp_objects.h"
#include "tee_se_api.h"
#include "wy_crypto_testing.h"

namespace setest {

using cptest::hex;

// Three key objects with the secret values S-ENC, S-MAC and DEK.
class Key_set {
 public:
  Key_set(const Bytes &enc, const Bytes &mac, const Bytes &dek) {
    const Bytes *v[3] = {&enc, &mac, &dek};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, 256, &o_[i]), 0u);
      TEE_Attribute a;
      TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, v[i]->data(), uint32_t(v[i]->size()));
      EXPECT_EQ(TEE_PopulateTransientObject(o_[i], &a, 1), 0u);
    }
  }
  // RFC 5903's initiator pair (scp_x_vectors.h).
  Key_set() : Key_set(hex(scpx::Host_d), hex(scpx::Host_x), hex(scpx::Host_y)) {}
  ~Key_set() {
    for (TEE_ObjectHandle o : o_) TEE_FreeTransientObject(o);
  }
  Key_set(const Key_set &) = delete;
  Key_set &operator=(const Key_set &) = delete;

  // SCP03 by its type at `level`, the key set of this object.
  __TEE_SC_Params params(uint32_t level) const {
    __TEE_SC_Params p{};
    p.scType = TEE_SC_TYPE_SCP03;
    p.scSecurityLevel = level;
    p.scDeviceKeyRef.scKeyType = TEE_SC_KEY_SET;
    p.scDeviceKeyRef.scBaseKeyHandle = o_[0];
    p.scDeviceKeyRef.scKeyMacHandle = o_[1];
    p.scDeviceKeyRef.scKeyDekHandle = o_[2];
    return p;
  }

 private:
  TEE_ObjectHandle o_[3] = {};
};

// The host challenge of scp_x_vectors.h as the provider's random bytes.
inline int fixed_challenge(void *, uint8_t *out, size_t len) {
  Bytes h = hex(scpx::Host_challenge);
  for (size_t i = 0; i < len; ++i) out[i] = h[i % h.size()];
  return 0;
}

// The card model trusting RFC 5903's initiator, answering with its
// responder pair and the fixed card challenge; a logical channel on its
// secure applet; the host challenge fixed too. So the session keys are
// those of scp_x_vectors.h.
class Card_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    card_.set_host_key(hex(scpx::Host_x), hex(scpx::Host_y));
    card_.set_secure_fixed(hex(scpx::Card_d), hex(scpx::Card_challenge));
    wy_pf_cp_set_random_source(fixed_challenge, nullptr);
    channel_ = open(true, hw::Ese_card::Secure_aid);
    ASSERT_NE(channel_, nullptr);
    ese_.clear_sent();
  }
  void TearDown() override {
    if (channel_) TEE_SEChannelClose(channel_);
    wy_pf_cp_set_random_source(nullptr, nullptr);
  }

  TEE_SEChannelHandle open(bool logical, const Bytes &aid) {
    TEE_SEAID a{const_cast<uint8_t *>(aid.data()), aid.size()};
    TEE_SEChannelHandle ch = nullptr;
    auto session = reinterpret_cast<TEE_SESessionHandle>(Card_ese::Session);
    TEE_Result r = logical ? TEE_SESessionOpenLogicalChannel(session, &a, &ch)
                           : TEE_SESessionOpenBasicChannel(session, &a, &ch);
    EXPECT_EQ(r, 0u);
    return ch;
  }
  // A transmit through the TEE SE API: {result, response}.
  std::pair<TEE_Result, Bytes> transmit(TEE_SEChannelHandle ch, const Bytes &cmd) {
    Bytes rsp(300);
    uint32_t n = uint32_t(rsp.size());
    TEE_Result r = TEE_SEChannelTransmit(ch, const_cast<uint8_t *>(cmd.data()), uint32_t(cmd.size()), rsp.data(), &n);
    rsp.resize(r == 0 ? n : 0);
    return {r, rsp};
  }
  uint64_t handle(TEE_SEChannelHandle ch) const { return uint64_t(reinterpret_cast<uintptr_t>(ch)); }

  hw::Ese_card card_;
  Card_ese ese_{[this](const Bytes &apdu) { return card_.process_apdu(apdu); }};
  Key_set keys_;
  TEE_SEChannelHandle channel_ = nullptr;
};

inline Bytes ok(Bytes data) {
  data.push_back(0x90);
  data.push_back(0x00);
  return data;
}

}  // namespace setest
