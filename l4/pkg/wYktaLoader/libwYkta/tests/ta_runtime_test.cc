// A real TA process on the stand-in: rom/l4re loads the test TA from the
// host's "ta_ns", and the host drives kta_control on "tee_server" and the
// page server on "ta_service" as the loader and a storage server would.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kern/boot.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "drv_protocol.h"
#include "kern/stream.h"
#include "kta_agent.h"
#include "kta_runtime.h"
#include "ta_host.h"
#include "ta_service.h"
#include "tee_internal_api.h"
#include "tee_result.h"
#include "test_kta_cmds.h"

using namespace kern;
using namespace Ta_test;
namespace Cmd = Test_kta_cmd;

namespace {

constexpr uint32_t None = 0, Vin = 1, Vout = 2, Vio = 3, Min = 5, Mout = 6, Mio = 7;
// Packs four bits per parameter, the first one lowest: types(Vin, Vout) is 0x21.
constexpr uint32_t types(uint32_t t0, uint32_t t1 = 0, uint32_t t2 = 0, uint32_t t3 = 0) {
  return t0 | t1 << 4 | t2 << 8 | t3 << 12;
}

Kta_param value(uint32_t a, uint32_t b) {
  Kta_param p{};
  p.value = {a, b};
  return p;
}
// The address is one of the host's own; it is the loader's exchange that carries the bytes through
// the shared buffer.
Kta_param memref(void *buf, uint32_t size) {
  Kta_param p{};
  p.memref.buffer = reinterpret_cast<uint64_t>(buf);
  p.memref.size = size;
  return p;
}

// Waits for the exit signal up to the host's time limit. Without one the test fails and -1 is
// returned.
long exit_of(Ta_host &ta) {
  long v = -1;
  EXPECT_TRUE(ta.exit_value(&v)) << "no exit signal";
  return v;
}

// The loader's agent over a buffer the host fetched.
struct Agent {
  KtaMgmt::Kta_agent a;
  // Hands the buffer over to the agent.
  explicit Agent(Ta_host &ta, Buffer &b) : a(ta.tee_server()) {
    a.shm = new Kta_shm_record{1, reinterpret_cast<uint64_t>(b.base), b.ds, b.sem};
    // After this the test has no mapping of its own: b.base is null, so b.hdr() must not be used
    // any more.
    b = Buffer{};  // the agent owns it now
  }
};

TEST(TaRuntime, ImageIsFetchedOnceAndTheBufferMadeOnceUntilReleased) {
  Ta_host ta("test_kta", Test_kta_uuid);
  // Before any buffer: open and invoke refused, close served.
  EXPECT_EQ(ta.call_op(KTA_CTRL_OPEN_SESSION).label, Err::Nomem);
  // Both need the parameter buffer, which the TA makes only on KTA_CTRL_GET_SHM. A close carries
  // just a context and works without it.
  EXPECT_EQ(ta.invoke(0, Cmd::Stats).label, Err::Nomem);
  Kta_ctrl_close_msg close{KTA_CTRL_CLOSE_SESSION, 0, 0};
  EXPECT_EQ(ta.call(&close, 2).label, 0);
  EXPECT_EQ(ta.ns_queries(), 1);
  EXPECT_EQ(ta.ns_answers(), 1);

  Buffer b1, b2, b3;
  ASSERT_EQ(ta.get_shm(b1).label, 0);
  EXPECT_EQ(b1.size, 0x101000u) << "ipc_buf_size 0x101000";
  ASSERT_EQ(ta.get_shm(b2).label, 0);
  EXPECT_EQ(b1.inode(), b2.inode()) << "the same dataspace again";
  // One semaphore with one token: taken through the first capability, the
  // second finds it taken.
  EXPECT_EQ(sem_down(b1.sem), 0);
  // With a zero timeout the taken semaphore answers at once; a plain down would block this thread
  // for good.
  EXPECT_EQ(sem_down(b2.sem, Timeout_zero), ipc_error_result(Ipc_err::Rcv_timeout));
  EXPECT_EQ(sem_up(b2.sem), 0);

  // After the release the TA's buffer is gone for every holder, and the next
  // request makes a fresh one.
  b1.detach();
  b2.detach();
  EXPECT_EQ(ta.call_op(KTA_CTRL_RELEASE_SHM).label, 0);
  int fd = ds_descriptor(b1.ds);
  struct stat st{};
  fstat(fd, &st);
  ::close(fd);
  EXPECT_EQ(st.st_size, 0) << "cut off";
  // Its semaphore too, through either capability.
  EXPECT_EQ(sem_down(b1.sem, Timeout_zero), ipc_error_result(Ipc_err::Gone));
  EXPECT_EQ(sem_up(b2.sem), ipc_error_result(Ipc_err::Gone));
  ASSERT_EQ(ta.get_shm(b3).label, 0);
  // The old dataspace is still held through b1, so its number cannot have been given to the new
  // one.
  EXPECT_NE(b3.inode(), b1.inode());
  EXPECT_EQ(sem_down(b3.sem, Timeout_zero), 0) << "a fresh semaphore with its token";
  sem_up(b3.sem);

  // The test calls the TA without the loader's exchange here, so it writes the types into the
  // shared header itself and reads the slots raw.
  b3.hdr().paramTypes = types(Vout, Vout);
  ASSERT_EQ(ta.invoke(0, Cmd::Stats).label, 0);
  EXPECT_EQ(b3.result(), 0u);
  // A value's a is the low half of the slot's first 8 bytes, its b the high half.
  EXPECT_EQ(b3.hdr().params[0].memref.offset & 0xFFFFFFFF, 1u) << "the create entry point ran";
  // The close sent before there was any buffer; it reached the TA's entry point.
  EXPECT_EQ(b3.hdr().params[1].memref.offset & 0xFFFFFFFF, 1u) << "one close";
  b3.hdr().paramTypes = types(Vout);
  ASSERT_EQ(ta.invoke(0, Cmd::Own_uuid).label, 0);
  // The command returns timeLow in a and the last UUID byte, 0x80, in b.
  EXPECT_EQ(b3.hdr().params[0].memref.offset, uint64_t{0x80} << 32 | 0x01020304u)
      << "kta_uuid is the manifest's UUID";
  ta.quit();
  EXPECT_EQ(exit_of(ta), Kta_exit_quit);
  // Asked again after the exit, so a query at any point of the TA's life would have been counted.
  EXPECT_EQ(ta.ns_queries(), 1) << "the runtime asked for its image once";
}

TEST(TaRuntime, SessionsValuesAndMemoryReferencesThroughTheLoadersExchange) {
  Ta_host ta("test_kta", Test_kta_uuid);
  Buffer b;
  ASSERT_EQ(ta.get_shm(b).label, 0);
  Agent ag(ta, b);
  uint32_t origin = 0;
  uint64_t ctx = 0;

  // The TA turns this open down itself, so the result carries its origin. The session count at the
  // end must not include it.
  Kta_param p[4] = {value(Test_kta_refuse, 0)};
  EXPECT_EQ(KtaMgmt::OpenSession(ag.a, types(Vin), p, &ctx, &origin), TEE_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(origin, Tee_origin::Trusted_app);

  // The 0xEEEE pair is there to be overwritten; a value output that did not come back would leave
  // it visible.
  Kta_param o[4] = {value(1, 0), value(0xEEEE, 0xEEEE)};
  ASSERT_EQ(KtaMgmt::OpenSession(ag.a, types(Vin, Vout), o, &ctx, &origin), 0u);
  EXPECT_EQ(origin, Tee_origin::Trusted_app);
  EXPECT_NE(ctx, 0u) << "the TA's session context travels back";
  EXPECT_EQ(o[1].value.a, 1u) << "value output of open: the session id";

  Tee_secure_info none{};
  // 6 and 7 return their sum 13 and product 42 in the output, and the inout pair (10, 20) goes up
  // by one each.
  Kta_param v[4] = {value(6, 7), value(0, 0), value(10, 20)};
  ASSERT_EQ(KtaMgmt::InvokeCommand(ag.a, ctx, Cmd::Add, types(Vin, Vout, Vio), v, none, &origin), 0u);
  EXPECT_EQ(v[1].value.a, 13u);
  EXPECT_EQ(v[1].value.b, 42u);
  EXPECT_EQ(v[2].value.a, 11u);
  EXPECT_EQ(v[2].value.b, 21u);

  char in[] = "hello world", out[32] = {};
  // The text goes in as 11 bytes without its terminator, and the output offers 32. The length of
  // the result is known only from the size that comes back.
  Kta_param m[4] = {memref(in, 11), memref(out, sizeof(out))};
  ASSERT_EQ(KtaMgmt::InvokeCommand(ag.a, ctx, Cmd::Reverse, types(Min, Mout), m, none, &origin), 0u);
  EXPECT_EQ(std::string(out, m[1].memref.size), "dlrow olleh");

  char mixed[] = "MiXed case";
  // One block for both directions: the 10 letters are changed in place, and the terminator behind
  // them is never passed.
  Kta_param u[4] = {memref(mixed, 10)};
  ASSERT_EQ(KtaMgmt::InvokeCommand(ag.a, ctx, Cmd::Upper, types(Mio), u, none, &origin), 0u);
  EXPECT_EQ(std::string(mixed), "MIXED CASE");

  // Sizes the TA reports: smaller is taken, larger than the caller gave is
  // the short-buffer answer with the caller's size unchanged.
  struct Claim {
    uint32_t want;
    uint32_t result, origin, size;
  } claims[] = {
      {16, 0, Tee_origin::Trusted_app, 16},
      {8, 0, Tee_origin::Trusted_app, 8},
      {40, Tee_result::Short_buffer, Tee_origin::Tee, 16},
  };
  for (const Claim &c : claims) {
    uint8_t buf[16] = {};
    Kta_param q[4] = {memref(buf, sizeof(buf)), value(c.want, 0)};
    EXPECT_EQ(KtaMgmt::InvokeCommand(ag.a, ctx, Cmd::Claim, types(Mout, Vin), q, none, &origin), c.result)
        << c.want;
    EXPECT_EQ(origin, c.origin) << c.want;
    EXPECT_EQ(q[0].memref.size, c.size) << c.want;
    // Only as many bytes as the TA reported are compared; after a claim of 8, the rest of the 16
    // is left unchecked.
    if (c.result == 0) {
      for (uint32_t i = 0; i < c.size; ++i) EXPECT_EQ(buf[i], Test_kta_fill) << c.want << " byte " << i;
    }
  }
  char small[4];
  // Needs 11 bytes and offers 4, so the refusal comes with the caller's 4 unchanged.
  Kta_param s[4] = {memref(in, 11), memref(small, sizeof(small))};
  EXPECT_EQ(KtaMgmt::InvokeCommand(ag.a, ctx, Cmd::Reverse, types(Min, Mout), s, none, &origin),
            Tee_result::Short_buffer);
  EXPECT_EQ(s[1].memref.size, 4u);

  Kta_param q[4] = {value(0, 0)};
  ASSERT_EQ(KtaMgmt::InvokeCommand(ag.a, ctx, Cmd::Session, types(Vout), q, none, &origin), 0u);
  EXPECT_EQ(q[0].value.a, 1u) << "the context names the session";
  // Add, Reverse, Upper, three claims, the short Reverse and this command: eight. A command added
  // above on this session changes the number.
  EXPECT_EQ(q[0].value.b, 8u) << "commands served on it";

  KtaMgmt::CloseSession(ag.a, ctx);
  Kta_param st[4] = {value(0, 0), value(0, 0)};
  // Context 0 names no session, so the statistics can be read after the close without adding to
  // the counts.
  ASSERT_EQ(KtaMgmt::InvokeCommand(ag.a, 0, Cmd::Stats, types(Vout, Vout), st, none, &origin), 0u);
  EXPECT_EQ(st[0].value.b, 1u) << "one session opened";
  EXPECT_EQ(st[1].value.a, 1u) << "and closed";
  ta.quit();
  EXPECT_EQ(exit_of(ta), Kta_exit_quit);
}

TEST(TaRuntime, CallerRecordUnknownOperationsAndShortInvoke) {
  Ta_host ta("test_kta", Test_kta_uuid);
  Buffer b;
  ASSERT_EQ(ta.get_shm(b).label, 0);
  EXPECT_EQ(ta.call_op(6).label, Err::Nosys);
  EXPECT_EQ(ta.call_op(0xFFFFFFFF).label, Err::Nosys);

  Tee_secure_info who{1, {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}}};
  // Sends the same message with a chosen number of words and returns what the TA saw: the login in
  // the low half, timeLow in the high half. The remaining UUID fields are in the second slot.
  auto caller_seen = [&](unsigned words) {
    b.hdr().paramTypes = types(Vout, Vout);
    Kta_ctrl_invoke_msg m{KTA_CTRL_INVOKE_COMMAND, 0, 0, Cmd::Caller, 0, who, 0};
    // The full message is 48 bytes in 6 words. Five words end at byte 40, inside the 20-byte
    // record, and four end at byte 32.
    EXPECT_EQ(ta.call(&m, words).label, 0) << words;
    Kta_param r[2];
    memcpy(r, b.base, sizeof(r));
    return r[0].value.a | uint64_t(r[0].value.b) << 32;
  };
  EXPECT_EQ(caller_seen(6), 1 | uint64_t(0x11223344) << 32) << "login and UUID";
  Kta_param r1;
  memcpy(&r1, b.base + 16, sizeof(r1));
  // timeHiAndVersion 0x7788 above timeMid 0x5566.
  EXPECT_EQ(r1.value.a, 0x77885566u);
  // The last four UUID bytes DD EE FF 01, read as a little-endian word.
  EXPECT_EQ(r1.value.b, 0x01FFEEDDu);
  EXPECT_EQ(caller_seen(5), 0u) << "a record cut short counts as absent";
  EXPECT_EQ(caller_seen(4), 0u) << "no record: all zero";
  // Short records before it must leave no trace: a full record is taken again as it is.
  EXPECT_EQ(caller_seen(6), 1 | uint64_t(0x11223344) << 32);
  ta.quit();
  EXPECT_EQ(exit_of(ta), Kta_exit_quit);
}

// A client TA holds the control gate from the TA manager, without the
// special right: it opens, invokes as a TA and closes, but can neither end
// the TA or its buffer nor pass for the normal world; the loader's calls,
// with their zero caller record, stay accepted.
TEST(TaRuntime, CallsThroughAClientTasCapability) {
  Ta_host ta("test_kta", Test_kta_uuid);
  Buffer b;
  ASSERT_EQ(ta.get_shm(b).label, 0);
  Cap_idx client = cap_alloc();
  // Names the same gate, but lacks the special right. The TA can tell the two senders apart by
  // that alone, since the messages are alike.
  ASSERT_TRUE(cap_copy(client, ta.tee_server(), Rights::RW));

  auto invoke = [&](Cap_idx gate, const Tee_secure_info &who, unsigned words = 6) {
    b.hdr().paramTypes = types(Vout, Vout);
    Kta_ctrl_invoke_msg m{KTA_CTRL_INVOKE_COMMAND, 0, 0, Cmd::Caller, 0, who, 0};
    return ta.call_on(gate, &m, words).label;
  };
  // Login 1 with a UUID is a TA; the all-zero record is what the loader sends for the normal
  // world.
  Tee_secure_info as_ta{1, Test_kta_client_uuid}, as_normal_world{};
  EXPECT_EQ(invoke(client, as_ta), 0);
  Kta_param r[2];
  memcpy(r, b.base, sizeof(r));
  EXPECT_EQ(r[0].value.a, 1u);
  EXPECT_EQ(r[0].value.b, Test_kta_client_uuid.timeLow);
  // Without this refusal a client TA could claim to be the normal world by sending zeros. The same
  // message through the host's own capability is accepted below.
  EXPECT_EQ(invoke(client, as_normal_world), Err::Access);
  EXPECT_EQ(invoke(client, as_ta, 4), Err::Access) << "no record";
  EXPECT_EQ(invoke(ta.tee_server(), as_normal_world), 0) << "the loader's";

  // An open is a single word without a caller record, so there is nothing in it to refuse.
  uint64_t w = KTA_CTRL_OPEN_SESSION;
  Msg_tag open = ta.call_on(client, &w, 1);
  ASSERT_EQ(open.label, 0);
  // The new session's context is read from the reply right away, because the next call clears the
  // message words.
  Kta_ctrl_close_msg close{KTA_CTRL_CLOSE_SESSION, 0, utcb()->mr[0]};
  EXPECT_EQ(ta.call_on(client, &close, 2).label, 0);
  for (uint64_t op : {uint64_t{KTA_CTRL_RELEASE_SHM}, uint64_t{KTA_CTRL_QUIT}})
    EXPECT_EQ(ta.call_on(client, &op, 1).label, Err::Access) << op;
  // From a holder of the special right an empty message ends the TA just as KTA_CTRL_QUIT does, so
  // it has to be refused here in the same way.
  EXPECT_EQ(ta.call_on(client, nullptr, 0).label, Err::Access) << "an empty message";

  b.hdr().paramTypes = types(Vout, Vout);
  // Proves that the refused release and quit had no effect: the TA runs and its buffer is still
  // there.
  ASSERT_EQ(ta.invoke(0, Cmd::Stats).label, 0) << "still serving, with its buffer";
  memcpy(r, b.base, sizeof(r));
  EXPECT_EQ(r[0].value.b, 1u) << "the client's session";
  ta.quit();
  EXPECT_EQ(exit_of(ta), Kta_exit_quit);
}

TEST(TaRuntime, MemoryReferencesOutsideTheDataAreaAreRefused) {
  Ta_host ta("test_kta", Test_kta_uuid);
  Buffer b;
  ASSERT_EQ(ta.get_shm(b).label, 0);
  // All bytes behind the 0x48 of header; the largest block that is accepted.
  const uint32_t room = uint32_t(b.size - Kta_buffer_data_offset);
  // The same limits as for the conversion alone, now across the process boundary. The wrapping row
  // would add up to 0x1B.
  struct Case {
    const char *what;
    uint64_t offset;
    uint32_t size;
    bool ok;
  } cases[] = {
      {"the data area's first bytes", 0x48, 5, true},
      {"the whole data area", 0x48, room, true},
      {"an empty block at the end", b.size, 0, true},
      {"the parameter header", 0x40, 4, false},
      {"one byte too many", 0x48, room + 1, false},
      {"across the end", b.size - 4, 8, false},
      {"offset and size wrapping", ~uint64_t{0} - 4, 0x20, false},
  };
  for (uint32_t op : {KTA_CTRL_OPEN_SESSION, KTA_CTRL_INVOKE_COMMAND}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (op == KTA_CTRL_OPEN_SESSION ? " (open)" : " (invoke)"));
      // Lower-case letters, so that Cmd::Upper leaves a visible mark if it runs.
      memset(b.base + Kta_buffer_data_offset, 'a', room);
      Kta_shared_buffer &h = b.hdr();
      memset(&h, 0, sizeof(h));
      h.params[0].memref.offset = c.offset;
      h.params[0].memref.size = c.size;
      // The open gets an input and the command an inout reference, so both kinds pass the check
      // here.
      h.paramTypes = types(op == KTA_CTRL_OPEN_SESSION ? Min : Mio);
      // Neither 0 nor an error code in the table, so the TA must write the result word for
      // accepted and refused calls alike.
      h.result = 0x12345678;
      Msg_tag t = op == KTA_CTRL_OPEN_SESSION ? ta.call_op(op) : ta.invoke(0, Cmd::Upper);
      ASSERT_FALSE(t.has_error());
      EXPECT_EQ(t.label, 0) << "the TEE result travels in the buffer";
      EXPECT_EQ(h.result, c.ok ? 0u : Tee_result::Bad_parameters);
      // The slot is compared after refusals as well: a bad offset is reported back as it was and
      // not corrected.
      EXPECT_EQ(h.params[0].memref.offset, c.offset);
      EXPECT_EQ(h.params[0].memref.size, c.size);
      if (op == KTA_CTRL_OPEN_SESSION) {
        EXPECT_EQ(t.words, 1);
        // A refused open still answers with its one word, but the context in it is 0 and there is
        // nothing to close.
        if (!c.ok) EXPECT_EQ(utcb()->mr[0], 0u) << "no session";
        else if (utcb()->mr[0]) {
          Kta_ctrl_close_msg cl{KTA_CTRL_CLOSE_SESSION, 0, utcb()->mr[0]};
          ta.call(&cl, 2);
        }
      } else {
        // Looks at the first data byte. In the accepted row with size 0 the command has no byte to
        // change, so the check below lets that row pass on its size.
        bool upper = c.ok && c.size && b.base[Kta_buffer_data_offset] == 'A';
        bool untouched = b.base[Kta_buffer_data_offset] == 'a';
        EXPECT_TRUE(c.ok ? (c.size == 0 || upper) : untouched) << "the entry point ran only when accepted";
      }
    }
  }
  // Only the accepted opens reached the TA.
  b.hdr().paramTypes = types(Vout);
  ASSERT_EQ(ta.invoke(0, Cmd::Stats).label, 0);
  // Three of the seven rows are accepted, and the high half of this slot counts the sessions
  // opened. A refused open that reached the entry point would raise it.
  EXPECT_EQ(b.hdr().params[0].memref.offset >> 32, 3u);
  ta.quit();
  EXPECT_EQ(exit_of(ta), Kta_exit_quit);
}

