// libsecelem's card library: its commands against the card model's card
// manager and against scripted answers that a card should never send; the
// helpers of the older secure channel protocols and the receipts against
// values computed with the openssl command line; the result texts.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "gp_card.h"
#include "kern/kip.h"
#include "sc_fixture.h"
#include "wy_log.h"

using namespace setest;

namespace {

// Drives the card library down to a simulated card and checks both the results and the exact bytes
// sent. The GpCard tests open a basic channel through the TEE API and pass its number to the
// library; Card_ese records each command and answers from the script or, when that is empty, from
// the card model. Queued answers are used in order, so a test must consume what it scripted before
// it relies on the model again. The GpHelpers and GpResult tests call pure helpers and need no
// channel.
const uint8_t Gp_key[16] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47,
                            0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f};

// The card model's card manager on the basic channel.
class GpCard : public ::testing::Test {
 protected:
  void SetUp() override {
    kern::kip_set_log_threshold(WY_LOG_ERROR);
    TEE_SEChannelHandle ch = nullptr;
    // No service, reader or session is opened first: Card_ese does not check the session of an
    // open request. The null AID means nothing is selected, so the card stays with its default
    // application.
    ASSERT_EQ(TEE_SESessionOpenBasicChannel(reinterpret_cast<TEE_SESessionHandle>(Card_ese::Session), nullptr, &ch),
              0u);
    // The card library takes the channel as a number, the same conversion the TEE API makes for
    // its own layer calls.
    channel_ = uint64_t(reinterpret_cast<uintptr_t>(ch));
  }
  // The status words to answer the next commands with, each with `data`.
  void script(const std::vector<Bytes> &answers) {
    // Each command takes one answer from the front of the queue. An answer left over would be
    // given to a later, unrelated command.
    for (const Bytes &a : answers) ese_.queue(a);
  }
  // Declared before ese_, whose callback uses it. Members are destroyed in reverse order, so the
  // callback is taken off the server while the card still exists.
  hw::Ese_card card_;
  Card_ese ese_{[this](const Bytes &apdu) { return card_.process_apdu(apdu); }};
  uint64_t channel_ = 0;
};

TEST_F(GpCard, SelectAnApplication) {
  OPGP_RESULT_STATUS s = OPGP_select_application(channel_, hw::Ese_card::Echo_aid.data(), 7);
  EXPECT_EQ(s.errorStatus, 0) << s.errorMessage;
  EXPECT_STREQ(s.errorMessage, "Success");
  Bytes expect = {0x00, 0xA4, 0x04, 0x00, 0x07};
  expect.insert(expect.end(), hw::Ese_card::Echo_aid.begin(), hw::Ese_card::Echo_aid.end());
  expect.push_back(0x00);
  EXPECT_EQ(ese_.sent().back(), expect);
  const uint8_t unknown[] = {0xF0, 0x01, 0x02};
  s = OPGP_select_application(channel_, unknown, sizeof(unknown));
  EXPECT_EQ(s.errorStatus, 1);
  // The low half is the status word 6A82. The 0x8021 above it marks a meaning particular to the
  // command, where 0x8020 marks the general one, as for 6A86 below.
  EXPECT_EQ(s.errorCode, 0x80216A82);
  EXPECT_STREQ(s.errorMessage, "6A82: The application to be selected could not be found.");
  // Another status word has its general meaning.
  script({{0x6A, 0x86}});
  EXPECT_EQ(OPGP_select_application(channel_, unknown, 3).errorCode, 0x80206A86);
  // An AID over 16 bytes is not sent.
  ese_.clear_sent();
  uint8_t long_aid[17] = {};
  EXPECT_EQ(OPGP_select_application(channel_, long_aid, 17).errorCode, OPGP_ERROR_INVALID_AID);
  // The log was cleared just before, so an empty one proves the refusal came before any transmit.
  EXPECT_TRUE(ese_.sent().empty());
}

