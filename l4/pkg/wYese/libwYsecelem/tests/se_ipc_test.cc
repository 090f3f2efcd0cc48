// libsecelem's IPC layer against a scripted "ese_client": the request of
// every operation, how replies are read (short ones give zeros, outputs cut
// to the caller's buffers), what a failure returns, and the transfer
// dataspace opened and closed around every transmit.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "ese_client_protocol.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "kern/registry.h"
#include "scripted_ese.h"
#include "test_support.h"
#include "utee_se.h"

using namespace kern;
using namespace setest;

namespace {

constexpr uint32_t Fail = 0xFFFFFFFF;

// Each test talks to its own scripted server through one capability slot. The slot is registered
// under "ese_client" once for the suite; afterwards tests change just the capability inside it, so
// the name keeps leading to the current test's gate.
class SeIpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kip_set_log_threshold(0);
    add_name("ese_client", slot());
  }
  void SetUp() override { ASSERT_TRUE(cap_copy(slot(), srv_.gate())); }
  void TearDown() override { cap_make_empty(slot()); }
  // The function-local static allocates the index on the first call and hands the same index to
  // the suite set-up and to each test. A fresh index per call would leave the registered name
  // pointing at a slot that nobody fills.
  static Cap_idx slot() {
    static Cap_idx s = cap_alloc();
    return s;
  }
  // Kept for the process: its serving thread may still look at it after
  // the test.
  Scripted_ese &srv_ = kern::test::kept<Scripted_ese>();
};

TEST_F(SeIpc, RequestsOfEveryOperation) {
  uint64_t h = 0, len = 8, readers[4];
  uint32_t n = 3, bits = 0;
  uint8_t buf[16];
  char name[16];
  const uint8_t aid[] = {0xA0, 0x00, 0x00, 0x01, 0x51};
  uint64_t aid_word;
  memcpy(&aid_word, aid, sizeof(aid));
  // Only five of the eight bytes were copied, so the upper three are indeterminate until this mask
  // clears them. On a little-endian machine A0 00 00 01 51 becomes 0x51010000A0, and the library
  // is thereby expected to zero the tail of the last AID word.
  aid_word &= 0xFFFFFFFFFFull;
  // A request starts with the operation number, followed by the handle and any lengths. Operations
  // 15, 17, 19 and 20 are not in the table; the tests below cover them with a window or a
  // dataspace. The rows run in order and share h, n and len, so a row that needs a particular
  // length after an earlier reply has changed it sets len itself.
  struct Row {
    const char *what;
    std::function<uint32_t()> call;
    Words request;
  } rows[] = {
      {"service open", [&] { return utee_se_service_open(&h); }, {0}},
      {"service close", [&] { return utee_se_service_close(0x11); }, {1, 0x11}},
      {"readers", [&] { return utee_se_service_get_readers(0x11, readers, &n); }, {2, 0x11, 3}},
      {"properties", [&] { return utee_se_reader_get_prop(0x22, &bits); }, {3, 0x22}},
      {"name", [&] { return utee_se_reader_get_name(0x22, name, &len); }, {4, 0x22, 8}},
      {"open session", [&] { return utee_se_reader_open_session(0x22, &h); }, {5, 0x22}},
      {"close sessions", [&] { return utee_se_reader_close_sessions(0x22); }, {6, 0x22}},
      {"reset", [&] { return utee_se_reader_jcop_reset(0x22); }, {7, 0x22}},
      {"ATR", [&] { len = 16; return utee_se_session_get_atr(0x33, buf, &len); }, {8, 0x33, 16}},
      {"is closed", [&] { return utee_se_session_is_closed(0x33); }, {9, 0x33}},
      {"session close", [&] { return utee_se_session_close(0x33); }, {10, 0x33}},
      {"close channels", [&] { return utee_se_session_close_channels(0x33); }, {11, 0x33}},
      {"open channel", [&] { return utee_se_session_open_channel(0x33, 1, aid, sizeof(aid), &h); },
       {12, 0x33, 1, 5, aid_word}},
      {"channel close", [&] { return utee_se_channel_close(0x44); }, {13, 0x44}},
      {"select next", [&] { return utee_se_channel_select_next(0x44); }, {14, 0x44}},
      {"channel id", [&] { len = 2; return utee_se_channel_get_current_channelid(0x44, buf, &len); }, {16, 0x44, 2}},
      {"dataspace close", [&] { return se_ds_close(0x55); }, {21, 0x55}},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(r.call(), 0u) << r.what;
    // Stops the test before back() is called on an empty list, which would be undefined.
    ASSERT_FALSE(srv_.requests().empty());
    EXPECT_EQ(srv_.requests().back(), r.request) << r.what;
  }
  // Short replies (the result alone) give zeros.
  EXPECT_EQ(h, 0u);
  // n went in as 3, the room for readers. A reply without a count must overwrite it with 0, or the
  // caller would take three unset handles for real ones.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(bits, 0u);
}

