// The IPC record: what travels, what comes back, and the refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_monitor.h"
#include "test_support.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "scripted_gate.h"
#include "wy_sys.h"

namespace {

using kern::test::Scripted_gate;

// Exercises the IPC record functions against real gates served by other threads. Most tests script
// a server's answer, make one call from the test thread, then compare both the record and the
// message the server noted. Printed lines are checked by capturing standard output, because part
// of the behaviour shows nowhere else. The last test runs the wait loop itself as the server and
// speaks to it with hand-made images. Time is scaled for the length of each test and set back
// afterwards, so that the change does not reach tests outside this fixture.
class SysIpc : public ::testing::Test {
 protected:
  void SetUp() override { kern::set_time_scale(0.01); }
  void TearDown() override { kern::set_time_scale(1.0); }
};

// The pointer leads into the message's own storage, so the message must outlive it.
const uint8_t *bytes_of(const Scripted_gate::Msg &m) {
  return reinterpret_cast<const uint8_t *>(m.words.data());
}

// The gateway's interrupt-state answer: {u8 4, u8 0, two bytes padding, u32}.
Scripted_gate::Answer irq_state_answer(uint32_t result, kern::Utcb *u) {
  // Clears the word first, so the two padding bytes are 0. Header and u32 together fill exactly
  // the one word that the tag announces.
  u->mr[0] = 0;
  auto *img = reinterpret_cast<uint8_t *>(u->mr);
  img[0] = 4;
  img[1] = 0;
  memcpy(img + 4, &result, 4);
  return {false, kern::Msg_tag(0, 1)};
}

TEST_F(SysIpc, CallSendsTheImageAndReadsTheInterruptStateAnswer) {
  Scripted_gate srv([](const Scripted_gate::Msg &, kern::Utcb *u) {
    return irq_state_answer(0x12345678, u);
  });
  // The driver framework's interrupt-state record: state, irq, argument.
  wy_sys_ipc_msg msg{};
  // One byte of state and two 4-byte values, packed without padding: 1 + 4 + 4.
  msg.data_len = 9;
  msg.data[0] = 1;
  int32_t irq = 0x2A;
  uint32_t arg = 0xA0B0C0D0;
  memcpy(msg.data + 1, &irq, 4);
  memcpy(msg.data + 5, &arg, 4);
  ASSERT_EQ(wy_sys_ipc_call(srv.gate(), &msg, WY_SYS_IPC_TIMEOUT_NEVER), 0);

  auto m = srv.msgs();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].label, 0);
  EXPECT_EQ(m[0].words.size(), 2u);  // 2 + 9 bytes
  EXPECT_EQ(m[0].items, 0u);
  const uint8_t *b = bytes_of(m[0]);
  EXPECT_EQ(b[0], 9);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(b[2], 1);
  // Record offsets move up by the 2 header bytes: irq from 1 to 3, the argument from 5 to 7.
  EXPECT_EQ(memcmp(b + 3, &irq, 4), 0);
  EXPECT_EQ(memcmp(b + 7, &arg, 4), 0);

  // The answer's u32 is the record's first four data bytes.
  uint32_t answer;
  memcpy(&answer, msg.data, 4);
  EXPECT_EQ(answer, 0x12345678u);
  EXPECT_EQ(msg.data_len, 0);
  EXPECT_EQ(msg.cap_len, 0);
  // Bytes 4 to 8 held part of the request before the call, so this also shows that the old data is
  // cleared and not merely overwritten at the front.
  for (size_t i = 4; i < MAX_DATA_LEN; ++i) ASSERT_EQ(msg.data[i], 0) << i;
}

