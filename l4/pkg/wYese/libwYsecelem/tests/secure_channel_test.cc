// libsecelem's secure channel: the parameter checks, SCP_X's keys and
// wrapped commands against known answers (scp_x_vectors.h, computed with
// the openssl command line), every rule of wrap_command, the handshake with
// the card model and the ways it is refused, R-MACs, and what closing
// leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kern/kip.h"
#include "sc_fixture.h"
#include "test_support.h"
#include "wy_log.h"

using namespace setest;

namespace {

constexpr TEE_Result Bad = 0xFFFF0006u;

std::string capture(const std::function<void()> &f) { return kern::test::capture_stdout(f); }

// --- check_SC_TYPE ----------------------------------------------------------------

TEST(SecureChannelChecks, TypeFromOidOrScType) {
  kern::kip_set_log_threshold(WY_LOG_ERROR);
  Bytes scp02(SCP_02_OID_BUF, SCP_02_OID_BUF + 10), scp03(SCP_03_OID_BUF, SCP_03_OID_BUF + 10);
  Bytes scp11a(SCP_11a_OID_BUF, SCP_11a_OID_BUF + 11), scp11b(SCP_11b_OID_BUF, SCP_11b_OID_BUF + 11);
  Bytes odd = scp03;
  // Changing just the last byte keeps the length valid, so the refusal has to come from comparing
  // the content.
  odd[9] = 0x07;
  Bytes long_odd = scp11a;
  long_odd[10] = 0x03;
  // The scType values are chosen to show which input counts. Rows with a good OID carry scType 9,
  // which would not be accepted alone, so their success proves that the OID decides. Rows with a
  // bad OID carry scType 1, which would give code 3, so their refusal proves that there is no
  // falling back to it. Without an OID the code is scType + 2, for example 3 gives 5.
  struct Row {
    const char *what;
    const Bytes *oid;  // null: no buffer
    uint64_t len;
    uint32_t sc_type;
    TEE_Result result;
    uint8_t code;
    const char *line;
  } rows[] = {
      {"SCP02 OID", &scp02, 10, 9, 0, 2, nullptr},
      {"SCP03 OID", &scp03, 10, 9, 0, 3, nullptr},
      {"SCP11a OID", &scp11a, 11, 9, 0, 4, nullptr},
      {"SCP11b OID", &scp11b, 11, 9, 0, 5, nullptr},
      {"an OID of ten other bytes", &odd, 10, 1, Bad, 0, "error: unknown OID content!"},
      {"an OID of eleven other bytes", &long_odd, 11, 1, Bad, 0, "error: unknown OID content!"},
      {"an OID of nine bytes", &scp03, 9, 1, Bad, 0, "error: unknown OID length!"},
      {"scType 0", nullptr, 0, 0, 0, 2, nullptr},
      {"scType 1", nullptr, 0, 1, 0, 3, nullptr},
      {"scType 2", nullptr, 0, 2, 0, 4, nullptr},
      {"scType 3", nullptr, 0, 3, 0, 5, nullptr},
      {"scType 4", nullptr, 0, 4, Bad, 0, "error: unknown scType!"},
      {"no buffer with a length", nullptr, 10, 1, Bad, 0, "error: inconsistant OID content and length!"},
      {"a buffer of length 0", &scp03, 0, 1, Bad, 0, "error: inconsistant OID content and length!"},
  };
  for (const Row &r : rows) {
    __TEE_SC_Params p{};
    p.scType = r.sc_type;
    p.scOID.buffer = r.oid ? const_cast<uint8_t *>(r.oid->data()) : nullptr;
    p.scOID.bufferLen = r.len;
    uint8_t code = 0;
    TEE_Result got = 0;
    std::string out = capture([&] { got = check_SC_TYPE(&p, &code); });
    EXPECT_EQ(got, r.result) << r.what;
    // The code is compared on success alone; a refused row makes no promise about what the output
    // holds.
    if (r.result == 0) {
      EXPECT_EQ(code, r.code) << r.what;
    }
    if (r.line) {
      EXPECT_NE(out.find(r.line), std::string::npos) << r.what << ": " << out;
    }
  }
  // Levels: the two checks differ in 0x30 and 0x33.
  for (uint32_t level : {0x00u, 0x01u, 0x03u, 0x10u, 0x11u, 0x13u, 0x80u}) {
    // The levels in this loop are accepted by both checks, the general one and the one for SCP02.
    EXPECT_EQ(check_SC_SecurityLevel(level), 0u) << level;
    EXPECT_EQ(check_SC_SecurityLevel_Scp02(level), 0u) << level;
  }
  for (uint32_t level : {0x30u, 0x33u}) {
    EXPECT_EQ(check_SC_SecurityLevel(level), 0u) << level;
    EXPECT_EQ(check_SC_SecurityLevel_Scp02(level), Bad) << level;
  }
  // 0x02 and 0x12 have the encryption bit without the C-MAC bit, which is refused. 0x100 shows
  // that the level is not cut to a byte before the test, since that would turn it into the
  // accepted 0x00.
  for (uint32_t level : {0x02u, 0x12u, 0x31u, 0x100u}) EXPECT_EQ(check_SC_SecurityLevel(level), Bad) << level;
}

// --- SCP_X keys and wrapped commands against known answers ---------------------------

TEST(ScpX, KeysOfKnownAnswers) {
  // The derivation is followed step by step: the shared secret from the host's key pair and the
  // card's point, the master key from that secret, then the session keys from the master key. Each
  // step takes the output of the one before, so a failing status ends the test.
  uint8_t shared[32], mk[16], key[16];
  ASSERT_FALSE(get_SCP_X_SHS(hex(scpx::Host_d).data(), hex(scpx::Host_x).data(), hex(scpx::Host_y).data(),
                             hex(scpx::Card_x).data(), hex(scpx::Card_y).data(), shared)
                   .errorStatus);
  EXPECT_EQ(Bytes(shared, shared + 32), hex(scpx::Shared));
  ASSERT_FALSE(get_SCP_X_MK(shared, mk).errorStatus);
  EXPECT_EQ(Bytes(mk, mk + 16), hex(scpx::Master_key));
  Bytes card = hex(scpx::Card_challenge), host = hex(scpx::Host_challenge);
  // The two session keys come from the same master key and challenges and differ by the constant
  // alone: 0x06 for the C-MAC key, 0x04 for the encryption key. The card's challenge is passed
  // before the host's; swapping them would no longer match the card.
  ASSERT_FALSE(create_session_key_SCP_X(mk, 0x06, card.data(), host.data(), key).errorStatus);
  EXPECT_EQ(Bytes(key, key + 16), hex(scpx::C_mac_key));
  ASSERT_FALSE(create_session_key_SCP_X(mk, 0x04, card.data(), host.data(), key).errorStatus);
  EXPECT_EQ(Bytes(key, key + 16), hex(scpx::Enc_key));
}

// Builds a session as if a handshake had just ended, with the keys of the known answers.
// Value-initialising the structure leaves lastC_MAC at 16 zero bytes, which is where the MAC chain
// starts; the vectors and the tests below depend on that.
GP211_SECURITY_INFO session(uint8_t level, uint8_t protocol = SE_SCP03) {
  GP211_SECURITY_INFO s{};
  s.securityLevel = level;
  s.secureChannelProtocol = protocol;
  memcpy(s.C_MACSessionKey, hex(scpx::C_mac_key).data(), 16);
  memcpy(s.encryptionSessionKey, hex(scpx::Enc_key).data(), 16);
  return s;
}

// {status, wrapped command}
std::pair<OPGP_RESULT_STATUS, Bytes> wrap(const Bytes &cmd, GP211_SECURITY_INFO *s, uint32_t room = 300) {
  Bytes out(room);
  // n is the room on the way in and the wrapped length on the way out. After a failure the length
  // means nothing, so the helper returns an empty command.
  uint32_t n = room;
  OPGP_RESULT_STATUS st = wrap_command(cmd.data(), uint32_t(cmd.size()), out.data(), &n, s);
  out.resize(st.errorStatus ? 0 : n);
  return {st, out};
}

TEST(ScpX, WrappedCommandsAndTheChainOfKnownAnswers) {
  GP211_SECURITY_INFO l1 = session(0x01);
  auto [st, w] = wrap(hex(scpx::L1_plain), &l1);
  ASSERT_EQ(st.errorStatus, 0) << st.errorMessage;
  EXPECT_EQ(w, hex(scpx::L1_wrapped));
  // A wrapped command carries 8 bytes of MAC, but the session keeps all 16, because the next
  // command's MAC is chained on the full value.
  EXPECT_EQ(Bytes(l1.lastC_MAC, l1.lastC_MAC + 16), hex(scpx::L1_mac));
  // Level 3: 15 bytes padded, a case 2 command, 16 bytes not padded; each
  // C-MAC chained on the last.
  GP211_SECURITY_INFO l3 = session(0x03);
  // The steps share one session and must run in this order: each expected MAC depends on the one
  // before. A failed step therefore ends the test instead of letting the later ones fail as a
  // consequence.
  struct Step {
    const char *plain, *wrapped, *mac;
  } chain[] = {{scpx::A_plain, scpx::A_wrapped, scpx::A_mac},
               {scpx::B_plain, scpx::B_wrapped, scpx::B_mac},
               {scpx::C_plain, scpx::C_wrapped, scpx::C_mac}};
  for (const Step &c : chain) {
    auto [s3, w3] = wrap(hex(c.plain), &l3);
    ASSERT_EQ(s3.errorStatus, 0) << c.plain << ": " << s3.errorMessage;
    EXPECT_EQ(w3, hex(c.wrapped)) << c.plain;
    EXPECT_EQ(Bytes(l3.lastC_MAC, l3.lastC_MAC + 16), hex(c.mac)) << c.plain;
  }
}

// A command of `total` bytes of case 3 (or case 4 with Le).
Bytes command(uint32_t total, bool le) {
  // Five bytes go to the header and Lc, and one to Le if present. For example, 253 bytes give 248
  // data bytes without Le and 247 with it. Above 255 the Lc byte wraps: 261 bytes give Lc 256,
  // written as 0.
  uint32_t lc = total - 5 - (le ? 1 : 0);
  Bytes c = {0x80, 0x20, 0x00, 0x00, uint8_t(lc)};
  for (uint32_t i = 0; i < lc; ++i) c.push_back(uint8_t(i));
  if (le) c.push_back(0x00);
  return c;
}

TEST(ScpX, WrapCommandRulesInTheirOrder) {
  // The expected sizes follow from what wrapping adds. Case 1 gains an Lc byte and 8 bytes of MAC
  // (13 in total), case 2 also keeps its Le (14), and cases 3 and 4 grow by the MAC. At level 3
  // the data is padded to a multiple of 16 first, so 15 bytes become 16 and 17 become 32. The
  // level 3 limit applies to the plain length: 244 bytes hold 239 data bytes, padded to 240. Where
  // a row breaks two rules, its code shows which one is checked first.
  struct Row {
    const char *what;
    Bytes cmd;
    uint8_t level, protocol;
    uint32_t room;
    int64_t code;       // 0: accepted
    uint32_t wrapped;   // its length when accepted
  } rows[] = {
      // (1) room for the command; (2) level 0 as it is.
      {"room below the command", command(20, false), 0x01, 3, 10, OPGP_ERROR_INSUFFICIENT_BUFFER, 0},
      {"level 0", command(20, false), 0x00, 3, 300, 0, 20},
      {"level 0, an extended command", Bytes(300, 0x11), 0x00, 3, 300, 0, 300},
      // (3) the cases.
      {"case 1", {0x80, 0x20, 0x00, 0x00}, 0x01, 3, 300, 0, 4 + 1 + 8},
      {"case 2", {0x80, 0x20, 0x00, 0x00, 0x10}, 0x01, 3, 300, 0, 5 + 8 + 1},
      {"case 3", command(9, false), 0x01, 3, 300, 0, 9 + 8},
      {"case 4", command(10, true), 0x01, 3, 300, 0, 10 + 8},
      {"three bytes", {0x80, 0x20, 0x00}, 0x01, 3, 300, OPGP_ERROR_UNRECOGNIZED_APDU_COMMAND, 0},
      {"Lc that does not match", {0x80, 0x20, 0x00, 0x00, 0x05, 1, 2}, 0x01, 3, 300,
       OPGP_ERROR_UNRECOGNIZED_APDU_COMMAND, 0},
      // (4)/(5) sizes: level 1 up to Lc 247 (the new Lc must fit its byte).
      {"level 1, case 3, 252 bytes (Lc 247)", command(252, false), 0x01, 3, 300, 0, 260},
      {"level 1, case 3, 253 bytes (Lc 248)", command(253, false), 0x01, 3, 300,
       OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE, 0},
      {"level 1, case 4, 253 bytes (Lc 247)", command(253, true), 0x01, 3, 300, 0, 261},
      {"level 1, case 4, 254 bytes (Lc 248)", command(254, true), 0x01, 3, 300,
       OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE, 0},
      {"level 1, 300 bytes", Bytes(300, 0x80), 0x01, 3, 400, OPGP_ERROR_UNRECOGNIZED_APDU_COMMAND, 0},
      {"level 1, case 3 of Lc 256", command(261, false), 0x01, 3, 400,
       OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE, 0},
      {"level 0x11, Lc 248: the byte", command(253, false), 0x11, 3, 300,
       OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE, 0},
      // level 3 with SCP03: 244 bytes (case 4: 245) at most.
      {"level 3, case 3, 244 bytes", command(244, false), 0x03, 3, 300, 0, 5 + 240 + 8},
      {"level 3, case 3, 245 bytes", command(245, false), 0x03, 3, 300,
       OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE, 0},
      {"level 3, case 4, 245 bytes", command(245, true), 0x03, 3, 300, 0, 5 + 240 + 8 + 1},
      {"level 3, case 4, 246 bytes", command(246, true), 0x03, 3, 300,
       OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE, 0},
      {"level 3, 15 data bytes", command(20, false), 0x03, 3, 300, 0, 5 + 16 + 8},
      {"level 3, 16 data bytes", command(21, false), 0x03, 3, 300, 0, 5 + 16 + 8},
      {"level 3, 17 data bytes", command(22, false), 0x03, 3, 300, 0, 5 + 32 + 8},
      // (6) no C-MAC written: refused, after the size checks.
      {"SCP02 at level 1", command(20, false), 0x01, 2, 300, OPGP_ERROR_NO_SECURE_MESSAGING, 0},
      {"SCP02 at level 3", command(100, false), 0x03, 2, 300, OPGP_ERROR_NO_SECURE_MESSAGING, 0},
      {"SCP02 at level 3, 253 bytes (its limit 252)", command(253, false), 0x03, 2, 300,
       OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE, 0},
      {"level 0x11", command(20, false), 0x11, 3, 300, OPGP_ERROR_NO_SECURE_MESSAGING, 0},
      {"level 0x13", command(20, false), 0x13, 3, 300, OPGP_ERROR_NO_SECURE_MESSAGING, 0},
      {"level 0x10", command(20, false), 0x10, 3, 300, OPGP_ERROR_NO_SECURE_MESSAGING, 0},
      // (7) room for the wrapped command.
      {"room for the command, not the MAC", command(20, false), 0x01, 3, 27, OPGP_ERROR_INSUFFICIENT_BUFFER, 0},
      {"room exactly", command(20, false), 0x01, 3, 28, 0, 28},
  };
  for (const Row &r : rows) {
    // A new session for each row starts the chain at zero, which the check after a refusal relies
    // on.
    GP211_SECURITY_INFO s = session(r.level, r.protocol);
    auto [st, w] = wrap(r.cmd, &s, r.room);
    EXPECT_EQ(st.errorCode, r.code) << r.what << ": " << st.errorMessage;
    if (r.code) {
      EXPECT_EQ(st.errorStatus, 1) << r.what;
      EXPECT_STREQ(st.errorMessage, OPGP_stringify_error(r.code)) << r.what;
      // A refused command never reaches the card. If it moved the chain, the MAC of the next
      // command would no longer match the one the card expects. This also holds for the row whose
      // room is one byte short of the wrapped length.
      EXPECT_EQ(Bytes(s.lastC_MAC, s.lastC_MAC + 16), Bytes(16, 0)) << r.what << ": the chain did not move";
      continue;
    }
    EXPECT_EQ(w.size(), r.wrapped) << r.what;
    if (r.level == 0) {
      EXPECT_EQ(w, r.cmd) << r.what;
      continue;
    }
    // Le is present in a command of exactly five bytes, or when the size is Lc + 6: four header
    // bytes, Lc, the data and Le. A case 4 command of 10 bytes has Lc 4, and 4 + 6 is 10. The size
    // is tested before cmd[4] is read, since a case 1 command has no such byte.
    const bool has_le = r.cmd.size() == 5 || (r.cmd.size() > 5 && r.cmd.size() == r.cmd[4] + 6u);
    // The bit 0x04 in the class byte marks secure messaging, turning 0x80 into 0x84.
    EXPECT_EQ(w[0], r.cmd[0] | 0x04) << r.what;
    // The new Lc counts the data after padding plus the MAC, but not Le. A wrapped case 2 command
    // of 14 bytes therefore has Lc 8.
    EXPECT_EQ(w[4], uint8_t(w.size() - 5 - (has_le ? 1 : 0))) << r.what << ": the new Lc";
  }
  // No session: as it is.
  Bytes c = command(20, false);
  auto [st, w] = wrap(c, nullptr);
  EXPECT_EQ(st.errorStatus, 0);
  EXPECT_EQ(w, c);
}

// --- the handshake with the card -----------------------------------------------------

TEST_F(Card_fixture, HandshakeWithTheCardAndWrappedTransmits) {
  // The second round opens a secure channel over the one still active from the first, so this also
  // shows that a new handshake replaces the session and starts its chain afresh.
  for (uint32_t level : {0x03u, 0x01u}) {
    __TEE_SC_Params p = keys_.params(level);
    ASSERT_EQ(TEE_SESecureChannelOpen(channel_, &p), 0u) << level;
    EXPECT_EQ(TEE_SESecureChannelGetSecurityLevel(channel_), level);
    std::vector<Bytes> sent = ese_.sent();
    // The handshake takes two exchanges: 0x66 fetches the card's public point, and 0x67 sends the
    // host's 8-byte challenge and gets the card's back.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (Bytes{0x81, 0x66, 0x00, 0x00, 0x00})) << "on channel 1";
    Bytes exchange = {0x81, 0x67, 0x00, 0x00, 0x08};
    // The challenge has to be the one of the known answers; with any other the session keys would
    // differ and the wrapped commands below could not be compared byte for byte.
    Bytes h = hex(scpx::Host_challenge);
    exchange.insert(exchange.end(), h.begin(), h.end());
    exchange.push_back(0x00);
    EXPECT_EQ(sent[1], exchange);
    // Forgets the handshake so that the indexes below count wrapped commands alone.
    ese_.clear_sent();
    if (level == 0x03) {
      // The chain of three, each as the card received it; the card
      // deciphers the data itself.
      auto [r, rsp] = transmit(channel_, hex(scpx::A_plain));
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(rsp, ok(hex("000102030405060708090a0b0c0d0e")));
      EXPECT_EQ(transmit(channel_, hex(scpx::B_plain)).second, ok({}));
      auto [r3, rsp3] = transmit(channel_, hex(scpx::C_plain));
      EXPECT_EQ(rsp3, ok(hex("101112131415161718191a1b1c1d1e1f")));
      sent = ese_.sent();
      ASSERT_EQ(sent.size(), 3u);
      Bytes a = hex(scpx::A_wrapped), c = hex(scpx::C_wrapped);
      // The known answers have class 0x84, for channel 0. What goes out differs from them in the
      // channel number alone, with the same MAC, so the MAC is computed before the channel number
      // is put into the class byte.
      a[0] |= 1;
      c[0] |= 1;
      EXPECT_EQ(sent[0], a);
      EXPECT_EQ(sent[2], c);
    } else {
      EXPECT_EQ(transmit(channel_, hex(scpx::L1_plain)).second, ok(hex("01020304")));
      Bytes w = hex(scpx::L1_wrapped);
      w[0] |= 1;
      EXPECT_EQ(ese_.sent().back(), w);
    }
    ese_.clear_sent();
  }
  // The card refuses a command whose MAC is off the chain (its own, plainly
  // wrapped by the test): 6982, as the response.
  Bytes stale = hex(scpx::L1_wrapped);
  // Ends the secure channel but leaves the logical channel open. Its level drops to 0, and later
  // commands are passed on without wrapping.
  TEE_SESecureChannelClose(channel_);
  EXPECT_EQ(TEE_SESecureChannelGetSecurityLevel(channel_), 0u);
  EXPECT_EQ(transmit(channel_, stale).second, (Bytes{0x69, 0x82}));
  // 0x85 is the 0x84 already in the prepared command plus channel 1. The library added no second
  // MAC.
  EXPECT_EQ(ese_.sent().back()[0], 0x85) << "sent as it is";
}

TEST_F(Card_fixture, TheBasicChannelAndEveryLogicalOne) {
  // The basic channel, and logical channels 2 and 3 beside channel 1.
  TEE_SEChannelHandle basic = open(false, hw::Ese_card::Secure_aid);
  TEE_SEChannelHandle two = open(true, hw::Ese_card::Secure_aid), three = open(true, hw::Ese_card::Secure_aid);
  __TEE_SC_Params p = keys_.params(0x03);
  // The four handshakes are finished before the first command is sent, so four sessions exist side
  // by side. A session kept in one shared place would fail below.
  for (TEE_SEChannelHandle ch : {basic, channel_, two, three}) ASSERT_EQ(TEE_SESecureChannelOpen(ch, &p), 0u);
  // n serves as the channel number, so the list has to stay in the order basic, 1, 2, 3.
  unsigned n = 0;
  for (TEE_SEChannelHandle ch : {basic, channel_, two, three}) {
    ese_.clear_sent();
    // The first vector of the chain is accepted on each channel, which needs a separate chain per
    // channel, each one starting at zero.
    EXPECT_EQ(transmit(ch, hex(scpx::A_plain)).second, ok(hex("000102030405060708090a0b0c0d0e"))) << n;
    EXPECT_EQ(ese_.sent().back()[0], 0x84 | (n == 0 ? 0 : n)) << "channel " << n;
    EXPECT_TRUE(card_.secure_session_open(n));
    ++n;
  }
  for (TEE_SEChannelHandle ch : {basic, two, three}) TEE_SEChannelClose(ch);
}

TEST_F(Card_fixture, ACardWithAnotherHostKeyRefusesTheFirstWrappedCommand) {
  // The card's own point stands in for the host's: it is a valid point, but it makes the card
  // arrive at a different shared secret and so at different session keys.
  card_.set_host_key(hex(scpx::Card_x), hex(scpx::Card_y));
  __TEE_SC_Params p = keys_.params(0x01);
  ASSERT_EQ(TEE_SESecureChannelOpen(channel_, &p), 0u) << "the handshake itself proves nothing";
  // The mismatch comes to light with the first MAC. The transmit delivers the card's 6982 as an
  // ordinary response, and the card gives up its session.
  EXPECT_EQ(transmit(channel_, hex(scpx::L1_plain)).second, (Bytes{0x69, 0x82}));
  EXPECT_FALSE(card_.secure_session_open(1));
}

TEST_F(Card_fixture, RefusedHandshakesLeaveAPlainChannel) {
  kern::kip_set_log_threshold(WY_LOG_ERROR);
  // The uncompressed form is 0x04 followed by X and Y, 65 bytes in all. Flipping a bit in the last
  // byte spoils Y and leaves length and prefix valid, so that just the curve check can object.
  Bytes point = hex(std::string("04") + scpx::Card_x + scpx::Card_y);
  Bytes off_curve = point;
  off_curve[64] ^= 1;
  TEE_ObjectHandle short_key = nullptr;
  // The object has room for 256 bits but receives a key of 16 bytes, so the row using it tests the
  // length of the key itself and not the size the object was made for.
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 256, &short_key), 0u);
  Bytes sixteen(16, 0x42);
  TEE_Attribute a;
  TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, sixteen.data(), 16);
  ASSERT_EQ(TEE_PopulateTransientObject(short_key, &a, 1), 0u);
  Bytes scp02(SCP_02_OID_BUF, SCP_02_OID_BUF + 10);
  // A row either spoils the parameters, which is refused before the card hears anything, or
  // scripts the card's answers to break the handshake. Bad parameters return their own codes; a
  // broken handshake returns 1 and the detail is in the log. When the card refuses with a status
  // word, the logged code contains it, as 6A82 does in 0x80206a82.
  struct Row {
    const char *what;
    std::function<void(__TEE_SC_Params &)> params;
    std::vector<Bytes> answers;  // the card's, in order
    TEE_Result result;
    size_t apdus;
    const char *line;
  } rows[] = {
      {"SCP02 by its OID",
       [&](__TEE_SC_Params &p) {
         p.scOID.buffer = scp02.data();
         p.scOID.bufferLen = 10;
       },
       {}, Bad, 0, "error: so far only SCP03 is supported ! SCP02 is not supported yet!"},
      {"level 0x11", [](__TEE_SC_Params &p) { p.scSecurityLevel = 0x11; }, {}, TEE_Result(-1), 0,
       "the scSecurityLevel error, now only support C_ENC AND C-MAC or C-MAC"},
      {"level 0x30", [](__TEE_SC_Params &p) { p.scSecurityLevel = 0x30; }, {}, Bad, 0, nullptr},
      {"level 0x02", [](__TEE_SC_Params &p) { p.scSecurityLevel = 0x02; }, {}, Bad, 0,
       "error: secure level 2  is not supported yet!"},
      {"a base key", [](__TEE_SC_Params &p) { p.scDeviceKeyRef.scKeyType = TEE_SC_BASE_KEY; }, {}, Bad, 0, nullptr},
      {"a key of 16 bytes", [&](__TEE_SC_Params &p) { p.scDeviceKeyRef.scKeyMacHandle = short_key; }, {}, Bad, 0,
       nullptr},
      {"no key object", [](__TEE_SC_Params &p) { p.scDeviceKeyRef.scKeyDekHandle = nullptr; }, {}, Bad, 0, nullptr},
      {"a point answer of 66 bytes", nullptr, {ok(Bytes(point.begin(), point.end() - 1))}, 1, 1,
       "errorCode=0x8030f00b"},
      {"a point not in the uncompressed form", nullptr,
       {ok([&] {
         // The length stays right and the prefix alone is wrong, which separates this row from the
         // one with a short answer.
         Bytes b = point;
         b[0] = 0x03;
         return b;
       }())},
       1, 1, "errorCode=0x8030f00b"},
      {"a status word", nullptr, {{0x6A, 0x82}}, 1, 1, "errorCode=0x80206a82"},
      {"no status word", nullptr, {{}}, 1, 1, "errorCode=0x8030f00b"},
      {"a point off the curve", nullptr, {ok(off_curve)}, 1, 1, "errorCode=0x8030f00c"},
      {"a challenge of 7 bytes", nullptr, {ok(point), ok(Bytes(7, 0xC1))}, 1, 2, "errorCode=0x8030f00b"},
      {"a challenge refused", nullptr, {ok(point), {0x69, 0x85}}, 1, 2, "errorCode=0x80206985"},
  };
  for (const Row &r : rows) {
    __TEE_SC_Params p = keys_.params(0x01);
    // A null function means that the parameters stay valid and the fault is in the card's answers.
    if (r.params) r.params(p);
    // The answers are queued before opening and used up in order, so a row with two lets the first
    // exchange succeed and fails in the second.
    for (const Bytes &b : r.answers) ese_.queue(b);
    ese_.clear_sent();
    TEE_Result got = 0;
    std::string out = capture([&] { got = TEE_SESecureChannelOpen(channel_, &p); });
    EXPECT_EQ(got, r.result) << r.what;
    // The count tells where the handshake stopped: 0 at the parameters, 1 after the point, 2 after
    // the challenge.
    EXPECT_EQ(ese_.sent().size(), r.apdus) << r.what;
    if (r.line) {
      EXPECT_NE(out.find(r.line), std::string::npos) << r.what << ": " << out;
    }
    EXPECT_EQ(TEE_SESecureChannelGetSecurityLevel(channel_), 0u) << r.what << ": no record";
    // The channel still transmits, plainly.
    ese_.clear_sent();
    // The class goes out as 0x81, without the secure messaging bit, so no half-made session is
    // left on the channel. The echoed byte also shows that no queued answer was left over.
    EXPECT_EQ(transmit(channel_, {0x80, 0x20, 0x00, 0x00, 0x01, 0x5A}).second, ok({0x5A})) << r.what;
    EXPECT_EQ(ese_.sent().back(), (Bytes{0x81, 0x20, 0x00, 0x00, 0x01, 0x5A})) << r.what;
  }
  TEE_FreeTransientObject(short_key);
}

