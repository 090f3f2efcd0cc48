// The front end end to end: client requests in the pool, through a request
// handler's gate, to fake TAs started as real tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "front_end.h"
#include "globals.h"
#include "kern/factory.h"
#include "kta.h"
#include "kta_mutex.h"
#include "loader_fixture.h"
#include "tee_result.h"

using namespace kta_test;

namespace {

constexpr uint64_t P = Test_pool::Pool_pa;
constexpr uint64_t S = Test_pool::Pool_size;
// Message slots and buffers inside the pool.
constexpr uint64_t Msg_a = P + 0x1000;
// The slots lie 0x1000 apart, so two requests can be in flight without touching each other. The
// longest message built here has 7 parameters and takes (7 + 1) * 32 = 256 bytes.
constexpr uint64_t Msg_b = P + 0x2000;
constexpr uint64_t Buf = P + 0x8000;

// The helpers write a message into the pool, send its address to a request handler and read the
// header back from the same place. They expect label 0 even for requests that fail, since a
// failure is reported in the message's ret and ret_origin. What they return is a copy, which stays
// valid when the slot is used again.
class Front_end : public ::testing::Test {
 protected:
  void SetUp() override { loader_setup(); }

  // Opens a session on `uuid` through the pool; returns the message header.
  Kta_msg_arg open(const TEE_UUID &uuid, std::vector<Kta_msg_param> extra = {}, uint64_t pa = Msg_a,
                   unsigned h = 0) {
    // The two meta parameters come first, so the caller's own parameters start at index 2 of the
    // message.
    std::vector<Kta_msg_param> ps = open_meta(uuid);
    ps.insert(ps.end(), extra.begin(), extra.end());
    put_msg(pa, KTA_MSG_CMD_OPEN_SESSION, 0, Untouched, ps);
    EXPECT_EQ(request(pa, h), 0);
    return header(pa);
  }
  Kta_msg_arg invoke(uint32_t session, uint32_t cmd, std::vector<Kta_msg_param> ps,
                     uint64_t pa = Msg_a) {
    put_msg(pa, KTA_MSG_CMD_INVOKE_COMMAND, cmd, session, ps);
    EXPECT_EQ(request(pa), 0);
    return header(pa);
  }
  // The message carries no parameters whatever num_params says, which lets a test claim a count in
  // the header alone. It is built at Msg_a, so anything still wanted from an earlier message there
  // has to be read before the close.
  Kta_msg_arg close(uint32_t session, int64_t num_params = 0) {
    put_msg(Msg_a, KTA_MSG_CMD_CLOSE_SESSION, 0, session, {}, num_params);
    EXPECT_EQ(request(Msg_a), 0);
    return header(Msg_a);
  }
};

// Messages that fail the header checks are left as they are, and the reply
// is label 0 all the same.
TEST_F(Front_end, HeaderFailuresLeaveTheMessageUntouched) {
  // The length to check is (num_params + 1) * 32. With 2 parameters at P + S - 64 that is 96 bytes
  // where 64 remain. A count of 0x08000000 would shrink to 32 bytes in 32-bit arithmetic and seem
  // to fit. The address ~7 is 8-aligned, so it gets past the alignment rule, and adding 32 wraps
  // it to 24.
  struct Case {
    const char *name;
    uint64_t pa;
    uint32_t num_params;
  } cases[] = {
      {"not 8-aligned", Msg_a + 4, 0},
      {"header runs past the pool's end", P + S - 16, 0},
      {"header inside, parameters outside", P + S - 64, 2},
      {"parameter count wraps the length", Msg_a, 0x08000000},  // (n + 1) * 32 = 2^32 + 32
      {"largest parameter count", Msg_a, 0xFFFFFFFF},            // (n + 1) * 32 = 2^37
      {"below the pool", P - 32, 0},
      {"address 0", 0, 0},
      {"address wraps", ~uint64_t(7), 0},
  };
  for (const Case &c : cases) {
    // Only a header that lies wholly inside the pool can be written and compared; for the other
    // addresses the log line and the label are all there is to check.
    bool inside = c.pa >= P && c.pa <= P + S - 32;
    std::vector<uint8_t> before;
    if (inside) {
      put_msg(c.pa, KTA_MSG_CMD_CLOSE_SESSION, 0, 1, {}, c.num_params);
      before.assign(Test_pool::get().at(c.pa), Test_pool::get().at(c.pa) + 32);
    }
    std::string log;
    log = capture_stdout([&] { EXPECT_EQ(request(c.pa), 0) << c.name; });
    // With the message left alone, the log is what shows that the request was refused and not just
    // lost.
    EXPECT_NE(log.find("Bad arg address"), std::string::npos) << c.name;
    if (inside) {
      EXPECT_EQ(std::vector<uint8_t>(Test_pool::get().at(c.pa), Test_pool::get().at(c.pa) + 32), before)
          << c.name;
    }
  }
  // An unknown command passes the checks and is left untouched too.
  put_msg(Msg_a, 3, 0, 1, {});
  std::string log = capture_stdout([&] { EXPECT_EQ(request(Msg_a), 0); });
  EXPECT_NE(log.find("Unknown client request cmd 0x3"), std::string::npos);
  EXPECT_EQ(header(Msg_a).ret, Untouched);
  // A message that ends exactly at the pool's end is accepted.
  put_msg(P + S - 32, KTA_MSG_CMD_CLOSE_SESSION, 0, 0x1234, {});
  // Without parameters the message is 32 bytes and ends at P + S exactly. Closing a session that
  // is not open succeeds, so the 0 in ret shows that the request was carried out.
  request(P + S - 32);
  EXPECT_EQ(header(P + S - 32).ret, 0u);
}

// Memory references must lie in the pool; a failed check gives 0xFFFF0006
// with origin 3 and no call of the TA, a passed one reaches the TA.
TEST_F(Front_end, MemoryReferenceRangeChecks) {
  TEE_UUID u = make_uuid(0x31);
  Fake_launcher::get().add({u});
  Kta_msg_arg o = open(u);
  ASSERT_EQ(o.ret, 0u);
  uint32_t session = o.session;

  // The end of a range may equal P + S but not pass it: the last byte with size 1 fits, with size
  // 2 it does not. An empty reference is held to the same rule, so P + S passes while P + S + 1
  // and address 0 fail. For the wrapping address, 2^64 - 4 plus 8 gives 4, which a plain
  // comparison of the end with the pool's end would let through.
  struct Case {
    const char *name;
    uint64_t type, pa, size;
    bool passes;
  } cases[] = {
      {"inside", KTA_MSG_ATTR_TYPE_TMEM_INOUT, Buf, 16, true},
      {"last byte of the pool", KTA_MSG_ATTR_TYPE_TMEM_INPUT, P + S - 1, 1, true},
      {"one past the end", KTA_MSG_ATTR_TYPE_TMEM_INPUT, P + S - 1, 2, false},
      {"before the start", KTA_MSG_ATTR_TYPE_TMEM_OUTPUT, P - 1, 4, false},
      {"size wraps", KTA_MSG_ATTR_TYPE_TMEM_INPUT, P + 8, 0xFFFFFFFF, false},
      {"address wraps", KTA_MSG_ATTR_TYPE_TMEM_INPUT, ~uint64_t(3), 8, false},
      {"empty, inside", KTA_MSG_ATTR_TYPE_TMEM_OUTPUT, Buf, 0, true},
      {"empty, at the end", KTA_MSG_ATTR_TYPE_TMEM_OUTPUT, P + S, 0, true},
      {"empty, past the end", KTA_MSG_ATTR_TYPE_TMEM_OUTPUT, P + S + 1, 0, false},
      {"empty, at address 0", KTA_MSG_ATTR_TYPE_TMEM_INPUT, 0, 0, false},
  };
  // The cases share one session, and passing ones follow failing ones, so a refused reference must
  // also leave the session usable.
  for (const Case &c : cases) {
    std::string log;
    Kta_msg_arg h;
    log = capture_stdout([&] { h = invoke(session, Fake_cmd::Echo, {tmem_param(c.type, c.pa, c.size)}); });
    if (c.passes) {
      EXPECT_EQ(h.ret, 0u) << c.name;
      // The origin tells who answered: Trusted_app means that the call got as far as the TA, Tee
      // that it was turned down before.
      EXPECT_EQ(h.ret_origin, Tee_origin::Trusted_app) << c.name;
    } else {
      EXPECT_EQ(h.ret, Tee_result::Bad_parameters) << c.name;
      EXPECT_EQ(h.ret_origin, Tee_origin::Tee) << c.name;
      EXPECT_NE(log.find("bad memref buffer pa"), std::string::npos) << c.name;
    }
  }
  // The same check at open: session 0.
  Kta_msg_arg bad = open(u, {tmem_param(KTA_MSG_ATTR_TYPE_TMEM_INPUT, P + S, 4)}, Msg_b);
  // The TA is already running, so this failure comes from the parameter and not from a launch.
  EXPECT_EQ(bad.ret, Tee_result::Bad_parameters);
  EXPECT_EQ(bad.ret_origin, Tee_origin::Tee);
  EXPECT_EQ(bad.session, 0u);
  close(session);
}

TEST_F(Front_end, ParameterKindsAndCopyBack) {
  TEE_UUID u = make_uuid(0x32);
  Fake_launcher::get().add({u});
  Kta_msg_arg o = open(u, {value_param(KTA_MSG_ATTR_TYPE_VALUE_OUTPUT, 1, 2)});
  ASSERT_EQ(o.ret, 0u);
  // Index 2 is the caller's first parameter, after the two meta parameters; its a went in as 1 and
  // the TA added 1.
  EXPECT_EQ(param(Msg_a, 2).a, 2u) << "open copies its outputs back";
  uint32_t session = o.session;

  uint8_t *buf = Test_pool::get().at(Buf);
  memset(buf, 0x0F, 8);
  // Echo adds 1 to values and inverts buffer bytes. 0x1FFFFFFFF is cut to 0xFFFFFFFF and wraps to
  // 0 when incremented; 0x100000007 is cut to 7 and becomes 8. The size 0x100000008 is cut to 8,
  // so the reference covers just the 8 bytes filled with 0x0F, which turn into 0xF0.
  Kta_msg_arg h = invoke(session, Fake_cmd::Echo,
                         {value_param(KTA_MSG_ATTR_TYPE_VALUE_INOUT, 0x1FFFFFFFF, 0x100000007),
                          tmem_param(KTA_MSG_ATTR_TYPE_TMEM_INOUT, Buf, 0x100000008),
                          value_param(KTA_MSG_ATTR_TYPE_VALUE_INPUT, 5, 6),
                          value_param(KTA_MSG_ATTR_TYPE_NONE, 9, 9)});
  ASSERT_EQ(h.ret, 0u);
  EXPECT_EQ(h.session, session) << "invoke leaves the session field";
  // Values travel as their low 32 bits and come back widened.
  EXPECT_EQ(param(Msg_a, 0).a, 0x0u);
  EXPECT_EQ(param(Msg_a, 0).b, 0x8u);
  // In a memory reference b holds the size, and the upper half sent with it must be gone after the
  // call.
  EXPECT_EQ(param(Msg_a, 1).b, 8u) << "the size is written back widened";
  EXPECT_EQ(buf[0], 0xF0);
  EXPECT_EQ(buf[7], 0xF0);
  // Inputs and unused parameters are not copied back, so 5 and 9 stay although Echo ran.
  EXPECT_EQ(param(Msg_a, 2).a, 5u);
  EXPECT_EQ(param(Msg_a, 3).a, 9u);

  // The first two entries have a type that is accepted on its own, so it is the added bit that
  // gets them refused.
  struct Bad {
    const char *name;
    Kta_msg_param p;
  } bad[] = {
      {"meta bit", value_param(KTA_MSG_ATTR_META | KTA_MSG_ATTR_TYPE_VALUE_INPUT, 0, 0)},
      {"fragment bit", tmem_param(KTA_MSG_ATTR_FRAGMENT | KTA_MSG_ATTR_TYPE_TMEM_INPUT, Buf, 4)},
      {"type 4", value_param(4, 0, 0)},
      {"type 8", value_param(8, 0, 0)},
      {"type 12", value_param(12, 0, 0)},
  };
  for (const Bad &b : bad) {
    Kta_msg_arg r = invoke(session, Fake_cmd::Echo, {b.p});
    EXPECT_EQ(r.ret, Tee_result::Bad_parameters) << b.name;
    EXPECT_EQ(r.ret_origin, Tee_origin::Tee) << b.name;
  }
  // A TA call takes at most four parameters; a fifth is refused whatever its contents.
  Kta_msg_arg five = invoke(session, Fake_cmd::Echo, std::vector<Kta_msg_param>(5));
  EXPECT_EQ(five.ret, Tee_result::Bad_parameters);

  // The TA's own failure comes back with origin 4.
  Kta_msg_arg fail = invoke(session, Fake_cmd::Fail, {value_param(KTA_MSG_ATTR_TYPE_VALUE_INPUT, 0xFFFF000A, 0)});
  EXPECT_EQ(fail.ret, 0xFFFF000Au);
  EXPECT_EQ(fail.ret_origin, Tee_origin::Trusted_app);
  close(session);
}

TEST_F(Front_end, OpenSessionChecks) {
  TEE_UUID u = make_uuid(0x33);
  Fake_launcher::get().add({u});
  TEE_UUID client{0xdeadbeef, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  auto meta = [&](uint32_t login) { return open_meta(u, login, client); };
  // Starts from a valid pair of meta parameters and replaces one attribute, so that a refusal can
  // only be due to that attribute.
  auto with_attr = [&](unsigned i, uint64_t attr) {
    auto m = meta(0);
    m[i].attr = attr;
    return m;
  };
  // Logins 0, 1, 2, 4, 5 and 6 open a session; 3 and 7 do not. 0x100 has a low byte of 0, which
  // would be an accepted login, so the whole value has to be compared.
  struct Case {
    const char *name;
    std::vector<Kta_msg_param> params;
    bool opens;
  } cases[] = {
      {"no parameters", {}, false},
      {"one meta parameter", {meta(0)[0]}, false},
      {"meta without its meta bit", with_attr(0, KTA_MSG_ATTR_TYPE_VALUE_INPUT), false},
      {"client meta of another type", with_attr(1, KTA_MSG_ATTR_META | KTA_MSG_ATTR_TYPE_VALUE_INOUT), false},
      {"login 3", meta(3), false},
      {"login 7", meta(7), false},
      {"login 0x100", meta(0x100), false},
      {"login 0", meta(0), true},
      {"login 1", meta(1), true},
      {"login 2", meta(2), true},
      {"login 4", meta(4), true},
      {"login 5", meta(5), true},
      {"login 6", meta(6), true},
      {"four parameters", [&] {
         // The total of 6 is two meta parameters and the four a TA can take; the next case, with
         // 7, is one too many.
         auto m = meta(0);
         m.resize(6, value_param(KTA_MSG_ATTR_TYPE_VALUE_INPUT, 1, 1));
         return m;
       }(), true},
      {"five parameters", [&] {
         auto m = meta(0);
         m.resize(7, value_param(KTA_MSG_ATTR_TYPE_VALUE_INPUT, 1, 1));
         return m;
       }(), false},
  };
  for (const Case &c : cases) {
    // Written without the open helper, which would put valid meta parameters in front of the ones
    // under test.
    put_msg(Msg_a, KTA_MSG_CMD_OPEN_SESSION, 0, Untouched, c.params);
    ASSERT_EQ(request(Msg_a), 0);
    Kta_msg_arg h = header(Msg_a);
    if (c.opens) {
      EXPECT_EQ(h.ret, 0u) << c.name;
      EXPECT_EQ(h.ret_origin, Tee_origin::Trusted_app) << c.name;
      EXPECT_NE(h.session, 0u) << c.name;
      close(h.session);
    } else {
      EXPECT_EQ(h.ret, Tee_result::Bad_parameters) << c.name;
      EXPECT_EQ(h.ret_origin, Tee_origin::Tee) << c.name;
      EXPECT_EQ(h.session, 0u) << c.name;
    }
  }

  // The UUID's octets are read in RFC 4122 order: the same octets read as
  // little-endian words name a TA that does not exist.
  std::vector<Kta_msg_param> swapped = meta(0);
  // The attributes of meta(0) are kept, so the message passes the format checks and fails only
  // when the TA is looked up: the result is Item_not_found and not Bad_parameters.
  memcpy(&swapped[0].a, &u, 8);
  memcpy(&swapped[0].b, reinterpret_cast<uint8_t *>(&u) + 8, 8);
  put_msg(Msg_a, KTA_MSG_CMD_OPEN_SESSION, 0, Untouched, swapped);
  std::string log = capture_stdout([&] { request(Msg_a); });
  EXPECT_EQ(header(Msg_a).ret, Tee_result::Item_not_found);
  EXPECT_EQ(header(Msg_a).ret_origin, Tee_origin::Tee);
  EXPECT_EQ(header(Msg_a).session, 0u);
  EXPECT_NE(log.find("failed (ffff0008) to create KTA"), std::string::npos);

  // The TA's refusal: its result, origin 4, session 0; the TA goes again.
  TEE_UUID refusing = make_uuid(0x34);
  Fake_launcher::get().add({refusing, 0, 0, {"--open-result", "0xFFFF0007"}});
  Kta_msg_arg r = open(refusing);
  EXPECT_EQ(r.ret, 0xFFFF0007u);
  EXPECT_EQ(r.ret_origin, Tee_origin::Trusted_app);
  EXPECT_EQ(r.session, 0u);
  // The journal has no KTA_CTRL_CLOSE_SESSION, as a refused open leaves no session to close; with
  // no session left the TA is released and told to quit.
  auto ops = Fake_launcher::get().ops(Fake_launcher::get().last_instance());
  EXPECT_EQ(ops, (std::vector<uint32_t>{KTA_CTRL_GET_SHM, KTA_CTRL_OPEN_SESSION, KTA_CTRL_RELEASE_SHM,
                                        KTA_CTRL_QUIT}));
}

TEST_F(Front_end, OpenMetaDecoding) {
  TEE_UUID ta{0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01}};
  TEE_UUID client{0xdeadbeef, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // A client UUID that is not zero is passed along with login 0, so the zero found after decoding
  // must come from the decoder.
  auto m = open_meta(ta, 0, client);
  // The octets as they lie in memory.
  const uint8_t *o = reinterpret_cast<const uint8_t *>(&m[0].a);
  EXPECT_EQ(o[0], 0x11);
  EXPECT_EQ(o[3], 0x44);
  EXPECT_EQ(o[4], 0x55);
  EXPECT_EQ(o[6], 0x77);
  KtaLoader::Open_meta meta;
  ASSERT_TRUE(KtaLoader::decode_open_meta(m[0], m[1], &meta));
  EXPECT_EQ(memcmp(&meta.ta, &ta, 16), 0);
  EXPECT_EQ(meta.login, 0u);
  const TEE_UUID zero{};
  EXPECT_EQ(memcmp(&meta.client, &zero, 16), 0) << "login 0 takes the client as all zero";
  // The same client UUID with login 5 is kept, which shows that the login decides whether it
  // counts.
  m = open_meta(ta, 5, client);
  ASSERT_TRUE(KtaLoader::decode_open_meta(m[0], m[1], &meta));
  EXPECT_EQ(memcmp(&meta.client, &client, 16), 0);
  EXPECT_EQ(meta.login, 5u);
}

TEST_F(Front_end, InvokeAndCloseForms) {
  TEE_UUID u = make_uuid(0x35);
  Fake_launcher::get().add({u});
  Kta_msg_arg o = open(u);
  ASSERT_EQ(o.ret, 0u);
  uint32_t instance = Fake_launcher::get().last_instance();

  Kta_msg_arg h = invoke(0x12345678, Fake_cmd::Echo, {});
  EXPECT_EQ(h.ret, Tee_result::Bad_parameters) << "unknown session";
  EXPECT_EQ(h.ret_origin, Tee_origin::Tee);

  // The header claims one parameter, which a close may not have. The refusal must come before the
  // session is touched, as the invoke after it shows.
  h = close(o.session, 1);
  EXPECT_EQ(h.ret, Tee_result::Bad_parameters);
  EXPECT_EQ(h.ret_origin, Tee_origin::Tee);
  EXPECT_EQ(invoke(o.session, Fake_cmd::Echo, {}).ret, 0u) << "the session stays open";

  h = close(0x12345678);
  EXPECT_EQ(h.ret, 0u) << "an unknown session closes quietly";
  EXPECT_EQ(h.ret_origin, Tee_origin::Tee);

  h = close(o.session);
  EXPECT_EQ(h.ret, 0u);
  EXPECT_EQ(h.ret_origin, Tee_origin::Tee);
  // The journal outlives the TA, so it can be read after the last close. Entry 0 is
  // KTA_CTRL_GET_SHM. The invoke on the unknown session left no entry, since it was refused before
  // it reached the TA; that is why the close directly follows one invoke.
  auto e = Fake_launcher::get().entries(instance);
  ASSERT_GE(e.size(), 4u);
  EXPECT_EQ(e[1].op, KTA_CTRL_OPEN_SESSION);
  EXPECT_EQ(e[2].op, KTA_CTRL_INVOKE_COMMAND);
  EXPECT_EQ(e[2].context, e[1].context) << "invoke carries the TA's session context";
  EXPECT_EQ(e[3].op, KTA_CTRL_CLOSE_SESSION);
  EXPECT_EQ(e[3].context, e[1].context);
  // A closed session number is treated like one that was never given out.
  EXPECT_EQ(invoke(o.session, Fake_cmd::Echo, {}).ret, Tee_result::Bad_parameters);
}

// A driver TA (ta_type 1) gets no open or close message and context 0;
// any other type is an ordinary TA.
TEST_F(Front_end, DriverTaForms) {
  struct Case {
    uint32_t ta_type;
    bool driver;
  } cases[] = {{1, true}, {2, false}, {0, false}};
  // Each case takes the next UUID, so it launches a TA of its own with the ta_type under test.
  uint8_t n = 0x40;
  for (const Case &c : cases) {
    TEE_UUID u = make_uuid(n++);
    Fake_launcher::get().add({u, c.ta_type});
    Kta_msg_arg o = open(u);
    uint32_t instance = Fake_launcher::get().last_instance();
    ASSERT_EQ(o.ret, 0u) << c.ta_type;
    EXPECT_NE(o.session, 0u) << c.ta_type;
    // Opening a driver sends the TA no message, so there is no answer of the TA to name as the
    // origin, and the field is 0.
    EXPECT_EQ(o.ret_origin, c.driver ? 0u : Tee_origin::Trusted_app) << c.ta_type;
    EXPECT_EQ(invoke(o.session, Fake_cmd::Echo, {}).ret, 0u);
    EXPECT_EQ(close(o.session).ret, 0u);
    std::vector<uint32_t> want =
        c.driver ? std::vector<uint32_t>{KTA_CTRL_GET_SHM, KTA_CTRL_INVOKE_COMMAND, KTA_CTRL_RELEASE_SHM,
                                         KTA_CTRL_QUIT}
                 : std::vector<uint32_t>{KTA_CTRL_GET_SHM, KTA_CTRL_OPEN_SESSION, KTA_CTRL_INVOKE_COMMAND,
                                         KTA_CTRL_CLOSE_SESSION, KTA_CTRL_RELEASE_SHM, KTA_CTRL_QUIT};
    EXPECT_EQ(Fake_launcher::get().ops(instance), want) << c.ta_type;
    if (c.driver) {
      // Entry 1 is the invoke, because a driver's journal has no open between KTA_CTRL_GET_SHM and
      // it.
      EXPECT_EQ(Fake_launcher::get().entries(instance)[1].context, 0u);
    }
  }
}

// Two opens of one new UUID on two handlers: the second waits on the UUID's
// semaphore while the first launches, then finds the running TA. The launch
// is held until the second open is seen waiting on the semaphore.
TEST_F(Front_end, TwoConcurrentOpensLaunchOnce) {
  TEE_UUID u = make_uuid(0x50);
  Fake_launcher &fl = Fake_launcher::get();
  fl.add({u});
  fl.hold();
  // The counter may already include earlier launches, so the checks below compare with this
  // starting value.
  int base = fl.entered();
  Kta_msg_arg a, b;
  std::thread first([&] { a = open(u, {}, Msg_a, 0); });
  // Waits until the first open is inside its launch; starting the second earlier would leave open
  // which of them gets the semaphore.
  fl.wait_entered(base + 1);
  const kern::Cap_idx sem = KtaMgmt::Kta_mutex_server::find_alloc(&u);
  ASSERT_EQ(kern::sem_waiters(sem), 0) << "the first open holds the semaphore";
  // Uses its own message slot and handler 1, so that the UUID's semaphore is what holds it up and
  // not a busy handler or a shared message.
  std::thread second([&] { b = open(u, {}, Msg_b, 1); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline turns a second open that never waits into a failed check instead of a test that
  // hangs.
  while (kern::sem_waiters(sem) < 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::yield();
  EXPECT_EQ(kern::sem_waiters(sem), 1) << "the second open waits on the UUID's semaphore";
  EXPECT_EQ(fl.entered(), base + 1) << "and has not launched";
  // Has to come before the joins: the first open is stuck in the held launch and the second waits
  // for the first.
  fl.release();
  first.join();
  second.join();
  EXPECT_EQ(a.ret, 0u);
  EXPECT_EQ(b.ret, 0u);
  EXPECT_NE(a.session, b.session);
  EXPECT_EQ(fl.launches(u), 1);
  uint32_t instance = fl.last_instance();
  // One KTA_CTRL_GET_SHM followed by two opens shows a single TA process serving both sessions.
  EXPECT_EQ(fl.ops(instance),
            (std::vector<uint32_t>{KTA_CTRL_GET_SHM, KTA_CTRL_OPEN_SESSION, KTA_CTRL_OPEN_SESSION}));
  KtaMgmt::wYkta *agent = KtaMgmt::wYkta::find_get(u);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->refs(), 3) << "two sessions and this lookup";
  // find_get took a reference of its own. If it were kept, the agent would survive both closes and
  // the last lookup would still find it.
  KtaMgmt::wYkta::put(agent);
  close(a.session);
  close(b.session);
  EXPECT_EQ(KtaMgmt::wYkta::find_get(u), nullptr);
}

}  // namespace
