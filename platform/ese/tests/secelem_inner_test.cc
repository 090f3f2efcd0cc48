// The inner secure-element manager over the real link and the eSE model:
// handles owned by their record, channels at the card, what a transmit may
// send, select responses, a reset.
#include <gtest/gtest.h>

#include <cstring>

#include "lib_secelem_inner.h"
#include "link_fixture.h"

using namespace esetest;

namespace {

// Only the last UUID byte differs between two records made here, so a comparison that stops before
// the end of the UUID would take one client for the other.
ese_client_record record(uint8_t last) {
  ese_client_record r{};
  r.uuid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, last}};
  return r;
}

// Handles stay 0 where a step of open() failed.
struct Opened {
  uint64_t service = 0, reader = 0, session = 0;
};

class Inner : public ::testing::Test {
 protected:
  // Each test builds a new m_, and the previous one's device was deleted with it, so the manager
  // is made to forget its old state before it is started on the new device.
  void SetUp() override {
    se_inner_forget_all();
    ASSERT_EQ(p73_spi_readers_init(tee_se_manager_init(m_.dev)), 0);
  }
  // Takes a client from nothing to a session on the first reader; n goes in as the room for one
  // handle. The checks are EXPECT because a fatal ASSERT cannot be used in a function that returns
  // a value.
  Opened open(ese_client_record *r) {
    Opened o;
    uint32_t n = 1;
    EXPECT_EQ(syscall_se_service_open(r, &o.service), 0);
    EXPECT_EQ(syscall_se_service_get_readers(r, o.service, &o.reader, &n), 0);
    EXPECT_EQ(syscall_se_reader_open_session(r, o.reader, &o.session), 0);
    return o;
  }
  // A logical of 0 asks for the basic channel and 1 for a logical one. Both statuses are compared
  // as unsigned, the form the SE_ERR values take in the other checks. The result is 0 if the call
  // wrote no handle.
  uint64_t channel(ese_client_record *r, uint64_t session, uint64_t logical, const Bytes &aid,
                   int32_t expect = 0) {
    uint64_t ch = 0;
    EXPECT_EQ(uint32_t(syscall_se_session_open_channel(r, session, logical, aid.data(), aid.size(), &ch)),
              uint32_t(expect));
    return ch;
  }
  // n goes in as the buffer's capacity, 0x10000 data bytes and two status bytes, and comes back as
  // the answer's length. When a failure is expected the result is empty.
  Bytes transmit(ese_client_record *r, uint64_t ch, const Bytes &cmd, int32_t expect = 0) {
    Bytes rsp(0x10002);
    uint64_t n = rsp.size();
    EXPECT_EQ(uint32_t(syscall_se_channel_transmit(r, ch, cmd.data(), cmd.size(), rsp.data(), &n)),
              uint32_t(expect));
    rsp.resize(expect == 0 ? n : 0);
    return rsp;
  }
  // No channel handle is passed: the command's own class byte names the channel.
  Bytes direct(ese_client_record *r, const Bytes &cmd, int32_t expect = 0) {
    Bytes rsp(0x10002);
    uint64_t n = rsp.size();
    EXPECT_EQ(uint32_t(syscall_se_direct_transmit(r, cmd.data(), cmd.size(), rsp.data(), &n)),
              uint32_t(expect));
    rsp.resize(expect == 0 ? n : 0);
    return rsp;
  }

  Link_models m_;
  ese_client_record a_ = record(0xA), b_ = record(0xB);
};

