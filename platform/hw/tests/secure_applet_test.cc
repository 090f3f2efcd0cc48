// The card side of the secure channel and the card manager's commands,
// APDU by APDU against the card's operating system: the handshake and the
// C-MAC chain against known answers (scp_x_vectors.h), what ends a session,
// and GET DATA, PUT DATA, GET STATUS with its pages, SET STATUS.
#include <algorithm>
#include <gtest/gtest.h>

#include "card_os.h"
#include "hex.h"
#include "scp_x_vectors.h"

using namespace hw;
using cptest::hex;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Bytes Ok = {0x90, 0x00};
Bytes sw(uint16_t w) { return {uint8_t(w >> 8), uint8_t(w)}; }
// The command with the channel's number in its class byte, as the eSE
// server sends it.
Bytes on(unsigned ch, Bytes c) {
  c[0] |= uint8_t(ch);
  return c;
}

class SecureApplet : public ::testing::Test {
 protected:
  void SetUp() override {
    os_.secure().set_host_key(hex(scpx::Host_x), hex(scpx::Host_y));
    os_.secure().set_fixed(hex(scpx::Card_d), hex(scpx::Card_challenge));
    ASSERT_EQ(os_.process({0x00, 0x70, 0x00, 0x00, 0x01}), (Bytes{0x01, 0x90, 0x00}));
    Bytes select = cat({0x01, 0xA4, 0x04, 0x00, uint8_t(Ese_card::Secure_aid.size())}, Ese_card::Secure_aid);
    ASSERT_EQ(os_.process(select).back(), 0x00);
  }
  // GENERATE MASTER KEY and EXCHANGE CHALLENGE on channel 1.
  void handshake() {
    EXPECT_EQ(os_.process({0x81, 0x66, 0x00, 0x00, 0x00}), cat(cat({0x04}, hex(scpx::Card_x)), cat(hex(scpx::Card_y), Ok)));
    EXPECT_EQ(os_.process(cat(cat({0x81, 0x67, 0x00, 0x00, 0x08}, hex(scpx::Host_challenge)), {0x00})),
              cat(hex(scpx::Card_challenge), Ok));
  }
  Card_os os_;
};

TEST_F(SecureApplet, HandshakeAndChainOfKnownAnswers) {
  handshake();
  EXPECT_TRUE(os_.secure().session_open(1));
  // The chain of three: deciphered, a case 2 echo, 16 bytes without padding.
  EXPECT_EQ(os_.process(on(1, hex(scpx::A_wrapped))), cat(hex("000102030405060708090a0b0c0d0e"), Ok));
  EXPECT_EQ(os_.process(on(1, hex(scpx::B_wrapped))), Ok);
  EXPECT_EQ(os_.process(on(1, hex(scpx::C_wrapped))), cat(hex("101112131415161718191a1b1c1d1e1f"), Ok));
  // A new handshake starts a new chain: the level-1 command of a fresh one.
  handshake();
  EXPECT_EQ(os_.process(on(1, hex(scpx::L1_wrapped))), cat(hex("01020304"), Ok));
  // The same command again: its C-MAC belongs to the old place in the
  // chain. Refused, and the session is over.
  EXPECT_EQ(os_.process(on(1, hex(scpx::L1_wrapped))), sw(0x6982));
  EXPECT_FALSE(os_.secure().session_open(1));
  // Plain commands still work.
  EXPECT_EQ(os_.process({0x81, 0x20, 0x00, 0x00, 0x02, 0xAB, 0xCD}), (Bytes{0xAB, 0xCD, 0x90, 0x00}));
}

TEST_F(SecureApplet, WhatEndsOrRefusesASession) {
  struct Row {
    const char *what;
    Bytes command, response;
  } before[] = {
      {"wrapped without a session", on(1, hex(scpx::A_wrapped)), sw(0x6982)},
      {"the challenge before the point", on(1, cat(cat({0x80, 0x67, 0x00, 0x00, 0x08}, hex(scpx::Host_challenge)), {0})),
       sw(0x6985)},
      {"deciphered echo in plain", {0x81, 0x22, 0x00, 0x00, 0x01, 0x00}, sw(0x6982)},
      {"an instruction it does not know", {0x81, 0x30, 0x00, 0x00}, sw(0x6D00)},
  };
  for (const Row &r : before) EXPECT_EQ(os_.process(r.command), r.response) << r.what;
  // A challenge of another length.
  EXPECT_EQ(os_.process({0x81, 0x66, 0x00, 0x00, 0x00}).size(), 67u);
  EXPECT_EQ(os_.process({0x81, 0x67, 0x00, 0x00, 0x04, 1, 2, 3, 4, 0x00}), sw(0x6700));
  // Selecting the applet again ends the session.
  handshake();
  Bytes select = cat({0x01, 0xA4, 0x04, 0x00, uint8_t(Ese_card::Secure_aid.size())}, Ese_card::Secure_aid);
  os_.process(select);
  EXPECT_EQ(os_.process(on(1, hex(scpx::A_wrapped))), sw(0x6982));
  // So does closing the channel (after which it is not there at all).
  handshake();
  EXPECT_EQ(os_.process({0x00, 0x70, 0x80, 0x01}), Ok);
  EXPECT_FALSE(os_.secure().session_open(1));
}