TEST_F(GpCard, DataObjectsOfTheCard) {
  // impl starts at 0xFF because the expected value is 0: an output left unwritten would otherwise
  // pass.
  uint8_t protocol = 0, impl = 0xFF;
  OPGP_RESULT_STATUS s = GP211_get_secure_channel_protocol_details(channel_, &protocol, &impl);
  ASSERT_EQ(s.errorStatus, 0) << s.errorMessage;
  EXPECT_EQ(protocol, 0x03);
  EXPECT_EQ(impl, 0x00);
  uint8_t counter[2];
  ASSERT_EQ(GP211_get_sequence_counter(channel_, counter).errorStatus, 0);
  EXPECT_EQ(counter[0], 0x00);
  EXPECT_EQ(counter[1], 0x2A);
  // The tag 00C1 travels in P1 and P2, and the last 00 is Le, so the command has no data field.
  EXPECT_EQ(ese_.sent().back(), (Bytes{0x00, 0xCA, 0x00, 0xC1, 0x00}));

  GP211_KEY_INFORMATION keys[3];
  // n carries the room in and the count out. Three entries fit exactly here; with room for two
  // below, the same card data is an error.
  uint32_t n = 3;
  ASSERT_EQ(GP211_get_key_information_templates(channel_, nullptr, 0, keys, &n).errorStatus, 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(keys[2].keyIndex, 3);
  EXPECT_EQ(keys[2].keySetVersion, 1);
  EXPECT_EQ(keys[2].keyType, 0x88);
  EXPECT_EQ(keys[2].keyLength, 16);
  n = 2;
  EXPECT_EQ(get_key_information_templates(channel_, nullptr, 0, keys, &n).errorCode,
            OPGP_ERROR_MORE_KEY_INFORMATION_DATA);

  // PUT DATA, then GET DATA of it; a buffer too small for it; data over 255
  // bytes is not sent.
  const uint8_t tag[2] = {0x00, 0x42}, value[5] = {1, 2, 3, 4, 5};
  // The null argument is the security information. Without it wrap_command copies the command as
  // it is, and no R-MAC is checked on the response.
  ASSERT_EQ(GP211_put_data(channel_, nullptr, tag, value, 5).errorStatus, 0);
  uint8_t out[8];
  n = sizeof(out);
  ASSERT_EQ(GP211_get_data(channel_, nullptr, tag, out, &n).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + n), Bytes(value, value + 5));
  // One byte less than the five stored above.
  n = 4;
  EXPECT_EQ(get_data(channel_, nullptr, tag, out, &n).errorCode, OPGP_ERROR_INSUFFICIENT_BUFFER);
  const uint8_t none[2] = {0x00, 0x43};
  // Set again because n is both input and output and was last set to 4; the missing object should
  // be the only reason to fail.
  n = sizeof(out);
  EXPECT_EQ(get_data(channel_, nullptr, none, out, &n).errorCode, 0x80206A88);
  ese_.clear_sent();
  // One more than a one-byte Lc can state.
  Bytes big(256);
  EXPECT_EQ(put_data(channel_, nullptr, tag, big.data(), 256).errorCode, OPGP_ERROR_COMMAND_TOO_LARGE);
  EXPECT_TRUE(ese_.sent().empty());
}

TEST_F(GpCard, CardDataThatDoesNotHold) {
  // Each answer ends in 90 00, so the status word gives no reason to fail and the error must come
  // from reading the data.
  struct Row {
    const char *what;
    Bytes answer;  // to GET DATA 00 66
  } rows[] = {
      {"a TLV past its data", {0x66, 0x08, 0x73, 0x06, 0x64, 0x09, 0x06, 0x09, 0x2A, 0x86, 0x90, 0x00}},
      {"the outer TLV past the response", {0x66, 0x20, 0x73, 0x00, 0x90, 0x00}},
      {"a length of 128 or more", {0x66, 0x80, 0x90, 0x00}},
      {"no secure channel protocol", {0x66, 0x04, 0x73, 0x02, 0x63, 0x00, 0x90, 0x00}},
      {"an OID of one byte", {0x66, 0x07, 0x73, 0x05, 0x64, 0x03, 0x06, 0x01, 0x03, 0x90, 0x00}},
      {"another tag", {0x65, 0x00, 0x90, 0x00}},
  };
  // In the first row the lengths 8 and 6 of tags 66 and 73 fit, but tag 64 claims 9 bytes where 4
  // are left. In the second, tag 66 claims 32 bytes and only 2 come before the status word.
  for (const Row &r : rows) {
    script({r.answer});
    uint8_t p = 0, i = 0;
    EXPECT_EQ(GP211_get_secure_channel_protocol_details(channel_, &p, &i).errorCode,
              OPGP_ERROR_INVALID_RESPONSE_DATA)
        << r.what;
  }
  // A single data byte, where the counter takes two.
  script({{0x2A, 0x90, 0x00}});
  uint8_t counter[2];
  EXPECT_EQ(GP211_get_sequence_counter(channel_, counter).errorCode, OPGP_ERROR_INVALID_RESPONSE_DATA);
  // The lengths agree with each other, so only the size of the C0 entry can be at fault. The room
  // for four entries rules out the error for too many.
  script({{0xE0, 0x04, 0xC0, 0x02, 0x01, 0x01, 0x90, 0x00}});
  GP211_KEY_INFORMATION keys[4];
  uint32_t n = 4;
  EXPECT_EQ(get_key_information_templates(channel_, nullptr, 0, keys, &n).errorCode,
            OPGP_ERROR_INVALID_RESPONSE_DATA)
      << "a key of two bytes";
}

