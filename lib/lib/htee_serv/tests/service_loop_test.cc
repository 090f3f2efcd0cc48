// The service loop against the in-process fake of the system calls.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_sys.h"
#include "htee_serv.h"

namespace {

using fwk::test::Fake_sys;

// Shared with the handler and the disconnect callback, which are plain function pointers and can
// carry no state of their own. SetUp resets it, so nothing leaks from one test into the next.
struct Seen {
  std::vector<uint32_t> sessions;
  int disconnects = 0;
  int result = 0;
  bool write_output = true;
} g_seen;

// The command picks the behaviour: 2 fills part of parameter 1, which must then be a memory output
// of at least 2 bytes, 3 changes a value in parameter 0, and others only record the session.
int handler(uint32_t session, uint32_t command, uint32_t types, vq_param p[4]) {
  g_seen.sessions.push_back(session);
  if (command == 2 && g_seen.write_output) memset(p[1].mem.buffer, 'o', 2);  // half of a 4-byte output
  if (command == 3) p[0].value.a = p[0].value.b + 1;
  return g_seen.result;
}

int on_disconnect(int, const vq_service_def *) {
  ++g_seen.disconnects;
  return 0;
}

const uuid_t Someone = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

// Builds the bytes a client would send: the 104-byte header plus just the payload given. Sizes and
// payload are independent, so a test can announce more than it sends. At most four sizes fit.
std::vector<uint8_t> msg(uint32_t session, uint32_t command, uint32_t types, std::vector<uint32_t> sizes = {},
                         std::vector<uint8_t> payload = {}) {
  vq_msg m;
  memset(&m, 0, sizeof m);
  m.session = session;
  m.command = command;
  m.paramTypes = types;
  for (size_t i = 0; i < sizes.size(); ++i) m.params[i].mem.size = sizes[i];
  m.payload_size = uint32_t(payload.size());
  if (!payload.empty()) memcpy(m.payload, payload.data(), payload.size());
  auto *b = reinterpret_cast<uint8_t *>(&m);
  return std::vector<uint8_t>(b, b + VQ_MSG_HEADER + payload.size());
}

// Starts from zeros and copies no more than a vq_msg holds, so fields beyond a short reply read as
// zero.
vq_msg reply(const std::vector<uint8_t> &bytes) {
  vq_msg m;
  memset(&m, 0, sizeof m);
  memcpy(&m, bytes.data(), std::min(bytes.size(), sizeof m));
  return m;
}

// Runs one service through the real loop: a test queues messages and events in the fake, the loop
// consumes them, and the test inspects what was sent, closed and logged.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = Seen{};
    // The ring holds 8 messages per channel, the all-zero allowed_client admits every peer, and
    // there are no init or connect callbacks. The service state keeps a pointer to def_, so def_
    // must outlive it.
    def_ = {"com.halvorn.velquin.t", 8, 4096, 3, 0, 0, {}, nullptr, nullptr, on_disconnect, handler};
    ASSERT_EQ(init_services(&def_, 1, &state_), 0);
    // accept() raises its event on this handle, so a test that creates the service again must
    // refresh it.
    port_ = state_.port;
  }
  // Channels still open end with a hang-up, which frees their state.
  void TearDown() override {
    // A refused channel never got a cookie and its state is already freed, so it gets no hang-up.
    for (int chan : chans_)
      if (fake_.cookies.count(chan)) event(chan, fwk::Ev::Hup);
  }
  // A client accepted on `chan`.
  void accept(int chan, uuid_t peer = Someone) {
    chans_.push_back(chan);
    fake_.accepts.push_back({chan, peer});
    // The client is queued before the event because the Ready handler accepts at once. The cookie
    // is left null here; the handler is reached only if the wait fills in the one registered with
    // set_cookie.
    fake_.events.push_back({uint32_t(port_), fwk::Ev::Ready, nullptr});
    run();
  }
  // Every scripted event through dispatch_event.
  void run() {
    while (!fake_.events.empty()) htee_serv_wait_once("test", buf_);
  }
  // Returns only once the queue is empty, so a test can check the effects right after it.
  void event(int chan, uint32_t bits) {
    fake_.events.push_back({uint32_t(chan), bits, nullptr});
    run();
  }
  Fake_sys fake_;
  vq_service_def def_;
  vq_srv_state state_{};
  int port_ = -1;
  std::vector<int> chans_;
  uint8_t buf_[VQ_RECV_BUF];
};