TEST_F(SeIpc, RepliesAreReadWithinTheCallersBuffers) {
  // Readers: 3 answered, room for 2.
  srv_.respond([](const Words &, uint8_t *) { return Answer{0, {word_of(0, 3), 0xA1, 0xA2, 0xA3}}; });
  // The third element lies beyond the room given in n. It starts as 0, so a library that trusted
  // the announced count of 3 would show up by storing 0xA3 there.
  uint64_t readers[3] = {};
  uint32_t n = 2;
  EXPECT_EQ(utee_se_service_get_readers(1, readers, &n), 0u);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(readers[1], 0xA2u);
  EXPECT_EQ(readers[2], 0u);
  // A name of 10 bytes announced into 4; 12 announced with 5 carried.
  srv_.respond([](const Words &, uint8_t *) {
    // The words are the result, the length 10, then the characters packed low byte first:
    // "abcdefgh" and "ij". With room for 4, just "abcd" may arrive; the zeros in name end the
    // string, so a fifth copied byte would break the comparison.
    return Answer{0, {0, 10, 0x6867666564636261ull, 0x6A69}};
  });
  char name[8] = {};
  uint64_t len = 4;
  EXPECT_EQ(utee_se_reader_get_name(1, name, &len), 0u);
  EXPECT_EQ(len, 4u);
  EXPECT_STREQ(name, "abcd");
  // One data word follows the announced length, and a word counts as 8 bytes. The length returned
  // is therefore the smallest of 12 announced, 8 carried and 32 of room. Bytes 5 to 7 come from
  // the word's zero part, and byte 8 keeps its 0xEE.
  srv_.respond([](const Words &, uint8_t *) { return Answer{0, {0, 12, 0x0504030201ull}}; });
  uint8_t atr[32];
  memset(atr, 0xEE, sizeof(atr));
  len = sizeof(atr);
  EXPECT_EQ(utee_se_session_get_atr(1, atr, &len), 0u);
  EXPECT_EQ(len, 8u) << "the bytes the reply carries";
  EXPECT_EQ(atr[4], 5);
  EXPECT_EQ(atr[8], 0xEE);
  // Handles and property bits after the result.
  srv_.respond([](const Words &, uint8_t *) { return Answer{0, {word_of(0, 5), 0xC0FFEE}}; });
  // The same answer serves both calls: opening a session takes the second word as the handle,
  // while the property call takes the 5 that shares the first word with the result.
  uint64_t h = 0;
  uint32_t bits = 0;
  EXPECT_EQ(utee_se_reader_open_session(1, &h), 0u);
  EXPECT_EQ(h, 0xC0FFEEu);
  EXPECT_EQ(utee_se_reader_get_prop(1, &bits), 0u);
  EXPECT_EQ(bits, 5u);
}

TEST_F(SeIpc, FailuresAndTheirResults) {
  uint64_t h = 7;
  // A result word is passed on with label 0, with -38, and with a label that is the result itself,
  // sign-extended (0xFFFF0008 is -65528). The remaining rows give Fail. The positive label carries
  // a result word of 0, which must not be mistaken for success.
  struct Row {
    const char *what;
    Answer answer;
    uint32_t result;
  } rows[] = {
      {"the server's result with -38", {-38, {word_of(int32_t(0xFFFF000C))}}, 0xFFFF000C},
      {"the result as a negative label", {int64_t(int32_t(0xFFFF0008)), {word_of(int32_t(0xFFFF0008))}}, 0xFFFF0008},
      {"a label 0 result", {0, {word_of(int32_t(0xFFFF0006))}}, 0xFFFF0006},
      {"-38 without a result word", {-38, {}}, Fail},
      {"-39", {-39, {}}, Fail},
      {"a gate of no TA", {-2, {}}, Fail},
      {"a positive label", {1, {word_of(0)}}, Fail},
  };
  for (const Row &r : rows) {
    // The answer is captured by value because the server object outlives this table, and a
    // reference to a row would dangle.
    srv_.respond([a = r.answer](const Words &, uint8_t *) { return a; });
    // Restored for each row, so that a write to the output in one row cannot be confused with the
    // state left by another.
    h = 7;
    EXPECT_EQ(utee_se_reader_open_session(1, &h), r.result) << r.what;
    EXPECT_EQ(h, 7u) << r.what << ": not written";
  }
  // The server gone: an IPC error.
  Cap_idx dead = cap_alloc();
  ASSERT_EQ(create_gate(dead), 0);
  // Unlike in the next test, the slot is not empty here. It holds a copy of a gate that is not the
  // scripted server's, so the failure is met in the call itself rather than in the check for a
  // capability.
  ASSERT_TRUE(cap_copy(slot(), dead));
  cap_free(dead);
  EXPECT_EQ(utee_se_session_close(1), Fail);
}