TEST_F(SecureApplet, ACardThatTrustsAnotherHostKeyRefusesItsFirstWrappedCommand) {
  // The card's own pair as the host key it trusts: another shared secret.
  os_.secure().set_host_key(hex(scpx::Card_x), hex(scpx::Card_y));
  handshake();  // the same point and challenge: only the secret differs
  EXPECT_EQ(os_.process(on(1, hex(scpx::A_wrapped))), sw(0x6982));
}

// The card manager on the basic channel.
TEST(CardManager, DataObjectsStatusAndItsPages) {
  Card_os os;
  auto get_data = [&](uint8_t cla, uint8_t tag) { return os.process({cla, 0xCA, 0x00, tag, 0x00}); };
  Bytes crd = get_data(0x80, 0x66);
  ASSERT_GE(crd.size(), 4u);
  EXPECT_EQ(crd[0], 0x66);
  EXPECT_EQ(size_t(crd[1]) + 4, crd.size()) << "one TLV and the status word";
  EXPECT_EQ(crd[2], 0x73);
  EXPECT_EQ(Bytes(crd.end() - 5, crd.end()), (Bytes{0x04, 0x03, 0x00, 0x90, 0x00})) << "SCP 03, implementation 00";
  EXPECT_EQ(get_data(0x80, 0xE0)[1], 0x12) << "three keys of six bytes";
  EXPECT_EQ(get_data(0x00, 0xC1), (Bytes{0x00, 0x2A, 0x90, 0x00}));
  EXPECT_EQ(get_data(0x80, 0x42), sw(0x6A88));
  EXPECT_EQ(os.process({0x84, 0xCA, 0x00, 0x66, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00}), sw(0x6882));
  // PUT DATA stores what GET DATA then answers.
  EXPECT_EQ(os.process({0x80, 0xDA, 0x00, 0x42, 0x03, 0xA, 0xB, 0xC}), Ok);
  EXPECT_EQ(get_data(0x80, 0x42), (Bytes{0xA, 0xB, 0xC, 0x90, 0x00}));

  // GET STATUS of the applications, one entry a page: 63 10 until the last.
  os.manager().set_status_page(1);
  auto status = [&](uint8_t element, uint8_t p2) {
    return os.process({0x80, 0xF2, element, p2, 0x02, 0x4F, 0x00, 0x00});
  };
  auto app = [](const Bytes &aid, uint8_t state) {
    Bytes e(1 + aid.size());
    e[0] = uint8_t(aid.size());
    std::copy(aid.begin(), aid.end(), e.begin() + 1);
    e.push_back(state);
    e.push_back(0x00);
    return e;
  };
  EXPECT_EQ(status(0x40, 0x00), cat(app(Ese_card::Echo_aid, 0x07), sw(0x6310)));
  EXPECT_EQ(status(0x40, 0x01), cat(app(Ese_card::Select_aid, 0x07), sw(0x6310)));
  EXPECT_EQ(status(0x40, 0x01), cat(app(Ese_card::Secure_aid, 0x07), Ok));
  EXPECT_EQ(status(0x40, 0x01), sw(0x6A88)) << "nothing left to go on with";
  // SET STATUS, then the whole list in one answer.
  Bytes lock = cat({0x80, 0xF0, 0x40, 0x83, uint8_t(Ese_card::Select_aid.size())}, Ese_card::Select_aid);
  EXPECT_EQ(os.process(lock), Ok);
  EXPECT_EQ(os.process({0x80, 0xF0, 0x40, 0x83, 0x02, 0xF0, 0x00}), sw(0x6A88));
  os.manager().set_status_page(255);
  EXPECT_EQ(status(0x40, 0x00),
            cat(cat(app(Ese_card::Echo_aid, 0x07), app(Ese_card::Select_aid, 0x83)), cat(app(Ese_card::Secure_aid, 0x07), Ok)));
  // The issuer security domain; load files without privileges; with their
  // modules.
  EXPECT_EQ(status(0x80, 0x00), cat(cat({0x08}, Ese_card::Card_manager_aid), {0x0F, 0x9E, 0x90, 0x00}));
  Bytes files = status(0x20, 0x00);
  EXPECT_EQ(files.size(), 1 + 6 + 1 + 1 + 5 + 1 + 2u);
  Bytes modules = status(0x10, 0x00);
  EXPECT_EQ(modules[7], 0x01) << "state";
  EXPECT_EQ(modules[8], 0x02) << "two modules";
  EXPECT_EQ(Bytes(modules.begin() + 9, modules.begin() + 17), cat({0x07}, Ese_card::Echo_aid));
  EXPECT_EQ(status(0x08, 0x00), sw(0x6A86));
  EXPECT_EQ(os.process({0x80, 0xF2, 0x40, 0x00, 0x02, 0x4F, 0x01, 0x00}), sw(0x6A80));
}

}  // namespace