TEST_F(Loop, AnyClientIsAcceptedAndAnswered) {
  for (int chan : {10, 11}) {
    // One peer has a real identity and one is all zero; with no allowed client named, both must
    // get in.
    uuid_t peer = chan == 10 ? Someone : zero_uuid;
    accept(chan, peer);
    EXPECT_TRUE(fake_.cookies.count(chan)) << chan;
    fake_.inbox[chan].push_back(msg(5, 3, 0x3, {}, {}));
    event(chan, fwk::Ev::Msg);
    ASSERT_EQ(fake_.sent[chan].size(), 1u);
    vq_msg r = reply(fake_.sent[chan][0]);
    EXPECT_EQ(r.session, 5u);
    EXPECT_EQ(r.kind, 0u);
    // The identity is copied from the channel's state for each message, so the second round must
    // replace the first one's.
    EXPECT_TRUE(uuid_compare(vq_current_peer(), &peer));
  }
  EXPECT_TRUE(fake_.logged("server accept! connect it!"));
}

TEST_F(Loop, AnAllowedClientOnlyWhenTheDescriptorNamesOne) {
  // The port is closed before the descriptor changes, then created again with the new one.
  kill_services(&def_, 1, &state_);
  def_.allowed_client = Someone;
  ASSERT_EQ(init_services(&def_, 1, &state_), 0);
  port_ = state_.port;
  // The zero identity is a wildcard in the descriptor only; a peer that presents it is refused
  // like any other mismatch.
  accept(20, zero_uuid);
  EXPECT_TRUE(fake_.logged("[HTEE_handle_port]sorry , your identity is rejected!"));
  EXPECT_EQ(fake_.closed.back(), 20);
  accept(21, Someone);
  EXPECT_TRUE(fake_.cookies.count(21));
}