TEST_F(Card_fixture, ClosingTheChannelDropsItsSecureChannel) {
  __TEE_SC_Params p = keys_.params(0x03);
  ASSERT_EQ(TEE_SESecureChannelOpen(channel_, &p), 0u);
  // Taken while the channel is still open: the lower-level functions below are called with this
  // value after the channel has been closed.
  uint64_t h = handle(channel_);
  // Encrypting data: the key the handshake does not derive is no key.
  uint8_t data[16] = {}, out[16];
  uint32_t n = sizeof(out);
  kern::kip_set_log_threshold(WY_LOG_ERROR);
  std::string log = capture([&] {
    // The input length of 16 is valid here, so the call gets as far as looking for the key and
    // stops there.
    EXPECT_EQ(TEE_SESecureChannelEncryptData(channel_, data, 16, out, &n), TEE_Result(-3));
    // There is no key for this call either, yet the answer is -2, so the length is checked before
    // the key. 12 is not a multiple of the 8-byte block.
    EXPECT_EQ(TEE_SESecureChannelEncryptData(channel_, data, 12, out, &n), TEE_Result(-2));
  });
  EXPECT_NE(log.find("secInfo or dataEncryptionSessionKey are null!!!"), std::string::npos) << log;
  EXPECT_NE(log.find("input_len error!!!"), std::string::npos) << log;
  TEE_SEChannelClose(channel_);
  // The handle was closed on the line above and must not be used or closed again through the
  // fixture.
  channel_ = nullptr;
  EXPECT_EQ(wy_se_secure_channel_GetSecurityLevel(h), 0u);
  // For a handle without a record the level query answers 0, the same as for a plain channel,
  // while encrypting reports -1 and leaves a line in the log.
  log = capture([&] { EXPECT_EQ(wy_se_secure_channel_encryptdata(h, data, 16, out, &n), TEE_Result(-1)); });
  EXPECT_NE(log.find("channel_handle is not right"), std::string::npos) << log;
  // With a data-encryption key the session encrypts with it (3DES-ECB).
  GP211_SECURITY_INFO s{};
  // The session is filled by hand, because the handshake produces no data-encryption key. With 16
  // bytes this is two-key triple DES, and one 8-byte block is enough for a known answer.
  Bytes dek = hex("0123456789abcdef23456789abcdef01"), block = hex("4e6f772069732074");
  memcpy(s.dataEncryptionSessionKey, dek.data(), 16);
  // n is both room and result, so it is set back to the full room before it is used again.
  n = sizeof(out);
  EXPECT_EQ(secure_channel_encryptdata(&s, block.data(), 8, out, &n), 0);
  EXPECT_EQ(Bytes(out, out + 8), hex("b7835779ee26acb7"));
}

