// The gateway's four services and its command handlers, in this process,
// against a scripted monitor and normal world (gate_fixture.h).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "gate_fixture.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "smc_ids.h"
#include "wygate_services.h"

namespace {

using kern::test::Scripted_gate;
using gwtest::Gateway;
using test::entry;

// An answer copied out of the thread's message registers, because the next IPC on the same thread
// reuses them. When cap is set, the test owns that slot and has to free it.
struct Reply {
  kern::Msg_tag tag;
  std::vector<uint64_t> words;
  kern::Cap_idx cap = kern::Cap_invalid;  // the received item, if any
};

// One call on a service of the table, with one receive slot.
Reply call(const char *service, int64_t label, const std::vector<uint64_t> &words) {
  kern::Utcb *u = kern::utcb();
  // Nothing here bounds the number of words. The count in the message tag below tells the service
  // how many registers are valid, so an empty vector sends a message without even an operation
  // word.
  for (size_t i = 0; i < words.size(); ++i) u->mr[i] = words[i];
  // The slot has to exist and be listed in the receive descriptor before the call, since an item
  // in the reply is delivered into a slot named beforehand.
  kern::Cap_idx slot = kern::cap_alloc();
  u->rcv.caps[0] = slot;
  u->rcv.ncaps = 1;
  Reply r;
  r.tag = kern::ipc_call(kern::get_cap(service), kern::Msg_tag(label, unsigned(words.size())));
  // Withdraws the slot from the descriptor. Otherwise a later receive on this thread, such as the
  // ipc_wait() in next_word_before_marker(), would still offer a slot that is already filled or
  // freed.
  u->rcv.ncaps = 0;
  r.words.assign(u->mr, u->mr + r.tag.words);
  // The item count says that the service sent an item, not that a capability came with it. Without
  // an item the slot goes back, so calls do not use up slots.
  if (r.tag.items)
    r.cap = slot;
  else
    kern::cap_free(slot);
  return r;
}

// A command through the queue and its answer, which must be the command.
void run_command(const nq_entry &e) {
  // Taken before the command is posted, so that echo_of() searches from this command's own answer
  // onwards and cannot match an equal entry left by an earlier run.
  size_t from = Gateway::get().posted_count();
  Gateway::get().command(e);
  nq_entry echo;
  // A failed ASSERT leaves this helper, not the test that called it; it mainly keeps the
  // comparison below from reading an echo that was not filled in.
  ASSERT_TRUE(Gateway::get().echo_of(e, &echo, from));
  EXPECT_EQ(memcmp(&echo, &e, sizeof(e)), 0) << "command " << e.command << " answered changed";
}

// What a command logs.
std::string command_output(const nq_entry &e) {
  // run_command() returns after the answer has been found, so what a handler logs before its
  // command is answered falls inside the capture.
  return kern::test::capture_stdout([&] { run_command(e); });
}

// ---------------------------------------------------------------------------
// "wygate_vfs"
// ---------------------------------------------------------------------------

TEST(VfsService, BufferIsHandedOutOnlyAfterRegistrationAndThenForGood) {
  // The gateway is shared by the tests of this process and the registered buffer stays for good.
  // The VFS_ERR_NOT_READY checks therefore need a process in which no NQ_TYPE_VFS registration has
  // been made yet.
  Gateway &gw = Gateway::get();
  auto get_buffer = [] { return call("wygate_vfs", WYGATE_VFS_PROTO, {VFS_OP_GET_BUFFER}); };

  // Before the normal world registers the buffer, and after a registration
  // of the wrong type.
  EXPECT_EQ(get_buffer().tag.label, VFS_ERR_NOT_READY);
  // Address and size are the same as in the valid registration further down, so the type alone
  // makes the difference.
  run_command(entry(NQ_CMD_SETUP_SECURE_SERVICE, NQ_TYPE_REETIME, 0x80010000, 0x11000));
  EXPECT_EQ(get_buffer().tag.label, VFS_ERR_NOT_READY);

  // The first registration: the log key is written on "sst_key".
  {
    // The name "sst_key" is wanted for this block alone: the registration after it has to run
    // without such a capability.
    Scripted_gate sst_key("sst_key");
    run_command(entry(NQ_CMD_SETUP_SECURE_SERVICE, NQ_TYPE_VFS, 0x80010000, 0x11000));
    ASSERT_EQ(sst_key.msgs().size(), 1u);
    EXPECT_EQ(sst_key.msgs()[0].label, 71);
    EXPECT_EQ(sst_key.msgs()[0].words, std::vector<uint64_t>{0});
  }
  Reply r = get_buffer();
  ASSERT_EQ(r.tag.label, 0);
  ASSERT_GE(r.words.size(), 2u);
  EXPECT_EQ(r.words[0], 0x80010000u);
  // Just the low 32 bits of the second word carry the size, so the upper half is left out of the
  // comparison.
  EXPECT_EQ(uint32_t(r.words[1]), 0x11000u);
  ASSERT_EQ(kern::cap_type(r.cap), kern::Obj_type::Semaphore);
  EXPECT_EQ(kern::cap_rights(r.cap) & kern::Rights::W, 0) << "read and one object right only";
  // It holds one token.
  EXPECT_EQ(kern::sem_down(r.cap, kern::timeout_rcv_us(0)), 0);
  // With a zero timeout a semaphore without tokens fails at once instead of blocking. One success
  // followed by one failure shows a count of exactly one.
  EXPECT_LT(kern::sem_down(r.cap, kern::timeout_rcv_us(0)), 0);
  // Puts the token back, so that the semaphore is left as it was handed out.
  kern::sem_up(r.cap);

  // Later registrations reach the record, not what the service hands out;
  // without "sst_key", and with a refusing one, the failure is only logged.
  std::string out = command_output(entry(NQ_CMD_SETUP_SECURE_SERVICE, NQ_TYPE_VFS, 0x90000000, 0x5000));
  EXPECT_NE(out.find("failed to get 'sst_key' capability"), std::string::npos) << out;
  EXPECT_NE(out.find("failed, sst_write_log_key return -1"), std::string::npos) << out;
  {
    Scripted_gate sst_key("sst_key");
    // The gate refuses with -22, yet the line expected below reports -2: the writer returns its
    // own code, with -1 for a missing capability and -2 for a refused write.
    sst_key.answer({-22, {}});
    out = command_output(entry(NQ_CMD_SETUP_SECURE_SERVICE, NQ_TYPE_VFS, 0x90000000, 0x5000));
    EXPECT_NE(out.find("failed to write encrypt log key."), std::string::npos) << out;
    EXPECT_NE(out.find("failed, sst_write_log_key return -2"), std::string::npos) << out;
  }
  Reply again = get_buffer();
  ASSERT_EQ(again.tag.label, 0);
  // Still the values of the first registration, although two later ones named 0x90000000 and
  // 0x5000.
  EXPECT_EQ(again.words[0], 0x80010000u);
  EXPECT_EQ(uint32_t(again.words[1]), 0x11000u);
  kern::cap_free(r.cap);
  kern::cap_free(again.cap);
  (void)gw;
}

// True once the dispatcher has handled everything posted before: an
// unhandled command is answered after the FAST entries of the same pass.
void settle() {
  // The counter makes param0 differ from one settle() to the next, so the echo of an earlier one
  // cannot pass for this one.
  static uint64_t n = 0;
  run_command(entry(70, 0, ++n));
}

TEST(VfsService, RequestEndsOnTheAnswerOfItsOwnTypeOnly) {
  Gateway &gw = Gateway::get();
  // Requests have to stay open until the test answers them by hand, or the client below could
  // finish before the wrong answers are tried.
  gw.hold(true);
  // An answer while no request is outstanding changes nothing.
  gw.answer(NQ_TYPE_VFS);
  // Makes sure the surplus answer has been handled before a request exists. Still waiting in the
  // ring, it could be taken after the request was posted and would then rightly end it.
  settle();

  // Read after settle(), whose own answer is counted too, so index `before` is the client's
  // request.
  size_t before = gw.posted_count();
  std::atomic<bool> done{false};
  // The call blocks until the answer arrives, so it needs a thread of its own while this one plays
  // the normal world. `done` is atomic because both threads use it.
  std::thread client([&] {
    Reply r = call("wygate_vfs", WYGATE_VFS_PROTO, {VFS_OP_REQUEST});
    EXPECT_EQ(r.tag.label, 0);
    EXPECT_EQ(r.tag.words, 0u);
    done = true;
  });
  ASSERT_TRUE(gw.wait_posted(before + 1));
  nq_entry req = gw.posted()[before];
  EXPECT_EQ(req.command, NQ_CMD_REE_ANSWER);
  EXPECT_EQ(req.type, NQ_TYPE_VFS);
  // The monitor's count runs on across tests, so this can ask for no more than a lower bound.
  EXPECT_GE(gw.monitor().count(T_NOTIFY_REE), 1u);

  settle();
  EXPECT_FALSE(done) << "the surplus answer ended the request";
  // One answer of another service's type and one of a type no request here uses; settle() then
  // lets the dispatcher handle both before `done` is looked at.
  gw.answer(NQ_TYPE_REETIME);
  gw.answer(99);
  settle();
  EXPECT_FALSE(done) << "an answer of another type ended the request";
  gw.answer(NQ_TYPE_VFS);
  client.join();
  EXPECT_TRUE(done);
  // Later tests, such as the time service's, make requests without answering them by hand and
  // would block if the hold stayed on.
  gw.hold(false);
}

// ---------------------------------------------------------------------------
// "wygate_reetime"
// ---------------------------------------------------------------------------

TEST(TimeService, AnswersSecondsAndMillisecondsOfTheRightClock) {
  Gateway &gw = Gateway::get();
  // Seconds and microseconds. The service replies in milliseconds and cuts the rest: 345678 / 1000
  // gives 345, where rounding would give 346.
  gw.time_answer(12, 345678);
  struct Case {
    uint32_t op;
    uint64_t param0;  // of the request the normal world gets
  } cases[] = {{REETIME_OP_UPTIME, NQ_REETIME_UPTIME}, {REETIME_OP_SYSTEM_TIME, NQ_REETIME_SYSTEM}};
  for (const Case &c : cases) {
    size_t before = gw.posted_count();
    Reply r = call("wygate_reetime", WYGATE_REETIME_PROTO, {c.op});
    ASSERT_EQ(r.tag.label, 0) << c.op;
    EXPECT_EQ(r.words, (std::vector<uint64_t>{12, 345})) << c.op;
    auto posted = gw.posted();
    // Guards the index below: without a new post, posted[before] would lie past the end.
    ASSERT_GT(posted.size(), before);
    EXPECT_EQ(posted[before].type, NQ_TYPE_REETIME);
    EXPECT_EQ(posted[before].param0, c.param0) << c.op;
  }
}

// A Meta call asks whether a service speaks a protocol and gets 1 or 0 as its label. Otherwise a
// wrong protocol label gives Badproto, a message without an operation word gives Short_reply, and
// operation 2, which neither service has, gives Nosys.
TEST(ServiceProtocols, FrameworkChecksOfTheFileAndTimeServices) {
  // Called for its effect: the services have to be up before the first call, also when this test
  // runs alone.
  Gateway::get();
  struct Case {
    const char *service;
    int64_t label;
    std::vector<uint64_t> words;
    int64_t reply;
  } cases[] = {
      {"wygate_vfs", kern::Proto::Meta, {WYGATE_VFS_PROTO}, 1},
      {"wygate_vfs", kern::Proto::Meta, {WYGATE_REETIME_PROTO}, 0},
      {"wygate_reetime", kern::Proto::Meta, {WYGATE_REETIME_PROTO}, 1},
      {"wygate_vfs", WYGATE_REETIME_PROTO, {0}, kern::Err::Badproto},
      {"wygate_reetime", WYGATE_VFS_PROTO, {0}, kern::Err::Badproto},
      {"wygate_vfs", WYGATE_VFS_PROTO, {}, kern::Short_reply},
      {"wygate_reetime", WYGATE_REETIME_PROTO, {}, kern::Short_reply},
      {"wygate_vfs", WYGATE_VFS_PROTO, {2}, kern::Err::Nosys},
      {"wygate_reetime", WYGATE_REETIME_PROTO, {2}, kern::Err::Nosys},
  };
  for (const Case &c : cases)
    EXPECT_EQ(call(c.service, c.label, c.words).tag.label, c.reply)
        << c.service << " label " << c.label;
}

// ---------------------------------------------------------------------------
// "wygate_irq_state"
// ---------------------------------------------------------------------------

// A wy_sys_ipc_msg image: the length byte, the capability count, the data.
std::vector<uint64_t> record(uint8_t len, const std::vector<uint8_t> &data) {
  // The length byte comes from the caller and not from data.size(), so a case can claim more bytes
  // than it sends.
  std::vector<uint8_t> bytes{len, 0};
  bytes.insert(bytes.end(), data.begin(), data.end());
  // Rounds up to whole words and zeroes the padding: 9 data bytes make 11 with the header, hence
  // (11 + 7) / 8 = 2 words.
  std::vector<uint64_t> words((bytes.size() + 7) / 8, 0);
  memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

// Nine bytes: the operation, then irq and arg with their lowest byte first and no alignment
// between them. irq 33 becomes 33, 0, 0, 0.
std::vector<uint8_t> irq_data(uint8_t op, uint32_t irq, uint32_t arg) {
  std::vector<uint8_t> d{op};
  for (int i = 0; i < 4; ++i) d.push_back(uint8_t(irq >> (8 * i)));
  for (int i = 0; i < 4; ++i) d.push_back(uint8_t(arg >> (8 * i)));
  return d;
}

TEST(IrqStateService, OperationsBecomeSmcsAndRecordsAreCut) {
  Gateway &gw = Gateway::get();
  std::vector<uint8_t> long_data = irq_data(1, 44, 5);
  // Nine meaningful bytes followed by filler up to 40 (0x28), above the limit of 32 (0x20). The
  // filler lies behind irq and arg, so the cut record must still give 44 and 5.
  long_data.resize(40, 0xEE);
  // Bytes a record lacks count as 0. {1, 9, 0, 0} with length 9 travels in one word, whose padding
  // and the bytes beyond it complete irq 9 and arg 0. In the "PPI FIQ" row a2 is 0 although the
  // record carries 9, because that argument is not passed on.
  struct Case {
    const char *what;
    std::vector<uint64_t> msg;
    uint64_t smc;  // 0: none
    uint64_t a1, a2;
    const char *line;  // a line the call logs
  } cases[] = {
      {"set FIQ", record(9, irq_data(1, 33, 7)), T_SET_IRQ_AS_FIQ, 33, 7, "Set interrupt as FIQ[end]"},
      {"set IRQ", record(9, irq_data(2, 34, 8)), T_SET_IRQ_AS_IRQ, 34, 8, "set interrupt as IRQ[start]"},
      {"SGI, missing bytes read as 0", record(1, {3}), T_TRIGGER_SGI, 0, 0, "trigger software interrupt [end]"},
      {"PPI FIQ at error level", record(9, irq_data(4, 27, 9)), T_SET_PPI_AS_FIQ, 27, 0,
       "<err>Set PPI as FIQ[start]"},
      {"PPI IRQ", record(5, irq_data(5, 28, 0)), T_SET_PPI_AS_IRQ, 28, 0, "<err>set PPI as IRQ[end]"},
      {"length above 32 is cut", record(40, long_data), T_SET_IRQ_AS_FIQ, 44, 5,
       "[ERROR] Data len more than [0x20][0x28]"},
      {"message shorter than its length", record(9, {1, 9, 0, 0}), T_SET_IRQ_AS_FIQ, 9, 0,
       "TZ_drm_server opcode(1) ..irq(9).."},
      {"unknown operation", record(9, irq_data(6, 1, 1)), 0, 0, 0, "TZ_drm_server opcode(6)"},
  };
  for (const Case &c : cases) {
    size_t smcs = gw.monitor().calls().size();
    Reply r;
    // The rows succeed under the label 0x1234, so the operation is chosen by the record and not by
    // the message label.
    std::string out = kern::test::capture_stdout([&] { r = call("wygate_irq_state", 0x1234, c.msg); });
    EXPECT_NE(out.find(c.line), std::string::npos) << c.what << ": " << out;
    auto calls = gw.monitor().calls();
    std::vector<kern::test::Fake_monitor::Call> made;
    // The monitor is shared with the gateway's other threads, whose notifications and yields can
    // fall between the two snapshots. They are left out so that what remains is this call's work.
    for (size_t i = smcs; i < calls.size(); ++i)
      if (calls[i].w[0] != T_NOTIFY_REE && calls[i].w[0] != T_YIELD_TO_REE) made.push_back(calls[i]);
    if (c.smc == 0) {
      EXPECT_EQ(r.tag.label, kern::Err::Nosys) << c.what;
      EXPECT_EQ(r.tag.words, 0u) << c.what;
      EXPECT_TRUE(made.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(made.size(), 1u) << c.what;
    EXPECT_EQ(made[0].w[0], c.smc) << c.what;
    EXPECT_EQ(made[0].w[1], c.a1) << c.what;
    EXPECT_EQ(made[0].w[2], c.a2) << c.what;
    // The reply record {4, 0, pad, u32 0}.
    EXPECT_EQ(r.tag.label, 0) << c.what;
    // The length byte 4 is the lowest byte of the word and the others are 0, so the whole record
    // reads as the number 4.
    EXPECT_EQ(r.words, std::vector<uint64_t>{4}) << c.what;
  }
}

// ---------------------------------------------------------------------------
// "wygate_msg"
// ---------------------------------------------------------------------------

// The next word sent to this thread: a message of our own goes last, so a
// forwarded word, had there been one, would come before it.
uint64_t next_word_before_marker() {
  constexpr uint64_t Marker = 0x4D41524B;
  kern::utcb()->mr[0] = Marker;
  // The thread sends to itself before it waits, which relies on the message staying queued. A word
  // forwarded during the preceding call is already ahead of it.
  kern::ipc_send(kern::thread_self(), kern::Msg_tag(0, 1));
  uint64_t label;
  kern::Msg_tag t = kern::ipc_wait(&label, kern::timeout_rcv_us(10000000));
  EXPECT_FALSE(t.has_error());
  uint64_t w = kern::utcb()->mr[0];
  // A forwarded word came first, so the marker is still queued. It is taken here as well, or the
  // next call would find it in front of its own.
  if (w != Marker) {
    t = kern::ipc_wait(&label, kern::timeout_rcv_us(10000000));
    EXPECT_EQ(kern::utcb()->mr[0], Marker);
  }
  return w;
}

// The rows depend on their order. WOLK_msg_From_SERVICE_Finish leaves reporting open, as the later
// WOLK_msg_From_TEE_Finish is still forwarded; that one closes it, and the last two rows then
// expect no word.
TEST(MsgService, ReportsReachTheMainThreadUntilStartUpEnds) {
  Gateway &gw = Gateway::get();
  set_report_thread(kern::thread_self());
  // Cannot be 0, because 0 is a status that is really forwarded.
  constexpr uint64_t None = ~0ull;  // nothing forwarded
  // A missing status reads as 0, and WOLK_msg_From_TEE reports 0 even when sent with 9. State 2 is
  // neither on nor off: it is answered with label 0 but without a reply word or an SMC.
  struct Case {
    std::vector<uint64_t> msg;
    const char *printed;  // null: nothing
    uint64_t word;        // to the main thread
    uint64_t smc;         // 0: none
    int64_t label;
    unsigned reply_words;
  } cases[] = {
      {{WOLK_msg_From_SERVICE, 7}, "WOLK_msg_From_SERVICE status =7\n", 7, 0, 0, 1},
      {{WOLK_msg_From_SERVICE}, "WOLK_msg_From_SERVICE status =0\n", 0, 0, 0, 1},
      {{WOLK_msg_From_TEE, 9}, "WOLK_msg_From_TEE status =0\n", 0, 0, 0, 1},
      {{WOLK_msg_From_SERVICE_Finish}, "WOLK_msg_From_SERVICE_Finish status =0\n", CORE_SERVICE_FINISHED, 0, 0, 1},
      {{WOLK_msg_Set_State, 1}, nullptr, None, T_MSG_STATE_ON, 0, 1},
      {{WOLK_msg_Set_State, 0}, nullptr, None, T_MSG_STATE_OFF, 0, 1},
      {{WOLK_msg_Set_State, 2}, nullptr, None, 0, 0, 0},
      {{0x46}, nullptr, None, 0, kern::Err::Nosys, 0},
      {{}, nullptr, None, 0, kern::Err::Nosys, 0},
      {{WOLK_msg_From_TEE_Finish}, "WOLK_msg_From_TEE_Finish status =0\n", CORE_TEE_FINISHED, 0, 0, 1},
      // Start-up is over: answered, printed, not passed on.
      {{WOLK_msg_From_SERVICE, 0}, "WOLK_msg_From_SERVICE status =0\n", None, 0, 0, 1},
      {{WOLK_msg_From_TEE_Finish}, "WOLK_msg_From_TEE_Finish status =0\n", None, 0, 0, 1},
  };
  for (const Case &c : cases) {
    size_t on = gw.monitor().count(T_MSG_STATE_ON), off = gw.monitor().count(T_MSG_STATE_OFF);
    Reply r;
    std::string out = kern::test::capture_stdout([&] { r = call("wygate_msg", 0x77, c.msg); });
    std::string what = c.msg.empty() ? "empty" : std::to_string(c.msg[0]);
    EXPECT_EQ(r.tag.label, c.label) << what;
    EXPECT_EQ(r.tag.words, c.reply_words) << what;
    if (c.reply_words) {
      EXPECT_EQ(uint32_t(r.words[0]), 0u) << what;
    }
    // Compares the whole output, so an extra line fails the row just as a missing one does.
    EXPECT_EQ(out, c.printed ? c.printed : "") << what;
    uint64_t w = next_word_before_marker();
    if (c.word == None)
      EXPECT_EQ(w, 0x4D41524Bu) << what << " forwarded " << w;
    else
      EXPECT_EQ(w, c.word) << what;
    EXPECT_EQ(gw.monitor().count(T_MSG_STATE_ON) - on, c.smc == T_MSG_STATE_ON ? 1u : 0u) << what;
    EXPECT_EQ(gw.monitor().count(T_MSG_STATE_OFF) - off, c.smc == T_MSG_STATE_OFF ? 1u : 0u) << what;
  }
  EXPECT_FALSE(reports_open());
}

// ---------------------------------------------------------------------------
// Command handlers
// ---------------------------------------------------------------------------

TEST(Handlers, LogLevelConfiguration) {
  Gateway &gw = Gateway::get();
  // Levels 0 and 7 are the ends of the accepted range and 8 is the first one refused. The last row
  // has a valid level under a wrong type, which must not reach the monitor either.
  struct Case {
    uint64_t type, level;
    bool smc;
    const char *line;
  } cases[] = {
      {NQ_TYPE_LOG_LEVEL, 7, true, nullptr},
      {NQ_TYPE_LOG_LEVEL, 0, true, nullptr},
      {NQ_TYPE_LOG_LEVEL, 8, false, "beyond the log level config range [8] "},
      {NQ_TYPE_VFS, 3, false, "Invalid configuration request !!!"},
  };
  for (const Case &c : cases) {
    size_t before = gw.monitor().count(T_SET_LOG_LEVEL);
    std::string out = command_output(entry(NQ_CMD_CONFIG, c.type, c.level));
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    ASSERT_EQ(gw.monitor().count(T_SET_LOG_LEVEL) - before, c.smc ? 1u : 0u) << c.level;
    if (c.smc) {
      // The calls are listed in the order they were made, so the last match is this row's. The
      // start value is no valid level and would show that nothing matched.
      uint64_t sent = ~0ull;
      for (const auto &call : gw.monitor().calls())
        if (call.w[0] == T_SET_LOG_LEVEL) sent = call.w[1];
      EXPECT_EQ(sent, c.level);
    }
  }
}

TEST(Handlers, ClientApiGoesToTheLoader) {
  Gateway::get();
  // The last parameter holds the size in its low 32 bits, with a higher bit set to show that it is
  // dropped: 0x1000000123 must arrive as 0x123, and 0x100400000 below as 0x400000.
  const nq_entry request = entry(NQ_CMD_CLIENTAPI, NQ_CLIENTAPI_REQUEST, 0x80100040, 0x1000000123);
  const nq_entry register_shm = entry(NQ_CMD_CLIENTAPI, NQ_CLIENTAPI_REGISTER_SHM, 0x80100000,
                                      0x100400000);
  {
    // No loader at all.
    std::string out = command_output(request);
    EXPECT_NE(out.find("Get 'kta_loader' cap failed"), std::string::npos) << out;
  }
  Scripted_gate loader("kta_loader");
  // Has no name, so the gateway can reach it just through the capability that the loader's answer
  // carries.
  Scripted_gate handler;

  // The pool: {u32 2, u64 address, u32 size}; a refusal is only logged.
  run_command(register_shm);
  ASSERT_EQ(loader.msgs().size(), 1u);
  EXPECT_EQ(loader.msgs()[0].words, (std::vector<uint64_t>{2, 0x80100000, 0x400000}));
  loader.answer({-22, {}});
  std::string out = command_output(register_shm);
  EXPECT_NE(out.find("fail to register share memory pool to kta_loader (-22)"), std::string::npos);

  // A request: an idle handler's gate, then {u32 0, u64 address, u32 size}
  // on it.
  loader.answer({0, {}, handler.gate()});
  run_command(request);
  // Two registrations and now the query for a handler, which is the single word 3.
  ASSERT_EQ(loader.msgs().size(), 3u);
  EXPECT_EQ(loader.msgs()[2].words, std::vector<uint64_t>{3});
  ASSERT_EQ(handler.msgs().size(), 1u);
  EXPECT_EQ(handler.msgs()[0].words, (std::vector<uint64_t>{0, 0x80100040, 0x123}));

  // No idle handler: an item without a capability; the request goes
  // nowhere and its entry comes back untouched.
  loader.answer({0, {}, kern::Cap_invalid, true});
  run_command(request);
  // Still the one message of the successful request before.
  EXPECT_EQ(handler.msgs().size(), 1u);
  // A refused query, and an unknown sub-command.
  loader.answer({-5, {}});
  out = command_output(request);
  EXPECT_NE(out.find("fail to query capability from kta_loader (-5)"), std::string::npos) << out;
  out = command_output(entry(NQ_CMD_CLIENTAPI, 1, 7, 8));
  EXPECT_NE(out.find("Unknown NQ command (1)"), std::string::npos) << out;
  EXPECT_EQ(handler.msgs().size(), 1u);
}

TEST(Handlers, ForwardTableOpensAndClosesOutsideServers) {
  Gateway::get();
  // Both servers have to be registered under these names before the commands run, as the forward
  // table finds its servers by name.
  Scripted_gate km("km_server_sta"), tester("tester_server");
  // Id 102 selects "km_server_sta". The second parameter is cut to 32 bits, so 0x1000000CD arrives
  // as 0xCD; a close, by contrast, sends the single word 2 without parameters.
  run_command(entry(NQ_CMD_FORWARD_OPEN, 102, 0xAB, 0x1000000CD));
  ASSERT_EQ(km.msgs().size(), 1u);
  EXPECT_EQ(km.msgs()[0].words, (std::vector<uint64_t>{1, 0xAB, 0xCD}));
  run_command(entry(NQ_CMD_FORWARD_CLOSE, 200));
  ASSERT_EQ(tester.msgs().size(), 1u);
  EXPECT_EQ(tester.msgs()[0].words, std::vector<uint64_t>{2});
  // An id not in the table, and a row whose server is missing: silent.
  std::string out = command_output(entry(NQ_CMD_FORWARD_OPEN, 103, 1, 2));
  out += command_output(entry(NQ_CMD_FORWARD_OPEN, 161, 1, 2));
  out += command_output(entry(NQ_CMD_FORWARD_CLOSE, 110));
  // The output of all three commands is collected, so a line from one of them is enough to fail.
  // run_command() has also checked that they were answered unchanged.
  EXPECT_EQ(out, "");
  EXPECT_EQ(km.msgs().size(), 1u);
  EXPECT_EQ(tester.msgs().size(), 1u);
}

}  // namespace
