// The internal IPC client: across processes against the fake broker, and
// its answers checked against the in-process fake.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "demo_service.h"
#include "fake_sys.h"
#include "fw_system.h"
#include "int_ipc.h"
#include "probe.h"

namespace {

using fwk::test::Fw_system;
using Programs = std::vector<fwk::test::Program_line>;
constexpr uint32_t Long = 1000000;
constexpr const char *Probe = "com.halvorn.velquin.probe";

class Across : public ::testing::Test {
 protected:
  // Runs three programs: the broker, a demo target and a probe. The tests talk only to the probe,
  // which makes the int_ipc calls in its own process and reports what they returned.
  Across() : sys_(Programs{{"broker", "fw_fake_broker", {}}, {"demo", "fw_demo", {}}, {"probe", "fw_probe", {Probe}}}) {}
  void SetUp() override {
    ASSERT_TRUE(sys_.ok());
    ch_ = sys_.connect(Probe);
    ASSERT_TRUE(ch_);
  }
  // With text, p0 is a memory input (0x0204); without it, p0 holds the two values (0x0201). The
  // probe's answer comes in p1 both ways.
  vq_msg call(uint32_t command, uint32_t a, uint32_t b, const char *text = nullptr) {
    vq_msg m = fwc::request(0, command, text ? 0x0204 : 0x0201);
    if (text) {
      m.payload_size = uint32_t(strlen(text) + 1);
      memcpy(m.payload, text, m.payload_size);
      m.params[0].mem.size = m.payload_size;
    } else {
      m.params[0].value = {a, b};
    }
    vq_msg r;
    memset(&r, 0, sizeof r);
    // A failed call would return less than a header; r is zeroed, so the checks after it still
    // read defined values.
    EXPECT_GE(ch_->call(m, &r, Long), int(VQ_MSG_HEADER));
    return r;
  }
  // Moves on by one character after each match, so overlapping matches count too.
  size_t count_in_log(const std::string &prog, const std::string &text) {
    std::string log = sys_.log(prog);
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  Fw_system sys_;
  std::unique_ptr<fwc::Channel> ch_;
};

TEST_F(Across, SessionsShareOneBrokerConnection) {
  vq_msg r1 = call(PROBE_IPC_CREATE, 0, 0, DEMO_PORT);
  vq_msg r2 = call(PROBE_IPC_CREATE, 0, 0, DEMO_PORT);
  // A create answers with the session id in p1.a and the result in p1.b; a call or a close answers
  // with its result in p1.a.
  EXPECT_EQ(r1.params[1].value.b, 0u);
  EXPECT_EQ(r2.params[1].value.b, 0u);
  EXPECT_NE(r1.params[1].value.a, r2.params[1].value.a);
  // The broker's lines up to the second session are in.
  ASSERT_TRUE(sys_.wait_log("broker", "session " + std::to_string(r2.params[1].value.a) + " for"));
  // Two sessions but one connection: the second creation used the cached broker channel. Counting
  // is meaningful only because the wait above has let the broker's log catch up.
  EXPECT_EQ(count_in_log("broker", "client connected"), 1u);
  EXPECT_EQ(sys_.count("sessions"), 2u);
  // A call, then the close: the broker's session goes.
  vq_msg c = call(PROBE_IPC_CALL, r1.params[1].value.a, DEMO_NOP);
  EXPECT_EQ(c.params[1].value.a, 0u);
  vq_msg x = call(PROBE_IPC_CLOSE, r1.params[1].value.a, 0);
  EXPECT_EQ(x.params[1].value.a, 0u);
  // Closing the first session leaves the second one open.
  EXPECT_EQ(sys_.count("sessions"), 1u);
}

TEST_F(Across, AMissingPortFailsWhenTheWaitRunsOut) {
  auto t0 = std::chrono::steady_clock::now();
  vq_msg r = call(PROBE_IPC_CREATE, 0, 0, "com.halvorn.velquin.nobody");
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(int(r.params[1].value.b), fwk::Err::Timed_out);
  // 10000 x 0.01 is 100 ms; 99 leaves room for the cast, which drops the fraction.
  EXPECT_GE(ms, 99);  // 10000 system ms at a scale of 0.01
  EXPECT_TRUE(sys_.wait_log("probe", "connect port failed"));
  // The target's connect failed before the broker was asked for a session.
  EXPECT_EQ(sys_.count("sessions"), 0u);
}

TEST_F(Across, ATargetThatDropsTheCallerGivesACommunicationError) {
  vq_msg r = call(PROBE_IPC_CREATE, 0, 0, DEMO_PORT);
  ASSERT_EQ(r.params[1].value.b, 0u);
  vq_msg c = call(PROBE_IPC_CALL, r.params[1].value.a, DEMO_DROP);
  // The communication error of the exchange passes through UTEE_TeeServiceCall unchanged.
  EXPECT_EQ(c.params[1].value.a, 0xFFFF000Eu);
  EXPECT_TRUE(sys_.wait_log("probe", "tee service call failed"));
}

TEST_F(Across, CloseBeforeAnyCreate) {
  // The probe has just started and has created nothing, so it has no broker channel and the close
  // stops there, whatever the session id.
  vq_msg r = call(PROBE_IPC_CLOSE, 5, 0);
  EXPECT_EQ(r.params[1].value.a, 0xFFFF0000u);
  EXPECT_TRUE(sys_.wait_log("probe", "close session failed"));
}

// --- against the in-process fake ------------------------------------------------------

class Fake : public ::testing::Test {
 protected:
  static constexpr int Broker = 50, Target = 51;
  void SetUp() override {
    // The cached channel is a global shared by all tests in this process; resetting it makes the
    // creation below connect to the broker again.
    int_ipc_init();
    k_.connect_results[INT_IPC_BROKER] = Broker;
    k_.connect_results[DEMO_PORT] = Target;
    // Queued in the order the creation waits: first for the broker, then for the target.
    k_.events.push_back({Broker, fwk::Ev::Ready, nullptr});
    k_.events.push_back({Target, fwk::Ev::Ready, nullptr});
    vq_msg a = fwc::request(0, TZCMD_SYS_SESSION_CREATE, 0x204);
    a.params[1].value.a = 7;
    // The reply is a bare header, as session id 7 is a value and needs no payload.
    push(Broker, a, VQ_MSG_HEADER);
    // Plays the kernel's user data with a single slot: a put stores the value and a get returns
    // it, whatever the session.
    k_.on_ioctl = [this](uint32_t, uint32_t op, void *rec) {
      auto *r = static_cast<htee_session_req *>(rec);
      if (op == SESSION_PUT_OBJ) data_ = r->data;
      if (op == SESSION_GET_OBJ) r->data = data_;
      return 0;
    };
    uint32_t s = 0;
    ASSERT_EQ(UTEE_CreateSession(DEMO_PORT, &s), 0u);
    ASSERT_EQ(s, 7u);
    // The creation stored the target's channel, 51, as the session's user data.
    ASSERT_EQ(data_, uint64_t(Target));
  }
  // Forgets the channel without closing it, so the exit destructor does not try to close a number
  // that only this fake knew.
  void TearDown() override { int_ipc_init(); }
  // len sets how many bytes arrive, apart from the payload size the message announces, so a test
  // can make the two disagree.
  void push(int ch, const vq_msg &m, size_t len) {
    auto *b = reinterpret_cast<const uint8_t *>(&m);
    k_.inbox[ch].push_back(std::vector<uint8_t>(b, b + len));
  }
  fwk::test::Fake_sys k_;
  uint64_t data_ = 0;
};

TEST_F(Fake, AShortReplyCopiesNothing) {
  uint8_t out[8];
  // The buffer holds 0x33 and the reply 0x77, so even a partial copy would show.
  memset(out, 0x33, sizeof out);
  vq_param p[4] = {};
  p[0].mem = {out, 8};
  vq_msg a = fwc::request(7, 1, 0x5);
  memset(a.payload, 0x77, 8);
  a.payload_size = 8;
  a.params[1].value.a = 99;
  push(Target, a, VQ_MSG_HEADER + 4);  // 4 of the 8 output bytes
  EXPECT_EQ(UTEE_TeeServiceCall(7, 1, 0x5, p), 0xFFFF000Eu);
  // Not even the 4 bytes that did arrive were copied.
  for (uint8_t b : out) EXPECT_EQ(b, 0x33);
  EXPECT_EQ(k_.count("put_msg"), 2);  // the broker's reply and this one
  // A payload size above 1024 is refused the same way.
  a.payload_size = 1025;
  push(Target, a, VQ_MSG_HEADER + 8);
  EXPECT_EQ(UTEE_TeeServiceCall(7, 1, 0x5, p), 0xFFFF000Eu);
  // A whole reply lands.
  a.payload_size = 8;
  push(Target, a, VQ_MSG_HEADER + 8);
  EXPECT_EQ(UTEE_TeeServiceCall(7, 1, 0x5, p), 0u);
  EXPECT_EQ(out[7], 0x77);
  // The caller's own pointer is still there after the reply's parameters were copied over.
  EXPECT_EQ(p[0].mem.buffer, out);
}

TEST_F(Fake, AFailedChannelCloseStillClosesTheBrokersSession) {
  // The fake now fails each close with -7, which hits the target's channel first.
  k_.fail["close"] = -7;
  push(Broker, fwc::request(0, TZCMD_SYS_SESSION_CLOSE, 1), VQ_MSG_HEADER);
  // The creation in SetUp already sent the broker a message, so the check is for exactly one more.
  size_t before = k_.sent[Broker].size();
  // The broker accepted the close, so the channel's own failure is what comes back.
  EXPECT_EQ(UTEE_CloseSession(7), TZ_RESULT(-7));
  ASSERT_EQ(k_.sent[Broker].size(), before + 1);
  vq_msg sent;
  // The header is enough: the close request has only a value and no payload.
  memcpy(&sent, k_.sent[Broker].back().data(), VQ_MSG_HEADER);
  EXPECT_EQ(sent.command, uint32_t(TZCMD_SYS_SESSION_CLOSE));
  EXPECT_EQ(sent.params[0].value.a, 7u);
  EXPECT_TRUE(k_.logged("failed close channel"));
}

TEST_F(Fake, AReadFailureIsReleasedAndReported) {
  vq_param p[4] = {};
  push(Target, fwc::request(7, 1, 0), VQ_MSG_HEADER);
  // The message is there to be fetched and only its read fails, so this takes the path where it
  // must still be released.
  k_.fail["read_msg"] = -4;
  EXPECT_EQ(UTEE_TeeServiceCall(7, 1, 0, p), 0xFFFF000Eu);
  EXPECT_TRUE(k_.logged("read msg from chan failed, ret = -4"));
  // One for the broker's reply in SetUp and one for the message that could not be read.
  EXPECT_EQ(k_.count("put_msg"), 2);
  // Inputs past 1024 bytes are refused before anything is sent.
  static uint8_t big[1025];
  // A single input one byte over the limit; type 0x4 makes p0 a memory input.
  p[0].mem = {big, sizeof big};
  EXPECT_EQ(UTEE_TeeServiceCall(7, 1, 0x4, p), 0xFFFF0006u);
  EXPECT_TRUE(k_.logged("invalid input gp params in service call"));
}

}  // namespace