TEST_F(Card_fixture, TransportAndWrappingFailuresReachTheCaller) {
  __TEE_SC_Params p = keys_.params(0x01);
  ASSERT_EQ(TEE_SESecureChannelOpen(channel_, &p), 0u);
  ese_.fail_next_transmit(0xFFFF000E);
  // The caller gets the library's own transmit error, not the 0xFFFF000E that the transport
  // reported.
  EXPECT_EQ(transmit(channel_, hex(scpx::L1_plain)).first, TEE_Result(OPGP_ERROR_TRANSMIT));
  ese_.clear_sent();
  // At level 1 the limit is Lc 247. This command has Lc 248, and 248 + 8 bytes of MAC would be
  // 256, too much for the Lc byte.
  EXPECT_EQ(transmit(channel_, command(253, false)).first, TEE_Result(OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE));
  EXPECT_TRUE(ese_.sent().empty()) << "nothing sent";
}

// --- R-MAC -----------------------------------------------------------------------------

TEST(RMac, CheckedAtTheRMacLevelsOnly) {
  GP211_SECURITY_INFO s{};
  Bytes key = hex("404142434445464748494a4b4c4d4e4f");
  memcpy(s.R_MACSessionKey, key.data(), 16);
  const Bytes cmd = {0x80, 0xCA, 0x00, 0x66, 0x00};
  // R-MAC over 80 CA 00 66, Lc 00, Li 02, 01 02, 90 00 (openssl).
  Bytes rsp = hex("0102 15cd6184c753a45b 9000");
  // The response is 12 bytes: two of data, eight of R-MAC and the status word. The same R-MAC is
  // expected at the three levels, so the level decides whether to check and does not enter the
  // computation.
  for (uint8_t level : {0x10, 0x11, 0x13}) {
    s.securityLevel = level;
    // A successful check stores the R-MAC as the start of the next one. The known answer belongs
    // to a chain starting at zero, so without this reset the second level would fail.
    memset(s.lastR_MAC, 0, 16);
    OPGP_RESULT_STATUS st = GP211_check_R_MAC(cmd.data(), 5, rsp.data(), uint32_t(rsp.size()), &s);
    EXPECT_EQ(st.errorStatus, 0) << int(level) << st.errorMessage;
    EXPECT_EQ(Bytes(s.lastR_MAC, s.lastR_MAC + 8), hex("15cd6184c753a45b"));
  }
  memset(s.lastR_MAC, 0, 16);
  Bytes bad = rsp;
  // Alters the data and leaves the R-MAC as it was. The level is still 0x13 from the last round of
  // the loop, so the check is active.
  bad[1] ^= 1;
  EXPECT_EQ(GP211_check_R_MAC(cmd.data(), 5, bad.data(), uint32_t(bad.size()), &s).errorCode,
            OPGP_ERROR_VALIDATION_R_MAC);
  EXPECT_STREQ(GP211_check_R_MAC(cmd.data(), 5, bad.data(), uint32_t(bad.size()), &s).errorMessage,
               "The validation of the R-MAC has failed.");
  // Below 10 bytes there is no R-MAC to read.
  for (uint32_t n : {0u, 2u, 9u})
    EXPECT_EQ(GP211_check_R_MAC(cmd.data(), 5, rsp.data(), n, &s).errorCode, OPGP_ERROR_INVALID_RESPONSE_DATA) << n;
  // Three bytes are less than the four-byte header that the R-MAC covers, so the command is
  // refused even though the response is well formed.
  EXPECT_EQ(GP211_check_R_MAC(cmd.data(), 3, rsp.data(), uint32_t(rsp.size()), &s).errorCode,
            OPGP_ERROR_UNRECOGNIZED_APDU_COMMAND);
  // Other levels and no session pass.
  s.securityLevel = 0x03;
  // Two bytes would be too short at an R-MAC level. Success here shows that the response is not
  // examined at all when the level does not ask for an R-MAC.
  EXPECT_EQ(GP211_check_R_MAC(cmd.data(), 5, bad.data(), 2, &s).errorStatus, 0);
  EXPECT_EQ(GP211_check_R_MAC(cmd.data(), 5, bad.data(), 2, nullptr).errorStatus, 0);
}

}  // namespace