// Both ways of ending, each on a fresh TA. An empty message counts as a quit here because the
// host's capability has all rights.
TEST(TaRuntime, QuitOrAnEmptyMessageEndsTheTaAndDropsItsBuffer) {
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty message" : "KTA_CTRL_QUIT");
    Ta_host ta("test_kta", Test_kta_uuid);
    Buffer b;
    ASSERT_EQ(ta.get_shm(b).label, 0);
    // Unmapped first because the memory is cut to length 0 when the TA ends; the dataspace and the
    // semaphore are kept to look at afterwards.
    b.detach();
    if (empty) ipc_send(ta.tee_server(), Msg_tag(0, 0));
    else ta.quit();
    // Waiting for the exit here makes sure that the buffer has been dropped before it is examined.
    EXPECT_EQ(exit_of(ta), Kta_exit_quit);
    int fd = ds_descriptor(b.ds);
    struct stat st{};
    fstat(fd, &st);
    ::close(fd);
    EXPECT_EQ(st.st_size, 0) << "the buffer went with the control object";
    // No timeout is needed: a semaphore that is gone answers at once, while one merely taken would
    // block.
    EXPECT_EQ(sem_down(b.sem), ipc_error_result(Ipc_err::Gone)) << "and its semaphore";
  }
}

TEST(TaRuntime, AFaultAnswersMinus2AndPanicModeServesUntilQuit) {
  Ta_host ta("test_kta", Test_kta_uuid);
  Buffer b;
  ASSERT_EQ(ta.get_shm(b).label, 0);
  b.hdr().paramTypes = 0;
  Msg_tag t = ta.invoke(0, Cmd::Crash);
  // The call as such succeeds. The TA answers with the label -2 instead of leaving its caller
  // waiting on a dead thread.
  ASSERT_FALSE(t.has_error()) << "the pending caller is answered";
  EXPECT_EQ(t.label, Kta_ctrl_crashed);

  // Operation 6 is in the list on purpose: a crashed TA no longer looks at the operation and
  // answers -2 where it said Nosys before.
  for (uint32_t op : std::initializer_list<uint32_t>{KTA_CTRL_GET_SHM, KTA_CTRL_RELEASE_SHM,
                                                    KTA_CTRL_OPEN_SESSION, KTA_CTRL_INVOKE_COMMAND,
                                                    KTA_CTRL_CLOSE_SESSION, 6}) {
    t = ta.call_op(op);
    ASSERT_FALSE(t.has_error()) << op;
    EXPECT_EQ(t.label, Kta_ctrl_crashed) << op;
    EXPECT_EQ(t.words, 0) << op;
    // No capability comes with the answer, so KTA_CTRL_GET_SHM hands out nothing either.
    EXPECT_EQ(t.items, 0) << op;
  }
  // The loader's exchange reports the dead target.
  Agent ag(ta, b);
  Kta_param p[4] = {};
  uint32_t origin = 0;
  EXPECT_EQ(KtaMgmt::InvokeCommand(ag.a, 0, Cmd::Stats, 0, p, Tee_secure_info{}, &origin),
            Tee_result::Target_dead);
  EXPECT_EQ(origin, Tee_origin::Tee);
  // The one request that is still obeyed, and with the ordinary exit value.
  ta.quit();
  EXPECT_EQ(exit_of(ta), Kta_exit_quit);
}