TEST_F(GpCard, GetStatusGoesOnWhileTheCardHasMore) {
  // Scripted: 63 10 twice, then 90 00; each answer one application.
  auto entry = [](uint8_t last) { return Bytes{0x03, 0xA0, 0x00, last, 0x07, 0x00}; };
  auto with = [](Bytes d, uint8_t sw1, uint8_t sw2) {
    d.push_back(sw1);
    d.push_back(sw2);
    return d;
  };
  // Each page is an AID length of 3, the AID A0 00 n, life cycle 07 and privileges 00. The status
  // word 63 10 says that more follows, which must bring another command, not an error.
  script({with(entry(1), 0x63, 0x10), with(entry(2), 0x63, 0x10), with(entry(3), 0x90, 0x00)});
  GP211_APPLICATION_DATA apps[4];
  uint32_t n = 4;
  OPGP_RESULT_STATUS s = GP211_get_status(channel_, nullptr, GP211_STATUS_APPLICATIONS, apps, nullptr, &n);
  ASSERT_EQ(s.errorStatus, 0) << s.errorMessage;
  EXPECT_EQ(n, 3u);
  // The last byte of the third AID shows that later pages are added after the earlier ones and do
  // not overwrite them.
  EXPECT_EQ(apps[2].AID[2], 3);
  std::vector<Bytes> sent = ese_.sent();
  ASSERT_EQ(sent.size(), 3u);
  // P2 is 00 for the first command and 01 for the ones that continue it. The data field 4F 00 is
  // an empty AID, which matches every application.
  EXPECT_EQ(sent[0], (Bytes{0x80, 0xF2, 0x40, 0x00, 0x02, 0x4F, 0x00, 0x00}));
  EXPECT_EQ(sent[1][3], 0x01);
  EXPECT_EQ(sent[2][3], 0x01);

  // The card model, one entry a page; more entries than room.
  card_.set_status_page(1);
  // Exactly as many entries as the card has: a full array is not an error by itself. With n at 2
  // below, the third entry has no place.
  n = 3;
  s = GP211_get_status(channel_, nullptr, GP211_STATUS_APPLICATIONS, apps, nullptr, &n);
  ASSERT_EQ(s.errorStatus, 0) << s.errorMessage;
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Bytes(apps[2].AID, apps[2].AID + apps[2].AIDLength), hw::Ese_card::Secure_aid);
  EXPECT_EQ(apps[2].lifeCycleState, 0x07);
  n = 2;
  s = GP211_get_status(channel_, nullptr, GP211_STATUS_APPLICATIONS, apps, nullptr, &n);
  EXPECT_EQ(s.errorCode, OPGP_ERROR_MORE_APPLICATION_DATA);
  EXPECT_EQ(n, 2u) << "the entries filled";

  // SET STATUS, seen in the next GET STATUS; load files with their modules.
  card_.set_status_page(255);
  // The change is confirmed by reading the list again. That check counts on the card's order, in
  // which Select_aid is the second application.
  ASSERT_EQ(GP211_set_status(channel_, nullptr, GP211_STATUS_APPLICATIONS, hw::Ese_card::Select_aid.data(), 7, 0x83)
                .errorStatus,
            0);
  n = 4;
  ASSERT_EQ(GP211_get_status(channel_, nullptr, GP211_STATUS_APPLICATIONS, apps, nullptr, &n).errorStatus, 0);
  EXPECT_EQ(apps[1].lifeCycleState, 0x83);
  GP211_EXECUTABLE_MODULES_DATA files[2];
  n = 2;
  // This element fills the files array and gets a null application array; the other elements do
  // the reverse. n counts entries of whichever array is used.
  ASSERT_EQ(GP211_get_status(channel_, nullptr, GP211_STATUS_LOAD_FILES_AND_EXECUTABLE_MODULES, nullptr, files, &n)
                .errorStatus,
            0);
  EXPECT_EQ(n, 2u);
  // The count belongs to one load file and is separate from n, which counts the files.
  EXPECT_EQ(files[0].numExecutableModules, 2);
  EXPECT_EQ(Bytes(files[0].executableModules[1].AID, files[0].executableModules[1].AID + 7),
            hw::Ese_card::Select_aid);
  n = 2;
  ASSERT_EQ(GP211_get_status(channel_, nullptr, GP211_STATUS_LOAD_FILES, apps, nullptr, &n).errorStatus, 0);
  EXPECT_EQ(apps[1].privileges, 0);
  EXPECT_EQ(apps[1].lifeCycleState, 0x01);
  // An unknown AID for SET STATUS; one over 16 bytes is not sent.
  EXPECT_EQ(set_status(channel_, nullptr, GP211_STATUS_APPLICATIONS, Gp_key, 5, 0x07).errorCode, 0x80206A88);
  ese_.clear_sent();
  // Gp_key has 16 bytes, so a length of 17 has to be refused before the AID is read.
  EXPECT_EQ(set_status(channel_, nullptr, GP211_STATUS_APPLICATIONS, Gp_key, 17, 0x07).errorCode,
            OPGP_ERROR_INVALID_AID);
  EXPECT_TRUE(ese_.sent().empty());
}