TEST_F(SysIpc, ReplyDataIsBoundedByWhatTheReplyCarries) {
  struct Case {
    const char *what;
    unsigned reply_words;
    uint8_t claimed_len;
    size_t copied;
  } cases[] = {
      {"no words", 0, 0, 0},
      {"length beyond the words", 1, 100, 4},
      {"length beyond the record", 63, 200, MAX_DATA_LEN},
      {"exact", 2, 12, 12},
  };
  // A reply of w words has room for 8w - 4 data bytes: 1 word gives 4, 2 words give 12. With 63
  // words there is room for 500, so the record's own size is the limit for a claim of 200.
  for (const Case &c : cases) {
    Scripted_gate srv([&](const Scripted_gate::Msg &, kern::Utcb *u) {
      // Every register byte is marked, so a byte copied from beyond the permitted length would
      // show up as 0xAB in the record.
      memset(u->mr, 0xAB, sizeof(u->mr));
      reinterpret_cast<uint8_t *>(u->mr)[0] = c.claimed_len;
      return Scripted_gate::Answer{false, kern::Msg_tag(0, c.reply_words)};
    });
    wy_sys_ipc_msg msg{};
    // A different mark from the server's: a byte that is neither copied nor cleared would still
    // read 0x11.
    memset(msg.data, 0x11, sizeof(msg.data));
    msg.data_len = 1;
    ASSERT_EQ(wy_sys_ipc_call(srv.gate(), &msg, WY_SYS_IPC_TIMEOUT_NEVER), 0) << c.what;
    for (size_t i = 0; i < MAX_DATA_LEN; ++i)
      ASSERT_EQ(msg.data[i], i < c.copied ? 0xAB : 0) << c.what << " byte " << i;
  }
}

TEST_F(SysIpc, CallRefusesBadArgumentsBeforeAnyIpc) {
  Scripted_gate srv;
  kern::Cap_idx empty = kern::cap_alloc();
  // This slot has a proper index but holds nothing, so it passes the first half of target_ok and
  // fails the second. Cap_invalid in the table covers the first half.
  kern::cap_make_empty(empty);
  struct Case {
    const char *what;
    uint8_t data_len, cap_len;
    kern::Cap_idx cap;
    uint32_t timeout;
    int result;
    const char *line;
  } cases[] = {
      {"data 129", 129, 0, srv.gate(), WY_SYS_IPC_TIMEOUT_NEVER, -101, "Bad argument "},
      {"caps 9", 1, 9, srv.gate(), WY_SYS_IPC_TIMEOUT_NEVER, -101, "Bad argument "},
      {"time-out 1000", 1, 0, srv.gate(), 1000, -101, "Bad argument "},
      {"invalid index", 1, 0, kern::Cap_invalid, WY_SYS_IPC_TIMEOUT_NEVER, -102,
       "Invalid target capability"},
      {"empty slot", 1, 0, empty, WY_SYS_IPC_TIMEOUT_2S, -102, "Invalid target capability"},
  };
  for (const Case &c : cases) {
    wy_sys_ipc_msg msg{};
    msg.data_len = c.data_len;
    msg.cap_len = c.cap_len;
    int r = 0;
    std::string out = kern::test::capture_stdout([&] { r = wy_sys_ipc_call(c.cap, &msg, c.timeout); });
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
  }
  // Checked once after the whole table: none of the refused calls may have reached the server.
  EXPECT_TRUE(srv.msgs().empty());
}

TEST_F(SysIpc, CallFailures) {
  // The 2 s form against a server that never answers: -113.
  Scripted_gate silent([](const Scripted_gate::Msg &, kern::Utcb *) {
    // The flag tells the server to send no answer, so the caller's 2 s limit has to end the call.
    return Scripted_gate::Answer{true, {}};
  });
  wy_sys_ipc_msg msg{};
  msg.data_len = 1;
  int r = 0;
  std::string out = kern::test::capture_stdout(
      [&] { r = wy_sys_ipc_call(silent.gate(), &msg, WY_SYS_IPC_TIMEOUT_2S); });
  EXPECT_EQ(r, -113);
  EXPECT_NE(out.find("--sent message is error :error = 3"), std::string::npos) << out;
  EXPECT_NE(out.find("Sent message timeout [system code 3]"), std::string::npos) << out;

  // A gate whose maker destroyed it, still held in a slot of ours: the slot
  // is valid, the call fails in the IPC (code 1, gone): -106 in both forms.
  kern::Cap_idx g = kern::cap_alloc();
  kern::create_gate(g);
  kern::Cap_idx held = kern::cap_alloc();
  // The copy keeps a filled slot after the original is freed, so the argument check passes and the
  // failure comes from the IPC itself.
  kern::cap_copy(held, g);
  kern::cap_free(g);
  struct Form {
    uint32_t timeout;
    const char *line;
  } forms[] = {
      {WY_SYS_IPC_TIMEOUT_NEVER, "--sent message fail.[system code] = 1\n"},
      {WY_SYS_IPC_TIMEOUT_2S, "--sent message is error :error = 1\n"},
  };
  for (const Form &f : forms) {
    SCOPED_TRACE(f.line);
    // The record can be used again without resetting: a failed call leaves data_len at 1, whereas
    // a successful one sets it to 0.
    out = kern::test::capture_stdout([&] { r = wy_sys_ipc_call(held, &msg, f.timeout); });
    EXPECT_EQ(r, -106);
    EXPECT_NE(out.find(f.line), std::string::npos) << out;
    // The second line belongs to a receive time-out alone; another error code in the 2 s form must
    // not print it.
    EXPECT_EQ(out.find("Sent message timeout"), std::string::npos) << out;
  }
  kern::cap_free(held);
}