// The runtime's own lines. The "[VEXA]" line says whether the TA has its
// log lines enciphered; when it has and the kernel offers it, every line
// of the log library reaches standard output enciphered by the kernel and
// deciphers to the line printed without encryption. The crash handler's
// lines are among them.
struct Ta_output {
  std::string vexa;                // the "[VEXA]" line
  std::vector<std::string> lines;  // every other line
};

// What rom/<image> prints while `run` drives it (without `omit` in its
// table), with the kernel offering log encryption or not.
template <typename F>
Ta_output output_of(const char *image, const TEE_UUID &uuid, bool offered, const char *omit,
                    F run) {
  // Set before the host starts the TA, so that the task finds the choice in place from its first
  // line on.
  kip_set_config((uint64_t{2} << Kip_cfg::Log_shift) | (offered ? Kip_cfg::Log_encrypt : 0));
  // An anonymous file in memory, which takes whatever the TA writes without a reader on the other
  // side.
  int out = memfd_create("ta_out", 0);
  {
    Ta_host ta(image, uuid, omit, out);
    // The host lives only in this block. Its destructor has ended the TA before the file is read,
    // so no output can be missing.
    run(ta);
  }
  // The setting belongs to the whole process; the tests after this one expect encryption not to be
  // offered.
  kip_set_config(uint64_t{2} << Kip_cfg::Log_shift);
  std::string text(size_t(lseek(out, 0, SEEK_END)), '\0');
  // Reads from position 0 regardless of the file offset, which the TA's writes and the seek have
  // moved to the end.
  EXPECT_EQ(pread(out, text.data(), text.size(), 0), ssize_t(text.size()));
  close(out);
  Ta_output r;
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    // Text without a final newline still counts as a line, and the loop then ends because `at`
    // moves past the end. Empty lines are dropped.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    // Searching backwards from position 0 can only match at the start, so a line that merely
    // contains the mark stays among the others.
    if (line.rfind("[VEXA]", 0) == 0) r.vexa = line;
    else if (!line.empty()) r.lines.push_back(line);
  }
  return r;
}

