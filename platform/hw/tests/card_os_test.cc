// The card operating system of the eSE model, APDU by APDU: length forms,
// channels, SELECT first and next, the applets and the status word fault.
#include <gtest/gtest.h>

#include "card_os.h"

using namespace hw;
using Bytes = std::vector<uint8_t>;

namespace {

// Feeds APDUs to one simulated card and compares complete responses, status word included. The
// table rows run in order on the same Card_os and build on each other: a selection, an opened
// channel or a closed one carries over to later rows, so inserting or moving a row changes the
// expected answers after it. The helpers build the SELECT commands and the expected answers to
// them.
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes select(uint8_t cla, const Bytes &aid, uint8_t p2 = 0) {
  return cat({cla, 0xA4, 0x04, p2, uint8_t(aid.size())}, aid);
}
// The outer length covers the inner tag and length bytes as well: a 5-byte AID gives 6F 07 84 05
// and then the AID.
Bytes fci(const Bytes &aid) { return cat({0x6F, uint8_t(aid.size() + 2), 0x84, uint8_t(aid.size())}, aid); }
const Bytes Ok = {0x90, 0x00};

TEST(CardOs, ApduTable) {
  Card_os os;
  const Bytes &echo = Ese_card::Echo_aid, &sel = Ese_card::Select_aid;
  // 300 is 0x012C, the extended Lc used below, and too long for a one-byte Lc.
  Bytes ext(300);
  for (size_t i = 0; i < ext.size(); ++i) ext[i] = uint8_t(i);
  struct Row {
    const char *what;
    Bytes command, response;
  } rows[] = {
      {"the card manager echoes nothing", {0x00, 0x10, 0x00, 0x00}, {0x6D, 0x00}},
      {"too short", {0x00, 0xA4}, {0x67, 0x00}},
      {"Lc does not match", {0x00, 0x01, 0x00, 0x00, 0x05, 0x01}, {0x67, 0x00}},
      {"a closed logical channel", {0x01, 0xA4, 0x04, 0x00, 0x00}, {0x68, 0x81}},
      {"an unknown AID", select(0x00, {0xF0, 0x00}), {0x6A, 0x82}},
      {"select the prefix: echo first", select(0x00, Ese_card::Aid_prefix), cat(fci(echo), Ok)},
      {"next occurrence", select(0x00, Ese_card::Aid_prefix, 0x02), cat(fci(sel), Ok)},
      {"no third occurrence", select(0x00, Ese_card::Aid_prefix, 0x02), {0x6A, 0x82}},
      {"open a logical channel", {0x00, 0x70, 0x00, 0x00, 0x01}, {0x01, 0x90, 0x00}},
      {"select echo on channel 1", select(0x01, echo), cat(fci(echo), Ok)},
      {"short echo with Le", {0x81, 0x10, 0x00, 0x00, 0x02, 0xAB, 0xCD, 0x00}, {0xAB, 0xCD, 0x90, 0x00}},
      {"extended echo", cat(cat({0x01, 0x10, 0x00, 0x00, 0x00, 0x01, 0x2C}, ext), {0x00, 0x00}), cat(ext, Ok)},
      {"extended Lc 0 is wrong", {0x01, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x67, 0x00}},
      {"two more channels, then none", {0x00, 0x70, 0x00, 0x00, 0x01}, {0x02, 0x90, 0x00}},
      {"", {0x00, 0x70, 0x00, 0x00, 0x01}, {0x03, 0x90, 0x00}},
      {"", {0x00, 0x70, 0x00, 0x00, 0x01}, {0x6A, 0x81}},
      {"close channel 2", {0x00, 0x70, 0x80, 0x02}, Ok},
      {"channel 2 is closed", {0x02, 0xA4, 0x04, 0x00, 0x00}, {0x68, 0x81}},
      {"the basic channel cannot close", {0x00, 0x70, 0x80, 0x00}, {0x6A, 0x86}},
      {"the echo applet has no select response to set", cat({0x01, 0x53, 0x00, 0x00, 0x03}, {1, 2, 3}),
       {1, 2, 3, 0x90, 0x00}},
      {"the card manager neither", cat({0x03, 0x53, 0x00, 0x00, 0x03}, {1, 2, 3}), {0x6D, 0x00}},
  };
  for (const Row &r : rows) EXPECT_EQ(os.process(r.command), r.response) << r.what;
  // Channels 1, 2 and 3 were opened and 2 was closed again; the basic channel is not counted.
  EXPECT_EQ(os.open_channels(), 2u);
  EXPECT_EQ(os.log().size(), std::size(rows));
  // Row 10, counted from 0, is the short echo, whose CLA 0x81 names channel 1.
  EXPECT_EQ(os.log()[10].channel, 1u);
  EXPECT_EQ(os.log().back().channel, 3u);

  // The select-response applet takes a new answer, up to 5000 bytes.
  Bytes big(Ese_card::Max_select_response, 0x5E);
  EXPECT_EQ(os.process(select(0x00, sel)), cat(fci(sel), Ok));
  // The applet must be selected first, as the line above does. 0x1388 is 5000, so Lc matches the
  // size of `big`; 0x1389 below is one byte over the limit.
  EXPECT_EQ(os.process(cat({0x00, 0x53, 0x00, 0x00, 0x00, 0x13, 0x88}, big)), Ok);
  EXPECT_EQ(os.process(select(0x00, sel)), cat(big, Ok));
  Bytes too_big(Ese_card::Max_select_response + 1);
  EXPECT_EQ(os.process(cat({0x00, 0x53, 0x00, 0x00, 0x00, 0x13, 0x89}, too_big)), (Bytes{0x67, 0x00}));

  // A status word for the next APDU only; a reset closes the channels.
  os.answer_sw(0x6F00, 1);
  EXPECT_EQ(os.process(select(0x00, echo)), (Bytes{0x6F, 0x00}));
  EXPECT_EQ(os.process(select(0x00, echo)), cat(fci(echo), Ok));
  os.reset();
  EXPECT_EQ(os.open_channels(), 0u);
  // Echo was selected just before the reset, so 6D00 shows that the basic channel is back at the
  // card manager.
  EXPECT_EQ(os.process({0x00, 0x10, 0x00, 0x00}), (Bytes{0x6D, 0x00}));
}

TEST(CardOs, AnswerToReset) {
  Bytes atr = Card_os::atr();
  ASSERT_GE(atr.size(), 4u);
  EXPECT_EQ(atr[0], 0x3B);
  EXPECT_EQ(atr[3] & 0x0F, 1) << "T=1";
  uint8_t x = 0;
  // The XOR starts at byte 1 because the check byte does not cover the initial character; with the
  // check byte included the result must be 0.
  for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
  EXPECT_EQ(x, 0) << "TCK";
}

}  // namespace