TEST_F(Loop, EightQueuedMessagesAreFetchedByOneEventAndAnsweredInOrder) {
  accept(10);
  // Eight is the descriptor's msg_num, so the ring fills exactly. A ninth message would wait for
  // another event, since a single event fills the ring once.
  for (uint32_t s = 1; s <= 8; ++s) fake_.inbox[10].push_back(msg(s, 0, 0));
  event(10, fwk::Ev::Msg);
  EXPECT_EQ(g_seen.sessions, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // All eight fetched before the first read.
  int gets = 0;
  // Counts the fetches that come before the first read; alternating fetch and read would give 1
  // instead of 8.
  for (const auto &c : fake_.calls) {
    if (c.name == "read_msg") break;
    gets += c.name == "get_msg";
  }
  EXPECT_EQ(gets, 8);
  ASSERT_EQ(fake_.sent[10].size(), 8u);
  for (uint32_t s = 0; s < 8; ++s) EXPECT_EQ(reply(fake_.sent[10][s]).session, s + 1);
  EXPECT_EQ(fake_.count("put_msg"), 8);
}

TEST_F(Loop, BadSizesGetNoReplyAndTheRingGoesOn) {
  accept(10);
  std::vector<uint8_t> big = msg(1, 0, 0);
  // One more than the 1024-byte payload limit, refused whatever the message's real length.
  reinterpret_cast<vq_msg *>(big.data())->payload_size = 1025;
  // 60 bytes cannot hold the 104-byte header.
  std::vector<uint8_t> short_hdr(60, 0);
  std::vector<uint8_t> short_payload = msg(3, 0, 0x4, {8}, std::vector<uint8_t>(8, 1));
  short_payload.resize(short_payload.size() - 4);  // 4 of the 8 announced bytes missing
  // The parameter claims 16 input bytes but the payload has 8; accepting it would let the handler
  // read past what arrived.
  std::vector<uint8_t> in_past_payload = msg(4, 0, 0x4, {16}, std::vector<uint8_t>(8, 1));
  // The outputs add up to 1025, one byte more than a reply can carry, though each fits alone.
  std::vector<uint8_t> out_too_big = msg(5, 0, 0x0505, {1000, 25});
  for (auto &m : {big, short_hdr, short_payload, in_past_payload, out_too_big}) fake_.inbox[10].push_back(m);
  fake_.inbox[10].push_back(msg(9, 0, 0));
  event(10, fwk::Ev::Msg);
  // Only the good one was handled and answered; the channel stays.
  EXPECT_EQ(g_seen.sessions, (std::vector<uint32_t>{9}));
  ASSERT_EQ(fake_.sent[10].size(), 1u);
  EXPECT_EQ(reply(fake_.sent[10][0]).session, 9u);
  EXPECT_TRUE(fake_.logged("invalid VQ msg payload size(1025)"));
  EXPECT_EQ(g_seen.disconnects, 0);
  EXPECT_TRUE(fake_.cookies.count(10));
}

TEST_F(Loop, AnErrorResultStillReplies) {
  accept(10);
  // Negative, yet not VQ_DROP_CLIENT: only that one value ends the channel. Other results go no
  // further than this comparison and are not put in the reply.
  g_seen.result = int(0xFFFF0005);
  fake_.inbox[10].push_back(msg(1, 3, 0x3));
  event(10, fwk::Ev::Msg);
  ASSERT_EQ(fake_.sent[10].size(), 1u);
}

// The drop result becomes a nonzero return from HTEE_handle_msg, and HTEE_handle_chan then ends
// the channel: no reply, one disconnect call, then the close.
TEST_F(Loop, DropEndsTheChannelThroughDisconnect) {
  accept(10);
  g_seen.result = VQ_DROP_CLIENT;
  fake_.inbox[10].push_back(msg(1, 0, 0));
  fake_.inbox[10].push_back(msg(2, 0, 0));
  event(10, fwk::Ev::Msg);
  EXPECT_TRUE(fake_.sent[10].empty());
  EXPECT_EQ(g_seen.disconnects, 1);
  EXPECT_EQ(fake_.closed.back(), 10);
  // The second message, fetched but never read, was released too.
  EXPECT_EQ(fake_.count("put_msg"), 2);
}

TEST_F(Loop, AMessageWithAHangUpIsAnsweredThenTheChannelEnds) {
  accept(10);
  fake_.inbox[10].push_back(msg(1, 0, 0));
  // Both bits arrive in one event. Messages go first, because ending the channel frees the state
  // they need.
  event(10, fwk::Ev::Msg | fwk::Ev::Hup);
  EXPECT_EQ(fake_.sent[10].size(), 1u);
  EXPECT_EQ(g_seen.disconnects, 1);
  EXPECT_EQ(fake_.closed.back(), 10);
}

TEST_F(Loop, OutputBytesTheHandlerLeavesGoOutAsZeros) {
  accept(10);
  // An earlier client's bytes sit in the receive buffer.
  fake_.inbox[10].push_back(msg(1, 0, 0x4, {64}, std::vector<uint8_t>(64, 0xEE)));
  // Parameter 0 is an empty input and parameter 1 a 4-byte output, of which command 2 writes 2.
  // The other two must come from the cleared reply, not from the 0xEE bytes left by the message
  // before.
  fake_.inbox[10].push_back(msg(2, 2, 0x0504, {0, 4}));
  event(10, fwk::Ev::Msg);
  ASSERT_EQ(fake_.sent[10].size(), 2u);
  vq_msg r = reply(fake_.sent[10][1]);
  EXPECT_EQ(r.payload_size, 4u);
  EXPECT_EQ(0, memcmp(r.payload, "oo\0\0", 4));
}

TEST_F(Loop, AFailedReadIsReleasedAndEndsTheChannel) {
  accept(10);
  fake_.inbox[10].push_back(msg(1, 0, 0));
  fake_.fail["read_msg"] = -7;
  event(10, fwk::Ev::Msg);
  // The message is released even though its read failed, and only once.
  EXPECT_EQ(fake_.count("put_msg"), 1);
  EXPECT_TRUE(fake_.logged("failed (-7) to read_msg for chan (10)"));
  EXPECT_EQ(g_seen.disconnects, 1);
}

TEST_F(Loop, APortErrorMakesThePortAgain) {
  int creates = fake_.count("port_create");
  // On a port a hang-up takes the error path, unlike on a channel, where it ends one client.
  event(port_, fwk::Ev::Hup);
  EXPECT_TRUE(fake_.logged("error event (0x4) for port"));
  EXPECT_EQ(fake_.count("port_create"), creates + 1);
  EXPECT_TRUE(fake_.logged("(port_create com.halvorn.velquin.t)"));
  EXPECT_NE(state_.port, -1);
  // Destroying the record clears its def, so the handler must save the pointer first to create the
  // port again.
  EXPECT_EQ(state_.def, &def_);
}

TEST_F(Loop, AChannelOfAServiceWithoutDisconnectLogsIt) {
  kill_services(&def_, 1, &state_);
  def_.disconnect = nullptr;
  def_.name = "com.halvorn.velquin.srv.sys";
  ASSERT_EQ(init_services(&def_, 1, &state_), 0);
  port_ = state_.port;
  accept(10);
  event(10, fwk::Ev::Hup);
  // The missing callback is only logged; the state is still freed and the channel closed.
  EXPECT_TRUE(fake_.logged("srv disconnect handler is NULL"));
  EXPECT_EQ(fake_.closed.back(), 10);
}

TEST_F(Loop, ConnectMayRefuseAChannel) {
  kill_services(&def_, 1, &state_);
  // Connect runs before set_cookie, so a refused channel is closed without a cookie.
  def_.connect = [](int, const vq_service_def *) { return VQ_DROP_CLIENT; };
  ASSERT_EQ(init_services(&def_, 1, &state_), 0);
  port_ = state_.port;
  accept(10);
  EXPECT_FALSE(fake_.cookies.count(10));
  EXPECT_EQ(fake_.closed.back(), 10);
}

TEST(Services, DescriptorsWithoutHandlerAreRefusedLikeNullOnes) {
  Fake_sys fake;
  vq_service_def def = {"x", 8, 4096, 3, 0, 0, {}, nullptr, nullptr, nullptr, nullptr};
  vq_srv_state st{};
  EXPECT_EQ(_create_service(&def, &st), -8);
  EXPECT_EQ(_create_service(nullptr, &st), -8);
  EXPECT_TRUE(fake.logged("null service specified"));
  // The descriptor is checked before any system call, so nothing has to be undone.
  EXPECT_EQ(fake.count("port_create"), 0);
}

TEST(Services, TheFirstFailureStopsInit) {
  Fake_sys fake;
  int inits = 0;
  // A lambda that captures nothing converts to the function pointer the descriptor needs, so the
  // counter is reached through a static.
  static int *p_inits;
  p_inits = &inits;
  vq_service_def defs[2] = {
      {"a", 8, 4096, 3, 0, 0, {}, [](const vq_service_def *) { ++*p_inits; }, nullptr, nullptr, handler},
      {"b", 8, 4096, 3, 0, 0, {}, [](const vq_service_def *) { ++*p_inits; }, nullptr, nullptr, handler}};
  vq_srv_state st[2] = {};
  fake.fail["port_create"] = -2;
  EXPECT_EQ(init_services(defs, 2, st), -2);
  EXPECT_TRUE(fake.logged("Failed (-2) to create service a"));
  // The first service fails before its init callback, and the second is never tried.
  EXPECT_EQ(inits, 0);
  // A failed cookie destroys the record.
  fake.fail["set_cookie"] = -7;
  // Getting -7 means port_create succeeded this time, so there is a port to close. The record
  // started with port 0; the -1 below comes from _destroy_service.
  EXPECT_EQ(_create_service(&defs[1], &st[1]), -7);
  EXPECT_EQ(st[1].port, -1);
}

// --- the request to the normal world ----------------------------------------------------

class Ree : public ::testing::Test {
 protected:
  // The request goes to the channel in vq_handle, which the loop sets before calling a handler. No
  // handler runs here, so the test sets it.
  void SetUp() override { vq_handle = 10; }
  // The normal world's answer, as the next message on the channel.
  void answer(vq_msg a, size_t len) {
    // len is separate from payload_size so an answer can be cut short; it must not exceed
    // sizeof(vq_msg).
    auto *b = reinterpret_cast<uint8_t *>(&a);
    fake_.inbox[10].push_back(std::vector<uint8_t>(b, b + len));
  }
  Fake_sys fake_;
};

TEST_F(Ree, AddIsSentAsKindOneAndTheAnswerLands) {
  uint8_t out[4] = {};
  vq_param p[4] = {};
  p[0].value.a = 2;
  p[1].value.a = 5;
  p[3].mem = {out, 4};
  vq_msg a;
  memset(&a, 0, sizeof a);
  a.params[2].value.a = 7;
  a.params[3].mem = {reinterpret_cast<void *>(0xdead), 4};  // the answer's address is never used
  memcpy(a.payload, "abcd", 4);
  a.payload_size = 4;
  // Queued before the call, which waits for its answer and returns only with a result.
  answer(a, VQ_MSG_HEADER + 4);
  // The types read from the low byte: 2, 2, 1, 5. Value directions are not looked at on the way
  // back, so parameter 2 takes the answer's 7 although its type is TZPT_VALUE_INPUT.
  ASSERT_EQ(HTEE_ReeServiceCall(999, REE_SERVICE_CMD_ADD, 0x05010202, p), 0);
  vq_msg sent = reply(fake_.sent[10][0]);
  EXPECT_EQ(sent.kind, 1u);
  EXPECT_EQ(sent.session, 999u);
  EXPECT_EQ(sent.payload_size, 4u);  // every memory parameter goes out
  EXPECT_EQ(p[2].value.a, 7u);
  EXPECT_EQ(p[3].mem.buffer, out);
  EXPECT_EQ(0, memcmp(out, "abcd", 4));
  EXPECT_EQ(fake_.count("put_msg"), 1);
}

TEST_F(Ree, ShortOrOversizedAnswersGiveNothing) {
  struct Case {
    const char *what;
    size_t len;
    uint32_t payload_size;
  } cases[] = {{"shorter than the header", 60, 0},
               {"shorter than header and output", VQ_MSG_HEADER + 2, 4},
               {"payload size above 1024", VQ_MSG_HEADER + 4, 1025}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t out[4] = {9, 9, 9, 9};
    vq_param p[4] = {};
    p[0].mem = {out, 4};
    vq_msg a;
    // A nonzero fill makes any byte copied from a refused answer show up in out.
    memset(&a, 0xAB, sizeof a);
    a.payload_size = c.payload_size;
    a.params[1].value.a = 1234;
    answer(a, c.len);
    // The limits are 60 < 104, then 106 < 104 + 4; the last answer is long enough but announces
    // 1025.
    EXPECT_EQ(HTEE_ReeServiceCall(999, 1, 0x5, p), -1);
    EXPECT_EQ(0, memcmp(out, "\x09\x09\x09\x09", 4));
    // Parameters are copied back last, so a refusal leaves the caller's values alone, even in the
    // 60-byte case, where this field did arrive.
    EXPECT_NE(p[1].value.a, 1234u);
  }
  EXPECT_EQ(fake_.count("put_msg"), 3);
}

TEST_F(Ree, AFailedReadIsStillReleased) {
  vq_msg a;
  memset(&a, 0, sizeof a);
  answer(a, VQ_MSG_HEADER);
  fake_.fail["read_msg"] = -3;
  vq_param p[4] = {};
  // The read's own error code comes back, not the -1 used for malformed answers.
  EXPECT_EQ(HTEE_ReeServiceCall(1, 1, 0, p), -3);
  EXPECT_EQ(fake_.count("put_msg"), 1);
}

TEST(Dispatch, EventsWithoutHandlerOrHandle) {
  Fake_sys fake;
  uint8_t buf[16];
  // An event with no bits returns before its cookie is looked at, so handle 5 stays open.
  fwk::uevent empty{5, 0, nullptr};
  dispatch_event(&empty, buf, sizeof buf);
  EXPECT_TRUE(fake.logged("got an empty event"));
  fwk::uevent bad{uint32_t(-1), 8, nullptr};
  dispatch_event(&bad, buf, sizeof buf);
  EXPECT_TRUE(fake.logged("got an event (0x8) with invalid handle (-1)"));
  // A real handle with no cookie has nobody to serve it, so the dispatcher closes it.
  fwk::uevent stray{7, 8, nullptr};
  dispatch_event(&stray, buf, sizeof buf);
  EXPECT_TRUE(fake.logged("no handler for event (0x8) with handle 7"));
  EXPECT_EQ(fake.closed.back(), 7);
  // A null event reaches panic, which the fake turns into an exception the test can catch.
  EXPECT_THROW(dispatch_event(nullptr, buf, sizeof buf), fwk::test::Fake_end);
}

}  // namespace