// test_kta into a fault and quit: the crash handler's lines.
Ta_output crash_and_quit(bool offered) {
  // The same steps for both settings, so the two outputs can be compared line by line.
  return output_of("test_kta", Test_kta_uuid, offered, nullptr, [](Ta_host &ta) {
    Buffer b;
    EXPECT_EQ(ta.get_shm(b).label, 0);
    b.hdr().paramTypes = 0;
    EXPECT_EQ(ta.invoke(0, Cmd::Crash).label, Kta_ctrl_crashed);
    ta.quit();
    EXPECT_EQ(exit_of(ta), Kta_exit_quit);
  });
}

bool has_line_with(const std::vector<std::string> &lines, const std::string &text) {
  for (const std::string &l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

TEST(TaRuntime, LogLinesAreEncipheredWhenTheKernelOffersItAndTheManifestAllows) {
  // A log key handed to the kernel, so that its output differs from the line.
  uint8_t key[32];
  // Any fixed bytes would do: 3, 14, 25 and so on, modulo 256.
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(11 * i + 3);
  Utcb *u = utcb();
  u->mr[0] = Task_op::Log_key;
  u->mr[1] = reinterpret_cast<uint64_t>(key);
  u->mr[2] = sizeof(key);
  // The key goes to the kernel by address and length, before either run, so that both run under
  // the same one.
  ASSERT_FALSE(ipc_call(own_task(), Msg_tag(Proto::Task, 3)).has_error());

  const Ta_output plain = crash_and_quit(false);
  EXPECT_EQ(plain.vexa, "[VEXA] Current TA enable log enc");
  EXPECT_TRUE(has_line_with(plain.lines, "<err>************* TA Crash ***************** "));
  EXPECT_TRUE(has_line_with(plain.lines, "<err>TA Exit ."));

  const Ta_output enc = crash_and_quit(true);
  // This line tells a reader whether the rest is enciphered, so it has to be readable itself.
  EXPECT_EQ(enc.vexa, "[VEXA] Current TA enable log enc") << "printed as it is";
  EXPECT_FALSE(has_line_with(enc.lines, "TA Crash")) << "no line in the clear";
  std::vector<std::string> deciphered;
  // Line by line, since each one is enciphered separately.
  for (const std::string &l : enc.lines) deciphered.push_back(log_decipher(l));
  // Compares number, order and text, so a line lost or left in the clear fails as well. The lines
  // must not depend on the run for this to hold.
  EXPECT_EQ(deciphered, plain.lines);

  // A manifest with log encryption off (test_kta_client): its lines stay
  // plain whatever the kernel offers; without "tee_server" main logs and
  // gives up.
  const Ta_output off = output_of("test_kta_client", Test_kta_client_uuid, true, "tee_server",
                                  [](Ta_host &ta) { EXPECT_EQ(exit_of(ta), Kta_exit_no_tee_server); });
  EXPECT_EQ(off.vexa, "[VEXA] Current TA disable log enc");
  EXPECT_TRUE(has_line_with(off.lines, "<err>failed to get cap: tee_server"));
}

// ---------------------------------------------------------------------------
// "ta_service" and the Usermap_dataspace
// ---------------------------------------------------------------------------

Cap_idx get_usermap(Ta_host &ta, unsigned words, Msg_tag *tag) {
  // Returned in any case, also when nothing was received into it; the caller judges by the tag.
  Cap_idx slot = cap_alloc();
  Utcb *u = utcb();
  u->mr[0] = TA_SERVICE_GET_USERMAP;
  u->rcv = Rcv_bufs{};
  u->rcv.caps[0] = slot;
  // Exactly one capability is expected. The slot is withdrawn again after the call, so that later
  // messages cannot land in it.
  u->rcv.ncaps = 1;
  *tag = ipc_call(ta.ta_service(), Msg_tag(0x1234, words));
  u->rcv = Rcv_bufs{};
  return slot;
}

// The command returns a 64-bit address of the TA's own address space in two halves. To the Usermap
// such an address is an offset.
uint64_t shared_page(Ta_host &ta, Buffer &b) {
  b.hdr().paramTypes = types(Vout);
  EXPECT_EQ(ta.invoke(0, Cmd::Share).label, 0);
  Kta_param r;
  memcpy(&r, b.base, sizeof(r));
  return r.value.a | uint64_t(r.value.b) << 32;
}

TEST(TaRuntime, UsermapPagesAreReadAndWrittenByAServer) {
  Ta_host ta("test_kta", Test_kta_uuid);
  Buffer b;
  ASSERT_EQ(ta.get_shm(b).label, 0);
  Msg_tag t;
  Cap_idx um = get_usermap(ta, 1, &t);
  ASSERT_FALSE(t.has_error());
  ASSERT_EQ(t.label, 0);
  ASSERT_EQ(t.items, 1);
  EXPECT_EQ(cap_type(um), Obj_type::Gate);
  // With 0 words the operation in the message registers does not count.
  Cap_idx um2 = get_usermap(ta, 0, &t);
  EXPECT_EQ(t.label, 0) << "a message without words asks for the Usermap too";
  EXPECT_EQ(t.items, 1);
  utcb()->mr[0] = 1;
  // The only operation served is the one above; any other number gets Nosys.
  EXPECT_EQ(ipc_call(ta.ta_service(), Msg_tag(0, 1)).label, Err::Nosys);

  uint64_t addr = shared_page(ta, b);
  // The page arithmetic in the table below starts from a whole page.
  ASSERT_EQ(addr & 0xFFF, 0u);

  // A server attaches two of the TA's pages, reads them and writes them.
  void *p = nullptr;
  // Attached like any dataspace, at the offset `addr`. The accesses below then fault in the TA's
  // pages through the map operation tested further down.
  ASSERT_EQ(rm_attach(&p, 2 * 4096, Rm_flags::RW | Rm_flags::Search, um, addr), 0);
  auto *bytes = static_cast<uint8_t *>(p);
  // Steps of 509 give 17 samples at varying places in both pages before everything is overwritten.
  for (uint32_t i = 0; i < 2 * 4096; i += 509) EXPECT_EQ(bytes[i], test_kta_share_byte(i)) << i;
  // Byte i becomes ~i: 0xFF, 0xFE and so on, repeating every 256 bytes.
  for (uint32_t i = 0; i < 2 * 4096; ++i) bytes[i] = uint8_t(~i);
  EXPECT_EQ(rm_detach(p), 0);

  // The TA sees what the server wrote, across the page boundary.
  const uint32_t n = 4096 + 200;
  b.hdr().paramTypes = types(Mout);
  b.hdr().params[0].memref.offset = Kta_buffer_data_offset;
  b.hdr().params[0].memref.size = n;
  ASSERT_EQ(ta.invoke(0, Cmd::Read_share).label, 0);
  ASSERT_EQ(b.result(), 0u);
  ASSERT_EQ(b.hdr().params[0].memref.size, n);
  for (uint32_t i = 0; i < n; ++i)
    if (b.base[Kta_buffer_data_offset + i] != uint8_t(~i)) {
      // One report is enough; without the break a wrong page would give thousands.
      ADD_FAILURE() << "byte " << i;
      break;
    }

  // The map operation itself.
  void *win = nullptr;
  // Reserved and left empty, so that the mappings received below cannot hit memory that is in use.
  ASSERT_EQ(rm_reserve_area(&win, 4096), 0);
  struct Case {
    const char *what;
    int64_t label;
    // Operation, offset, spot in the receive window and flags, in this order. Trailing words may
    // be missing: without flags the page comes read-only, without an offset the request is
    // refused.
    std::vector<uint64_t> words;
    long result;
    uint8_t rights;
  } cases[] = {
      {"read-only by default", Proto::Dataspace, {0, addr + 0x7FF, 0x5123}, 0, Mem_rights::R},
      {"flags 0", Proto::Dataspace, {0, addr + 0xFFF, 0x5123, 0}, 0, Mem_rights::R},
      {"writable with flags 2", Proto::Dataspace, {0, addr + 1, 0x5123, 2}, 0, Mem_rights::RW},
      {"without the offset", Proto::Dataspace, {0}, Err::Inval, 0},
      {"another operation", Proto::Dataspace, {1, addr, 0, 0}, Err::Nosys, 0},
      {"another protocol", Proto::Namespace, {0, addr, 0, 0}, Err::Badproto, 0},
  };
  for (const Case &c : cases) {
    Utcb *u = utcb();
    unsigned i = 0;
    for (uint64_t w : c.words) u->mr[i++] = w;
    u->rcv = Rcv_bufs{};
    // The window would accept all rights, so the rights found in the answer are the TA's decision
    // and not a limit set here.
    u->rcv.mem_window = Fpage::mem(reinterpret_cast<uint64_t>(win), 12, Mem_rights::RWX);
    t = ipc_call(um, Msg_tag(c.label, i));
    u->rcv = Rcv_bufs{};
    ASSERT_FALSE(t.has_error()) << c.what;
    EXPECT_EQ(t.label, c.result) << c.what;
    if (c.result != 0) {
      // A refusal maps nothing, so there is nothing to take out of the window.
      EXPECT_EQ(t.items, 0) << c.what;
      continue;
    }
    ASSERT_EQ(t.items, 1) << c.what;
    // The item follows the plain words of the reply, which is why its two words are found at
    // t.words.
    uint64_t base = u->mr[t.words], fp = u->mr[t.words + 1];
    EXPECT_TRUE(base & Item::Received) << c.what;
    // The spot 0x5123 comes back as 0x5000, and offsets such as addr + 0x7FF are likewise taken
    // down to their page.
    EXPECT_EQ(base & Item::Base_mask, 0x5000u) << c.what << ": the spot, in whole pages";
    EXPECT_EQ(base & Item::Attr_mask, Item::Attr_cached) << c.what;
    EXPECT_EQ(Fpage::order(fp), 12u) << c.what;
    EXPECT_EQ(Fpage::rights(fp), c.rights) << c.what;
    EXPECT_EQ(*reinterpret_cast<uint8_t *>(Fpage::addr(fp)), uint8_t(~0u)) << c.what << ": the page of the offset";
    // Empties the window, so that the next row cannot succeed through the page of this one.
    rm_unmap(Fpage::mem(reinterpret_cast<uint64_t>(win), 12, Mem_rights::RWX));
  }
  rm_free_area(win);
  cap_free(um);
  cap_free(um2);
  ta.quit();
  EXPECT_EQ(exit_of(ta), Kta_exit_quit);
}

TEST(TaRuntime, MissingGatesOfItsTable) {
  {
    SCOPED_TRACE("no \"tee_server\": main gives up");
    Ta_host ta("test_kta", Test_kta_uuid, "tee_server");
    // The TA has to end by itself here, as there is no gate through which it could be told to.
    EXPECT_EQ(exit_of(ta), Kta_exit_no_tee_server);
  }
  {
    SCOPED_TRACE("no \"ta_service\": the service thread ends, \"tee_server\" is served");
    Ta_host ta("test_kta", Test_kta_uuid, "ta_service");
    Buffer b;
    ASSERT_EQ(ta.get_shm(b).label, 0);
    b.hdr().paramTypes = types(Vout);
    // Sharing pages is a matter of the TA alone and works even when no server can ask for them.
    EXPECT_EQ(ta.invoke(0, Cmd::Share).label, 0);
    ta.quit();
    EXPECT_EQ(exit_of(ta), Kta_exit_quit);
  }
}

// The client TA's increment, and the driver TA's first driver command: its
// entry points come from the driver framework.
TEST(TaRuntime, TheOtherTestImagesStartAndServe) {
  // Lives outside the loop because the second row refers to it by address.
  drv_param get_id{DRV_CMD_GET_DRIVER_ID, 0, 0x77, 0x77, 0};
  Kta_param id_ref = memref(&get_id, sizeof(get_id));
  struct Case {
    const char *rom;
    TEE_UUID uuid;
    uint32_t cmd, types;
    Kta_param p0, p1;
    // For the client 1 becomes 2 in its inout value. For the driver the output starts as 9 and
    // must become 1.
    uint32_t a;  // parameter 1's a afterwards (the client: parameter 0's)
  } cases[] = {{"test_kta_client", Test_kta_client_uuid, Test_ta_cmd_increment, types(Vio), value(1, 2), {}, 2},
               {"test_driver", Test_driver_uuid, DRV_CMD_GET_DRIVER_ID, types(Min, Vout), id_ref, value(9, 9), 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rom);
    Ta_host ta(c.rom, c.uuid);
    Buffer b;
    ASSERT_EQ(ta.get_shm(b).label, 0);
    // Even a manifest that asks for no buffer gets one page.
    EXPECT_EQ(b.size, 4096u) << "ipc_buf_size 0";
    Agent ag(ta, b);
    Kta_param p[4] = {c.p0, c.p1};
    uint32_t origin = 0;
    // Context 0: both images serve a command without a session having been opened.
    EXPECT_EQ(KtaMgmt::InvokeCommand(ag.a, 0, c.cmd, c.types, p, Tee_secure_info{}, &origin), 0u);
    // The types tell the rows apart: only the client's row has a single inout value, and its
    // answer is in parameter 0.
    EXPECT_EQ(c.types == types(Vio) ? p[0].value.a : p[1].value.a, c.a);
    ta.quit();
    EXPECT_EQ(exit_of(ta), Kta_exit_quit);
  }
}

}  // namespace