TEST_F(SeIpc, EveryOperationFailsWithoutTheGate) {
  // Undoes the binding made by SetUp. The name stays registered, but the slot behind it no longer
  // holds a capability.
  cap_make_empty(slot());
  uint64_t h, len = 4, readers[1];
  uint32_t n = 1, bits;
  uint8_t buf[8], cmd[4] = {0, 0x10, 0, 0}, rsp[8];
  char name[8];
  std::function<uint32_t()> calls[] = {
      [&] { return utee_se_service_open(&h); },
      [&] { return utee_se_service_close(1); },
      [&] { return utee_se_service_get_readers(1, readers, &n); },
      [&] { return utee_se_reader_get_prop(1, &bits); },
      [&] { return utee_se_reader_get_name(1, name, &len); },
      [&] { return utee_se_reader_open_session(1, &h); },
      [&] { return utee_se_reader_close_sessions(1); },
      [&] { return utee_se_reader_jcop_reset(1); },
      [&] { return utee_se_session_get_atr(1, buf, &len); },
      [&] { return utee_se_session_is_closed(1); },
      [&] { return utee_se_session_close(1); },
      [&] { return utee_se_session_close_channels(1); },
      [&] { return utee_se_session_open_channel(1, 0, nullptr, 0, &h); },
      [&] { return utee_se_channel_close(1); },
      [&] { return utee_se_channel_select_next(1); },
      [&] { return utee_se_channel_get_select_resp(1, buf, &len); },
      [&] { return utee_se_channel_get_current_channelid(1, buf, &len); },
      [&] { return se_ds_close(1); },
  };
  std::string out = kern::test::capture_stdout([&] {
    for (auto &c : calls) EXPECT_EQ(c(), Fail);
    // The earlier calls share len, so the room is set again before the transmits.
    len = sizeof(rsp);
    // Transmits report -3 instead of Fail, the same value as for a dataspace that cannot be made,
    // because opening the dataspace is their first step.
    EXPECT_EQ(utee_se_channel_transmit(1, cmd, 4, rsp, &len), uint32_t(-3));
    EXPECT_EQ(utee_se_direct_transmit(cmd, 4, rsp, &len), uint32_t(-3));
  });
  size_t lines = 0;
  // Stepping p by one past each hit keeps find from returning the same match for ever.
  for (size_t p = 0; (p = out.find("Cannot get ese server cap.", p)) != std::string::npos; ++p) ++lines;
  // The 18 calls of the table and the two transmits make 20 lines. A transmit thus logs once: it
  // gives up after the failed open and does not try the operation or a close.
  EXPECT_EQ(lines, std::size(calls) + 2);
  EXPECT_TRUE(srv_.requests().empty());
}