TEST_F(SysIpc, CallWithCapabilityCountGivesItsReceiveSlotsBack) {
  Scripted_gate srv([](const Scripted_gate::Msg &, kern::Utcb *u) {
    return irq_state_answer(0, u);
  });
  wy_sys_ipc_msg msg{};
  msg.data_len = 1;
  // Asks for two receive slots while the scripted answer brings no capability, which must still
  // count as success.
  msg.cap_len = 2;
  std::string out;
  int r = 0;
  out = kern::test::capture_stdout([&] { r = wy_sys_ipc_call(srv.gate(), &msg, WY_SYS_IPC_TIMEOUT_NEVER); });
  EXPECT_EQ(r, 0);
  EXPECT_NE(out.find("[Warnings]cap len is Not Equal with sent cap len"), std::string::npos) << out;
  // A count left above 0 would offer the freed slots to this thread's next IPC.
  EXPECT_EQ(kern::utcb()->rcv.ncaps, 0);
  EXPECT_EQ(srv.msgs()[0].items, 0u);  // the record's own capabilities are not sent
}

TEST_F(SysIpc, SendAndWait) {
  Scripted_gate srv;
  wy_sys_ipc_msg msg{};
  msg.data_len = 3;
  msg.data[0] = 'a';
  msg.data[2] = 'c';
  ASSERT_EQ(wy_sys_ipc_send(srv.gate(), &msg, kern::Timeout_never), 0);
  // A send brings no answer to wait on, so the test waits until the server thread has noted the
  // message before it reads the list.
  ASSERT_TRUE(srv.wait_msgs(1));
  auto m = srv.msgs()[0];
  // 2 header bytes and 3 data bytes fit in one word; data[0] lies at image byte 2 and data[2] at
  // byte 4.
  EXPECT_EQ(m.words.size(), 1u);
  EXPECT_EQ(bytes_of(m)[0], 3);
  EXPECT_EQ(bytes_of(m)[2], 'a');
  EXPECT_EQ(bytes_of(m)[4], 'c');

  msg.data_len = 129;
  EXPECT_EQ(wy_sys_ipc_send(srv.gate(), &msg, kern::Timeout_never), -101);
  EXPECT_EQ(wy_sys_ipc_send(kern::Cap_invalid, &msg, kern::Timeout_never), -102);

  // Wait: label >> 2 of the gate a message came on; a time-out is -106.
  uint64_t label = 0;
  EXPECT_EQ(wy_sys_ipc_wait(kern::Timeout_never, nullptr, &label), -101);
  std::string out = kern::test::capture_stdout(
      [&] { EXPECT_EQ(wy_sys_ipc_wait(kern::timeout_rcv_us(1000), &msg, &label), -106); });
  EXPECT_NE(out.find("ipc wait fail [system code 3]"), std::string::npos) << out;

  wy_cap_t gate = 0;
  ASSERT_EQ(wy_sys_ipc_gate_create(kern::thread_self(), 1, nullptr), -101);
  ASSERT_EQ(wy_sys_ipc_gate_create(kern::thread_self(), 0x55, &gate), 0);
  // The gate delivers to this thread, so the message has to come from another one; sending to
  // itself without a time-out would block before the wait below.
  std::thread sender([gate] {
    wy_sys_ipc_msg m{};
    m.data_len = 1;
    wy_sys_ipc_send(gate, &m, kern::Timeout_never);
  });
  // A non-zero start value, so that the 0 expected at the end must have been written by the wait.
  msg.data_len = 7;
  ASSERT_EQ(wy_sys_ipc_wait(kern::Timeout_never, &msg, &label), 0);
  sender.join();
  EXPECT_EQ(label, 0x55u);
  EXPECT_EQ(msg.data_len, 0);
}