TEST_F(Inner, HandlesServeOnlyTheirOwner) {
  Opened a = open(&a_);
  uint64_t ch = channel(&a_, a.session, 1, hw::Ese_card::Echo_aid);
  ASSERT_NE(ch, 0u);
  // B gets a service and a session of its own, so the refusals below come from ownership and not
  // from B having nothing open.
  open(&b_);
  uint8_t buf[64];
  uint64_t len = sizeof(buf);
  uint32_t prop = 0, n = 4;
  uint64_t h = 0, readers[4];
  // One data byte, 0x42; the echo applet returns it followed by the status 90 00.
  Bytes echo = {0x00, 0x10, 0x00, 0x00, 0x01, 0x42};
  // B names each of A's handles.
  EXPECT_EQ(uint32_t(syscall_se_service_get_readers(&b_, a.service, readers, &n)), SE_ERR_BAD_PARAMS);
  EXPECT_EQ(uint32_t(syscall_se_reader_get_prop(&b_, a.reader, &prop)), SE_ERR_BAD_PARAMS);
  EXPECT_EQ(uint32_t(syscall_se_reader_open_session(&b_, a.reader, &h)), SE_ERR_BAD_PARAMS);
  EXPECT_EQ(uint32_t(syscall_se_session_get_atr(&b_, a.session, buf, &len)), SE_ERR_BAD_PARAMS);
  // This query has no error for a foreign handle: it reports the session as closed, although A
  // still sees it open at the end of the test.
  EXPECT_EQ(syscall_se_session_is_closed(&b_, a.session), 1);
  EXPECT_EQ(uint32_t(syscall_se_session_open_channel(&b_, a.session, 1, nullptr, 0, &h)), SE_ERR_BAD_PARAMS);
  transmit(&b_, ch, echo, int32_t(SE_ERR_BAD_PARAMS));
  EXPECT_EQ(uint32_t(syscall_se_channel_close(&b_, ch)), SE_ERR_BAD_PARAMS);
  EXPECT_EQ(uint32_t(syscall_se_channel_get_select_resp(&b_, ch, buf, &len)), SE_ERR_BAD_PARAMS);
  EXPECT_EQ(uint32_t(syscall_se_session_close(&b_, a.session)), SE_ERR_BAD_PARAMS);
  EXPECT_EQ(uint32_t(syscall_se_service_close(&b_, a.service)), SE_ERR_BAD_PARAMS);
  // A record at A's address with another TA's UUID is not A.
  ese_client_record other = a_;
  // 0x01020304 becomes 0x01020305; all else is copied from A.
  other.uuid.timeLow ^= 1;
  transmit(&other, ch, echo, int32_t(SE_ERR_BAD_PARAMS));
  // A's handles still work.
  EXPECT_EQ(transmit(&a_, ch, echo), (Bytes{0x42, 0x90, 0x00}));
  EXPECT_EQ(syscall_se_session_is_closed(&a_, a.session), 0);
  EXPECT_EQ(syscall_se_reader_get_prop(&a_, a.reader, &prop), 0);
  EXPECT_EQ(prop, SE_PROP_PRESENT | SE_PROP_TEE_ONLY | SE_PROP_SELECT_RESPONSE);
}

TEST_F(Inner, ChannelsAndWhatATransmitMaySend) {
  Opened a = open(&a_), b = open(&b_);
  uint64_t basic = channel(&a_, a.session, 0, hw::Ese_card::Echo_aid);
  // The basic channel has one user at a time across clients, and A holds it.
  channel(&b_, b.session, 0, {}, int32_t(SE_ERR_ACCESS_CONFLICT));
  uint64_t la = channel(&a_, a.session, 1, hw::Ese_card::Echo_aid);
  uint64_t lb = channel(&b_, b.session, 1, hw::Ese_card::Echo_aid);
  // Three channels are open, but the card's count leaves out the basic one.
  EXPECT_EQ(m_.card.open_channels(), 2u);
  uint8_t id[4];
  uint64_t len = sizeof(id);
  ASSERT_EQ(syscall_se_channel_get_current_channelid(&a_, la, id, &len), 0);
  ASSERT_EQ(len, 1u);
  EXPECT_EQ(id[0], 1);

  // The class byte gets the channel's number, whatever the TA wrote.
  size_t before = m_.card.apdu_log().size();
  EXPECT_EQ(transmit(&a_, la, {0x03, 0x10, 0x00, 0x00, 0x01, 0x07}), (Bytes{0x07, 0x90, 0x00}));
  // The 0x40 bit is replaced along with the channel bits: 0x43 goes out as 0x01, just as 0x03
  // does.
  EXPECT_EQ(transmit(&a_, la, {0x43, 0x10, 0x00, 0x00, 0x01, 0x08}), (Bytes{0x08, 0x90, 0x00}));
  auto log = m_.card.apdu_log();
  ASSERT_EQ(log.size(), before + 2);
  EXPECT_EQ(log[before].command[0], 0x01);
  EXPECT_EQ(log[before + 1].command[0], 0x01);
  // MANAGE CHANNEL is refused and never reaches the card; SELECT by name
  // passes.
  transmit(&a_, la, {0x00, 0x70, 0x80, 0x02}, int32_t(SE_ERR_BAD_PARAMS));
  transmit(&a_, basic, {0x00, 0x70, 0x00, 0x00, 0x01}, int32_t(SE_ERR_BAD_PARAMS));
  EXPECT_EQ(m_.card.apdu_log().size(), before + 2);
  EXPECT_EQ(transmit(&a_, la, select_apdu(0x00, hw::Ese_card::Select_aid)).back(), 0x00);

  // Direct: the basic channel or one of the caller's, never MANAGE CHANNEL.
  uint8_t lb_num[1];
  len = 1;
  // B's number is read back because it serves as the class byte of the direct commands below.
  ASSERT_EQ(syscall_se_channel_get_current_channelid(&b_, lb, lb_num, &len), 0);
  EXPECT_EQ(direct(&a_, {0x00, 0x10, 0x00, 0x00, 0x01, 0x09}), (Bytes{0x09, 0x90, 0x00}));
  // The same bytes are refused from A and accepted from B, so the owner of the channel decides,
  // not the number.
  direct(&a_, {lb_num[0], 0x10, 0x00, 0x00, 0x01, 0x09}, int32_t(SE_ERR_BAD_PARAMS));
  EXPECT_EQ(direct(&b_, {lb_num[0], 0x10, 0x00, 0x00, 0x01, 0x0A}), (Bytes{0x0A, 0x90, 0x00}));
  direct(&b_, {0x00, 0x70, 0x80, 0x01}, int32_t(SE_ERR_BAD_PARAMS));
  // Two bytes are less than the four-byte command header.
  direct(&a_, {0x00, 0x10}, int32_t(SE_ERR_BAD_PARAMS));

  // Closing a session closes its channels at the card; the basic channel
  // is free again.
  EXPECT_EQ(syscall_se_session_close(&a_, a.session), 0);
  // Of the two logical channels, A's is gone and B's remains.
  EXPECT_EQ(m_.card.open_channels(), 1u);
  EXPECT_EQ(syscall_se_session_is_closed(&a_, a.session), 1);
  // The request that met the access conflict above now succeeds.
  channel(&b_, b.session, 0, {});
}