// Every transmit: open the dataspace (20), the operation, close it (21).
TEST_F(SeIpc, TransmitsGoThroughADataspaceClosedOnEveryPath) {
  std::vector<uint8_t> cmd(300), rsp(64);
  for (size_t i = 0; i < cmd.size(); ++i) cmd[i] = uint8_t(i);
  std::vector<uint8_t> seen;
  srv_.respond(with_ds([&](const Words &req, uint8_t *ds) {
    // In request 17 the command length is the third word, after the operation and the channel
    // handle. The command has to be copied out now, because the response is written from the start
    // of the same dataspace and overwrites it.
    seen.assign(ds, ds + req[2]);
    for (int i = 0; i < 100; ++i) ds[i] = uint8_t(0xB0 + i);
    return Answer{0, {0, 100}};
  }));
  uint64_t len = rsp.size();
  ASSERT_EQ(utee_se_channel_transmit(0x44, cmd.data(), cmd.size(), rsp.data(), &len), 0u);
  EXPECT_EQ(seen, cmd);
  // The server reports 100 bytes and the caller has room for 64, so the smaller number is both
  // copied and returned.
  EXPECT_EQ(len, 64u) << "cut to the room";
  EXPECT_EQ(rsp[63], uint8_t(0xB0 + 63));
  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0], Words{20});
  // The words are the operation, the channel, the command length, the dataspace and the room for
  // the response.
  EXPECT_EQ(reqs[1], (Words{17, 0x44, 300, Ds_id, 64}));
  EXPECT_EQ(reqs[2], (Words{21, Ds_id}));

  // Direct, with a failure: the result, and the close still.
  srv_.respond(with_ds([](const Words &, uint8_t *) { return Answer{-38, {word_of(int32_t(0xFFFF000E))}}; }));
  len = 0x20000;
  std::vector<uint8_t> big(0x20000);
  EXPECT_EQ(utee_se_direct_transmit(cmd.data(), 4, big.data(), &len), 0xFFFF000Eu);
  reqs = srv_.requests();
  // Requests accumulate over the test: 0 to 2 belong to the first transmit, 3 is this one's open,
  // 4 its operation and 5 its close. A direct transmit has no channel, so the command length
  // follows the operation number at once.
  EXPECT_EQ(reqs[4], (Words{19, 4, Ds_id, 0x10000})) << "room cut to 64 KiB";
  EXPECT_EQ(reqs[5][0], 21u);

  // A dataspace that cannot be made: -3, nothing to close. One that does
  // not come with its reply: -4, closed at the server all the same.
  srv_.respond([](const Words &, uint8_t *) { return Answer{-12, {}}; });
  len = 8;
  EXPECT_EQ(utee_se_channel_transmit(1, cmd.data(), 4, rsp.data(), &len), uint32_t(-3));
  // The failed open being the last request shows that neither the operation nor a close followed
  // it.
  EXPECT_EQ(srv_.ops().back(), 20u);
  // Each label is 0 here, so the -4 comes from the absent dataspace and not from an error label.
  // The reply still carries the id, which is what the close needs.
  srv_.respond([](const Words &req, uint8_t *) { return Answer{0, req[0] == 20 ? Words{Ds_id} : Words{}}; });
  EXPECT_EQ(utee_se_channel_transmit(1, cmd.data(), 4, rsp.data(), &len), uint32_t(-4));
  EXPECT_EQ(srv_.requests().back(), (Words{21, Ds_id}));

  // Refused before anything is sent.
  size_t before = srv_.requests().size();
  // One byte over 64 KiB. Too much response room is quietly cut, as above, but a command that is
  // too long is refused, since cutting it would send a different command.
  std::vector<uint8_t> huge(0x10001);
  len = 8;
  EXPECT_EQ(utee_se_channel_transmit(1, huge.data(), huge.size(), rsp.data(), &len), 0xFFFF0006u);
  EXPECT_EQ(utee_se_direct_transmit(nullptr, 4, rsp.data(), &len), 0xFFFF0006u);
  EXPECT_EQ(srv_.requests().size(), before);
}

TEST_F(SeIpc, SelectResponseThroughTheWindow) {
  // The page gets a pattern in which byte 4095 is 0xFD (12285 modulo 256), so the last byte copied
  // can be told from the 0xEE filling of the caller's buffer.
  for (int i = 0; i < 4096; ++i) srv_.page()[i] = uint8_t(i * 3);
  // 5000 announced: at most the buffer and 4096 bytes.
  srv_.respond([](const Words &, uint8_t *) { return Answer{0, {0, 5000}, false, true}; });
  std::vector<uint8_t> resp(6000, 0xEE);
  uint64_t len = resp.size();
  ASSERT_EQ(utee_se_channel_get_select_resp(0x44, resp.data(), &len), 0u);
  // The smallest of 5000 announced, 6000 of room and the 4096 bytes of the page. Reading on to
  // 5000 would leave the window.
  EXPECT_EQ(len, 4096u);
  EXPECT_EQ(resp[4095], uint8_t(4095 * 3));
  EXPECT_EQ(resp[4096], 0xEE);
  auto req = srv_.requests().back();
  ASSERT_EQ(req.size(), 4u);
  EXPECT_EQ(req[0], 15u);
  // The request carries the caller's full room; the limit of one page is applied when the reply is
  // copied.
  EXPECT_EQ(req[2], 6000u);
  EXPECT_EQ(req[3] & 0xFFF, 0u) << "a page-aligned window";
  len = 10;
  ASSERT_EQ(utee_se_channel_get_select_resp(0x44, resp.data(), &len), 0u);
  EXPECT_EQ(len, 10u);
  // A page that does not come is not read.
  srv_.respond([](const Words &, uint8_t *) { return Answer{0, {0, 100}}; });
  len = 100;
  // The reply claims success and 100 bytes, but the page was not sent with it. The call has to
  // fail, or the caller would get whatever the window held before, and len must keep its value.
  EXPECT_EQ(utee_se_channel_get_select_resp(0x44, resp.data(), &len), Fail);
  EXPECT_EQ(len, 100u);
  // A failure copies nothing.
  srv_.respond([](const Words &, uint8_t *) { return Answer{-38, {word_of(int32_t(0xFFFF0006))}}; });
  // The earlier successful calls wrote to this buffer, so it is filled again; otherwise the check
  // of resp[0] would look at their data.
  std::fill(resp.begin(), resp.end(), 0xEE);
  len = 100;
  EXPECT_EQ(utee_se_channel_get_select_resp(0x44, resp.data(), &len), 0xFFFF0006u);
  EXPECT_EQ(len, 100u);
  EXPECT_EQ(resp[0], 0xEE);
}

}  // namespace