TEST_F(SysIpc, GateBindChecksBothCapabilities) {
  kern::Cap_idx g = kern::cap_alloc();
  kern::create_gate(g);
  EXPECT_EQ(wy_sys_ipc_gate_bind(g, kern::Cap_invalid, 1), -102);
  EXPECT_EQ(wy_sys_ipc_gate_bind(kern::Cap_invalid, kern::thread_self(), 1), -102);
  // g is passed as the output here and still names the gate afterwards, because a refused create
  // does not write it. The bind below relies on that.
  EXPECT_EQ(wy_sys_ipc_gate_create(kern::Cap_invalid, 1, &g), -102);
  ASSERT_EQ(wy_sys_ipc_gate_bind(g, kern::thread_self(), 0x21), 0);
  std::thread sender([g] {
    wy_sys_ipc_msg m{};
    wy_sys_ipc_send(g, &m, kern::Timeout_never);
  });
  wy_sys_ipc_msg msg{};
  uint64_t label = 0;
  ASSERT_EQ(wy_sys_ipc_wait(kern::Timeout_never, &msg, &label), 0);
  sender.join();
  EXPECT_EQ(label, 0x21u);
}

// The wait loop: a refused request gets no reply and the next is served;
// replies carry the record's image and its capabilities.
std::atomic<uint64_t> loop_gate{0};
// Runs on the loop's thread, so kern::utcb() gives the registers that hold the request. It reads
// them before returning, since the loop then builds the reply in the same place.
int loop_handler(uint64_t label, wy_sys_ipc_msg *reply) {
  const uint8_t *req = reinterpret_cast<const uint8_t *>(kern::utcb()->mr);
  if (req[2] == 1) return -1;  // data byte 0 == 1: refuse
  reply->data_len = 2;
  reply->data[0] = uint8_t(label);
  reply->data[1] = 'k';
  reply->cap_len = 1;
  reply->caps[0] = loop_gate.load();
  return 0;
}

TEST_F(SysIpc, WaitLoopServesAndRefuses) {
  std::atomic<kern::Cap_idx> gate{kern::Cap_invalid};
  // Detached because the loop does not return. The thread stays alive after the test, so it must
  // not touch the captured local once it has stored the gate there.
  std::thread([&] {
    wy_cap_t g;
    wy_sys_ipc_gate_create(kern::thread_self(), 0x33, &g);
    // Stored before gate, which releases the test thread: by the first request the handler already
    // finds its capability. It is a global because the handler is a plain function pointer and
    // cannot capture.
    loop_gate = g;
    gate = g;
    wy_sys_ipc_wait_loop(loop_handler);
  }).detach();
  while (kern::cap_is_invalid(gate.load())) std::this_thread::yield();

  // Requests in the record's image: length 1, data byte 0 at byte 2.
  kern::utcb()->rcv.ncaps = 0;
  kern::utcb()->mr[0] = 0;
  reinterpret_cast<uint8_t *>(kern::utcb()->mr)[0] = 1;
  reinterpret_cast<uint8_t *>(kern::utcb()->mr)[2] = 1;
  // A refusal sends nothing back, so the caller learns of it through its own time-out. Without a
  // limit this call would hang.
  kern::Msg_tag t = kern::ipc_call(gate, kern::Msg_tag(0, 1), kern::timeout_us(20000));
  ASSERT_TRUE(t.has_error());
  EXPECT_EQ(kern::utcb()->error, kern::Ipc_err::Rcv_timeout);

  kern::Cap_idx rx = kern::cap_alloc();
  // The reply carries a map item, so a slot has to be offered before the call; the count is set
  // back to 0 afterwards.
  kern::utcb()->rcv.caps[0] = rx;
  kern::utcb()->rcv.ncaps = 1;
  kern::utcb()->mr[0] = 0;
  reinterpret_cast<uint8_t *>(kern::utcb()->mr)[0] = 1;
  reinterpret_cast<uint8_t *>(kern::utcb()->mr)[2] = 2;
  t = kern::ipc_call(gate, kern::Msg_tag(0, 1));
  ASSERT_FALSE(t.has_error()) << kern::utcb()->error;
  kern::utcb()->rcv.ncaps = 0;
  // 2 header bytes and 2 data bytes make one word; the item is counted apart from the image words.
  ASSERT_EQ(t.words, 1u);
  EXPECT_EQ(t.items, 1u);
  const uint8_t *b = reinterpret_cast<const uint8_t *>(kern::utcb()->mr);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 1);
  // The label was bound as 0x33 << 2 = 0xCC and shifted back before the handler copied its low
  // byte.
  EXPECT_EQ(b[2], 0x33);
  EXPECT_EQ(b[3], 'k');
  EXPECT_EQ(kern::cap_type(rx), kern::Obj_type::Gate);
}

}  // namespace