TEST_F(GpCard, GetStatusAnswersThatDoNotHold) {
  // The element picks the layout the answer is read by: 0x10 for load files with their modules,
  // 0x40 for applications.
  struct Row {
    const char *what;
    uint8_t element;
    Bytes answer;
  } rows[] = {
      {"an AID length of 255", 0x40, {0xFF, 0x90, 0x00}},
      {"an AID length of 17", 0x40, {0x11, 1, 2, 3, 0x90, 0x00}},
      {"an AID past the response", 0x40, {0x08, 1, 2, 3, 0x90, 0x00}},
      {"a module AID of 255", 0x10, {0x01, 0xA0, 0x01, 0x01, 0xFF, 0x90, 0x00}},
      {"a module past the response", 0x10, {0x01, 0xA0, 0x01, 0x02, 0x01, 0xB0, 0x90, 0x00}},
      {"seventeen modules", 0x10, {0x01, 0xA0, 0x01, 0x11, 0x90, 0x00}},
  };
  GP211_APPLICATION_DATA apps[2];
  GP211_EXECUTABLE_MODULES_DATA files[1];
  // In the third row the AID length is 8 and only 3 bytes follow. In the fifth, the load file has
  // AID A0, state 01 and two modules; the first is B0, and the data ends before the second.
  for (const Row &r : rows) {
    script({r.answer});
    // The room has to match the array in use: files holds one entry and apps two.
    uint32_t n = r.element == 0x10 ? 1 : 2;
    EXPECT_EQ(GP211_get_status(channel_, nullptr, r.element, apps, files, &n).errorCode,
              OPGP_ERROR_INVALID_RESPONSE_DATA)
        << r.what;
  }
  // A byte missing at the end reads as 255: here the privileges.
  script({{0x01, 0xA0, 0x07, 0x90, 0x00}});
  uint32_t n = 2;
  // The answer is a one-byte AID, A0, and life cycle 07. The entry is accepted and counted
  // although it ends there.
  ASSERT_EQ(GP211_get_status(channel_, nullptr, 0x40, apps, nullptr, &n).errorStatus, 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(apps[0].privileges, 255);
  // The card refuses: its status word.
  script({{0x6A, 0x88}});
  EXPECT_EQ(GP211_get_status(channel_, nullptr, 0x40, apps, nullptr, &n).errorCode, 0x80206A88);
}

// --- helpers of the older protocols, receipts ------------------------------------------

TEST(GpHelpers, KnownAnswers) {
  // SCP02 uses a six-byte card challenge together with the two-byte sequence counter, so card6
  // goes with seq. The SCP01 and SCP03 helpers take the eight-byte card8.
  const Bytes host = hex("0102030405060708"), card8 = hex("c1c2c3c4c5c6c7c8"), card6 = hex("c1c2c3c4c5c6");
  const Bytes seq = hex("002a");
  uint8_t out[32];
  uint32_t n = sizeof(out);
  // SCP02: 8 bytes encipher to 16 (a whole block of padding).
  ASSERT_EQ(calculate_enc_cbc_SCP02(Gp_key, hex("0102030405060708").data(), 8, out, &n).errorStatus, 0);
  // n is the room on entry, 32 here, and the length written on return, so the comparison also
  // checks the 16 bytes.
  EXPECT_EQ(Bytes(out, out + n), hex("0e9a7741e84385be73d0941f83dad0fd"));
  ASSERT_EQ(calculate_card_cryptogram_SCP02(Gp_key, seq.data(), card6.data(), host.data(), out).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + 8), hex("6dfccbde37dff557"));
  // The same inputs as for the card cryptogram with a different result, so exchanging the two
  // functions would be noticed.
  ASSERT_EQ(calculate_host_cryptogram_SCP02(Gp_key, seq.data(), card6.data(), host.data(), out).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + 8), hex("523da6d50ecf6143"));
  ASSERT_EQ(create_session_key_SCP02(Gp_key, hex("0182").data(), seq.data(), out).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + 16), hex("7aa8de1a36f4f51afbc7e1579f778b44"));
  // SCP03.
  ASSERT_EQ(calculate_card_cryptogram_SCP03(Gp_key, card8.data(), host.data(), out).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + 8), hex("b8ddb94c3d84bef3"));
  ASSERT_EQ(calculate_host_cryptogram_SCP03(Gp_key, card8.data(), host.data(), out).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + 8), hex("3cc7789db1288a0f"));
  // This challenge is derived from the key, the three-byte counter and the AID, with nothing
  // random in it, so it can have a fixed expected value.
  ASSERT_EQ(calculate_card_challenge_SCP03(Gp_key, hex("00002a").data(), hw::Ese_card::Echo_aid.data(), 7, out)
                .errorStatus,
            0);
  EXPECT_EQ(Bytes(out, out + 8), hex("945c0f5e522eaa70"));
  Bytes ctx = host;
  // The context is the host challenge followed by the card challenge, 16 bytes. The other order
  // would derive a different key.
  ctx.insert(ctx.end(), card8.begin(), card8.end());
  ASSERT_EQ(create_session_key_SCP03(Gp_key, 0x04, ctx.data(), out).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + 16), hex("f760bf076fc45ccfc9c98c29e70ad859"));
  Bytes huge(225);
  EXPECT_EQ(calculate_cryptogram_SCP03(Gp_key, 0, huge.data(), 225, out, 64).errorCode,
            OPGP_ERROR_INSUFFICIENT_BUFFER);
  // SCP01.
  ASSERT_EQ(create_session_key_SCP01(Gp_key, card8.data(), host.data(), out).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + 16), hex("c7d521eb5d086c78afbfbd8a89192c19"));
  ASSERT_EQ(calculate_card_cryptogram_SCP01(Gp_key, card8.data(), host.data(), out).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + 8), hex("9218dd023e7c7e48"));
  ASSERT_EQ(calculate_host_cryptogram_SCP01(Gp_key, card8.data(), host.data(), out).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + 8), hex("f514aa412f9eb57b"));
  // The MACs and ciphers below them.
  const Bytes five = hex("0102030405");
  // Five bytes are not a whole DES block, so the MAC has to pad them. The fourth argument is the
  // chaining value it starts from.
  ASSERT_EQ(calculate_MAC_3des(Gp_key, five.data(), 5, hex("1112131415161718").data(), out).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + 8), hex("adf7fa8e2c56af55"));
  n = sizeof(out);
  ASSERT_EQ(calculate_enc_3des_cbc(Gp_key, five.data(), 5, out, &n).errorStatus, 0);
  // Five bytes are padded to one block of 8. The next call leaves a full block at 8 bytes, where
  // the SCP02 variant above made 16 of it.
  EXPECT_EQ(Bytes(out, out + n), hex("ca0868ab790be10f"));
  n = sizeof(out);
  ASSERT_EQ(calculate_enc_cbc(Gp_key, host.data(), 8, out, &n).errorStatus, 0);
  EXPECT_EQ(Bytes(out, out + n), hex("ae12ba5c1b05d76e")) << "single DES under the key's first half";
  n = sizeof(out);
  ASSERT_EQ(calculate_enc_ecb_single_des(hex("0123456789abcdef").data(), hex("4e6f772069732074").data(), 8, out, &n)
                .errorStatus,
            0);
  EXPECT_EQ(Bytes(out, out + n), hex("3fa40e8a984d4815"));
  // Five bytes encipher to 8, which do not fit in 4.
  n = 4;
  EXPECT_EQ(calculate_enc_cbc_SCP02(Gp_key, five.data(), 5, out, &n).errorCode, OPGP_ERROR_INSUFFICIENT_BUFFER);
  // The key data field of PUT KEY.
  uint8_t field[22], kcv[3];
  // The field fills the buffer exactly: key type 80, length 10 (16), 16 enciphered key bytes,
  // length 03 and 3 check bytes, together 1 + 1 + 16 + 1 + 3 = 22.
  n = sizeof(field);
  Bytes key = hex("000102030405060708090a0b0c0d0e0f");
  ASSERT_EQ(get_key_data_field(key.data(), 0x80, Gp_key, field, &n, kcv).errorStatus, 0);
  EXPECT_EQ(Bytes(field, field + n), hex("80 10 f1d75e4f0d37c22cb8d54e6253bb40b1 03 ddada1"));
  // The check value is returned twice, at the end of the field and on its own, and both must
  // agree.
  EXPECT_EQ(Bytes(kcv, kcv + 3), hex("ddada1"));
  // Not provided.
  uint8_t sig[128];
  int32_t e;
  EXPECT_EQ(calculate_rsa_signature(five.data(), 5, "key.pem", "", sig).errorCode, OPGP_ERROR_CRYPT);
  EXPECT_EQ(read_public_rsa_key("key.pem", "", sig, &e).errorCode, OPGP_ERROR_CRYPT);
}