TEST_F(Inner, SelectNextAndSelectResponses) {
  Opened a = open(&a_);
  // The prefix matches more than one applet: the first select takes the echo applet, and
  // select_next moves the same channel on to the next match.
  uint64_t ch = channel(&a_, a.session, 1, hw::Ese_card::Aid_prefix);
  Bytes resp(4096);
  uint64_t len = resp.size();
  ASSERT_EQ(syscall_se_channel_get_select_resp(&a_, ch, resp.data(), &len), 0);
  EXPECT_EQ(Bytes(resp.begin() + 4, resp.begin() + 11), hw::Ese_card::Echo_aid);
  ASSERT_EQ(syscall_se_channel_select_next(&a_, ch), 0);
  // len was overwritten with the response's length, so the capacity is set again before each call.
  len = resp.size();
  ASSERT_EQ(syscall_se_channel_get_select_resp(&a_, ch, resp.data(), &len), 0);
  EXPECT_EQ(Bytes(resp.begin() + 4, resp.begin() + 11), hw::Ese_card::Select_aid);
  // Two applets match the prefix, so a second step finds none; the channel stays open, as the
  // count below shows.
  EXPECT_EQ(uint32_t(syscall_se_channel_select_next(&a_, ch)), SE_ERR_ITEM_NOT_FOUND);
  channel(&a_, a.session, 1, {0xF0, 0x00}, int32_t(SE_ERR_ITEM_NOT_FOUND));
  EXPECT_EQ(m_.card.open_channels(), 1u) << "the channel of a failed select is closed";

  // 5000 bytes at the card: 4096 written, the whole length reported.
  m_.card.set_select_response(Bytes(5000, 0x5E));
  uint64_t sel = channel(&a_, a.session, 1, hw::Ese_card::Select_aid);
  // Clears the earlier response, so the final comparison can only pass on bytes written by this
  // call.
  std::fill(resp.begin(), resp.end(), 0);
  len = 4096;
  ASSERT_EQ(syscall_se_channel_get_select_resp(&a_, sel, resp.data(), &len), 0);
  // 5000 bytes plus the two status bytes, which lie beyond the 4096 that were copied.
  EXPECT_EQ(len, 5002u);
  EXPECT_EQ(resp, Bytes(4096, 0x5E));
}

TEST_F(Inner, AResetClosesEveryChannelAndInjectedAnswers) {
  Opened a = open(&a_);
  uint64_t ch = channel(&a_, a.session, 1, hw::Ese_card::Echo_aid);
  ASSERT_EQ(syscall_se_reader_jcop_reset(&a_, a.reader), 0);
  EXPECT_EQ(m_.card.open_channels(), 0u);
  // The handle outlives the reset, so the error is a bad state and not bad parameters, and the
  // owner can still close it.
  transmit(&a_, ch, {0x00, 0x10, 0x00, 0x00}, int32_t(SE_ERR_BAD_STATE));
  EXPECT_EQ(syscall_se_channel_close(&a_, ch), 0);
  EXPECT_EQ(m_.card.link_stats().resets, 2u) << "the reader's start and this one";

  // The last argument limits the injected answer to one call: the first open fails and writes no
  // handle, the second reaches the real code.
  se_inner_inject("reader_open_session", int32_t(SE_ERR_ITEM_NOT_FOUND), 1);
  uint64_t s = 0;
  EXPECT_EQ(uint32_t(syscall_se_reader_open_session(&a_, a.reader, &s)), SE_ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(syscall_se_reader_open_session(&a_, a.reader, &s), 0);
  // A mute card: the link's failure is a communication error.
  m_.card.set_mute(true);
  uint64_t h = 0;
  EXPECT_EQ(uint32_t(syscall_se_session_open_channel(&a_, s, 1, nullptr, 0, &h)), SE_ERR_COMMUNICATION);
}

}  // namespace