TEST(GpHelpers, Receipts) {
  const Bytes cud = hex("0102030405060708090a"), echo = hw::Ese_card::Echo_aid, cm = hex("a0000001510000");
  Bytes del = hex("62683826a3801f7c"), ins = hex("177158afbe050fd1"), load = hex("cd7b4330da9269c8");
  // The first argument is the counter the receipt was made with. It is part of the authenticated
  // data, so each receipt holds for its own counter only.
  EXPECT_EQ(validate_delete_receipt(1, cud.data(), 10, Gp_key, del.data(), echo.data(), 7).errorStatus, 0);
  EXPECT_EQ(validate_install_receipt(2, cud.data(), 10, Gp_key, ins.data(), cm.data(), 7, echo.data(), 7).errorStatus,
            0);
  // The order of the two AIDs counts: the install receipt takes cm before echo, the load receipt
  // echo before cm.
  EXPECT_EQ(validate_load_receipt(3, cud.data(), 10, Gp_key, load.data(), echo.data(), 7, cm.data(), 7).errorStatus,
            0);
  // A changed byte anywhere: the validation fails.
  Bytes changed = del;
  // The last of the eight bytes, so a comparison that stopped early would miss the change.
  changed[7] ^= 0x01;
  OPGP_RESULT_STATUS s = validate_delete_receipt(1, cud.data(), 10, Gp_key, changed.data(), echo.data(), 7);
  EXPECT_EQ(s.errorCode, OPGP_ERROR_VALIDATION_FAILED);
  EXPECT_STREQ(s.errorMessage, "A validation has failed.");
  EXPECT_EQ(validate_delete_receipt(2, cud.data(), 10, Gp_key, del.data(), echo.data(), 7).errorCode,
            OPGP_ERROR_VALIDATION_FAILED)
      << "another counter";
  // Values that do not fit their length byte are refused.
  Bytes long_aid(17), long_cud(256);
  // A length of 256 would become 0 in one byte, and an AID has at most 16 bytes. The correct
  // receipt is passed in both calls, so the lengths alone cause the refusal.
  EXPECT_EQ(validate_delete_receipt(1, cud.data(), 10, Gp_key, del.data(), long_aid.data(), 17).errorCode,
            OPGP_ERROR_INVALID_AID);
  EXPECT_EQ(validate_delete_receipt(1, long_cud.data(), 256, Gp_key, del.data(), echo.data(), 7).errorCode,
            OPGP_ERROR_COMMAND_TOO_LARGE);
}

TEST(GpResult, TextsAndHelpers) {
  struct Row {
    // 64 bits wide because codes such as 0x80301000 are above the largest int32_t. In 32 bits they
    // would turn negative.
    int64_t code;
    const char *text;
  } rows[] = {
      {0, "OPGP_ERROR_SUCCESS"},
      {0x80301000, "A APDU command can't be recognized as a valid T=0 protocol Case 1-4 ISO7816-4 APDU"},
      {0x80303000, "The command is too large for secure messaging."},
      {0x80304000, "A used buffer is too small."},
      {0x8030F007, "The validation of the R-MAC has failed."},
      {0x8030F00B, "The response of the command was invalid."},
      {0x8030F00C, "OPGP_ERROR_CRYPT failed!!!"},
      {0x8030F00E, "SCP03 with security level 3 is not supported."},
      {0x80206A82, "6A82: File not found."},
      {0x80216283, "6283: Card life cycle state is CM_LOCKED."},
      {0x80206C1F, "Wrong length Le: Exact length: 0x1F"},
      {0x802061A0, "Number of response bytes still available: 0xA0"},
      {0x80201234, "Unknown ISO7816 error: 0x1234"},
      {0x80219999, "Unknown ISO7816 error: 0x9999"},
      {0x8030F001, "Unknown Error"},
      {-10, "Unknown Error"},
  };
  // Where a text shows a number, it comes from the low bytes of the code: 6C1F gives 0x1F, 61A0
  // gives 0xA0, and an unknown status word is printed whole.
  for (const Row &r : rows) EXPECT_STREQ(OPGP_stringify_error(r.code), r.text) << std::hex << r.code;
  // Every library code has a text of its own.
  for (int64_t c = 0x80301000; c <= 0x8030F00E; ++c) {
    // The loop runs through the whole range, but codes not in this list are not checked.
    // 0x8030F001 is left out because its text is the fallback, as the table shows.
    bool listed = c == 0x80301000 || c == 0x80302000 || c == 0x80303000 || c == 0x80303001 || c == 0x80304000 ||
                  c == 0x80305000 || c == 0x80305001 || (c % 0x1000 == 0 && c >= 0x80306000 && c <= 0x8030F000) ||
                  (c >= 0x8030F002 && c <= 0x8030F00C) || c == 0x8030F00E;
    if (listed) {
      // Shows only that the text is not the fallback; two codes with the same text would pass.
      EXPECT_STRNE(OPGP_stringify_error(c), "Unknown Error") << std::hex << c;
    }
  }
  // Formatted texts are the calling thread's own.
  std::string a, b;
  std::thread t([&] {
    // The pointer is kept from the first call and read only after a thousand more, while the main
    // thread formats another length. A buffer shared by the threads could then hold the wrong
    // number.
    const char *p = OPGP_stringify_error(0x80206C01);
    for (int i = 0; i < 1000; ++i) OPGP_stringify_error(0x80206C01);
    // Copied inside the thread, because the text belongs to the thread and may be gone once it
    // ends.
    a = p;
  });
  const char *q = OPGP_stringify_error(0x80206C02);
  for (int i = 0; i < 1000; ++i) OPGP_stringify_error(0x80206C02);
  b = q;
  // The join comes before a is read, so the thread's write to it is complete.
  t.join();
  EXPECT_EQ(a, "Wrong length Le: Exact length: 0x01");
  EXPECT_EQ(b, "Wrong length Le: Exact length: 0x02");

  // A length byte of 0 stands for 256, as in a short Le; other values stand for themselves.
  EXPECT_EQ(convert_byte(0), 256u);
  EXPECT_EQ(convert_byte(0x7F), 127u);
  const uint8_t s[] = {0x12, 0x34, 0x56};
  // Reads two bytes from offset 1, high byte first: 34 and 56.
  EXPECT_EQ(get_short(s, 1), 0x3456u);
  OPGP_TLV tlv;
  const uint8_t t1[] = {0x64, 0x02, 0xAA, 0xBB, 0xCC};
  // Returns the bytes used, 2 for tag and length plus 2 of value. The CC after them is left for
  // the next read.
  EXPECT_EQ(read_TLV(t1, 5, &tlv), 4);
  EXPECT_EQ(tlv.tag, 0x64);
  EXPECT_EQ(tlv.value[1], 0xBB);
  // The same bytes cut to 3: the value would end at 4.
  EXPECT_EQ(read_TLV(t1, 3, &tlv), -1) << "past its data";
  const uint8_t t2[] = {0x64, 0x80};
  EXPECT_EQ(read_TLV(t2, 2, &tlv), -1) << "not the short form";
  // A tag alone, with no length byte to read.
  EXPECT_EQ(read_TLV(t1, 1, &tlv), -1);
}

}  // namespace
