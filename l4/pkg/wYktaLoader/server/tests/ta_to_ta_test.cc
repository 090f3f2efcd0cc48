// TA-to-TA sessions end to end: the test, as the normal world, opens the
// client TA test_kta_client through the pool and has it open, invoke and
// close sessions on test_kta through libwYkta, the TA manager and
// "ta_mutex"; all three are real processes or the loader itself.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "globals.h"
#include "kern/boot.h"
#include "kern/task.h"
#include "kta.h"
#include "launch_fixture.h"
#include "ta_name_space.h"
#include "tee_result.h"
#include "test_kta_cmds.h"

using namespace kta_test;
namespace Ccmd = Test_client_cmd;

namespace {

constexpr uint64_t P = Test_pool::Pool_pa;
constexpr uint64_t Buf_in = P + 0x8000;
constexpr uint64_t Buf_out = P + 0x9000;

const TEE_UUID Test_kta_client2 = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x82}};

constexpr uint64_t Vin = KTA_MSG_ATTR_TYPE_VALUE_INPUT, Vout = KTA_MSG_ATTR_TYPE_VALUE_OUTPUT,
                   Vio = KTA_MSG_ATTR_TYPE_VALUE_INOUT;

// The second client's image comes from the security manager of the tests.
Launch_env &setup() {
  Launch_env &env = launch_setup({.vsd = true});
  static bool added = vsd_add_rom(env, "test_kta_client2", Test_kta_client2);
  EXPECT_TRUE(added) << "rom/test_kta_client2";
  return env;
}

// One client TA opened by the normal world, its messages at pool address pa
// on handler h.
struct Client : Nw_session {
  using Nw_session::Nw_session;
  // {result, origin} of a test_kta call made by the client.
  struct Answer {
    uint32_t result, origin;
  };
  Answer answer() const { return {uint32_t(param(pa, 0).a), uint32_t(param(pa, 0).b)}; }

  // Opens a session on test_kta: {result, origin}, *slot and test_kta's
  // session id.
  Answer open(uint32_t *slot = nullptr, uint32_t *ta_session = nullptr, uint32_t a = 0) {
    Kta_msg_arg r = invoke_command(session, Ccmd::Open, {value_param(Vio, a, 0), value_param(Vout, 0, 0)}, pa, h);
    EXPECT_EQ(r.ret, 0u);
    if (slot) *slot = uint32_t(param(pa, 1).a);
    if (ta_session) *ta_session = uint32_t(param(pa, 1).b);
    return answer();
  }
  Answer invoke(uint32_t slot, uint32_t cmd, std::vector<Kta_msg_param> ps = {}) {
    ps.insert(ps.begin(), value_param(Vio, slot, cmd));
    Kta_msg_arg r = invoke_command(session, Ccmd::Invoke, ps, pa, h);
    EXPECT_EQ(r.ret, 0u);
    return answer();
  }
  void close_slot(uint32_t slot) {
    EXPECT_EQ(invoke_command(session, Ccmd::Close, {value_param(Vin, slot, 0)}, pa, h).ret, 0u);
  }
  void close() { EXPECT_EQ(close_session(session, pa, h).ret, 0u); }
};

int pid_of(const TEE_UUID &u) {
  KtaLoader::Task_ref t = running_task(u);
  return t ? kern::task_pid(t->task_cap) : 0;
}

// The bridges the loader holds, as {source, target} UUID pairs.
std::vector<std::pair<TEE_UUID, TEE_UUID>> bridges() {
  std::vector<std::pair<TEE_UUID, TEE_UUID>> v;
  Global::kta_bridge_list.walk([&](KtaMgmt::Kta_bridge *b) {
    v.push_back({b->source->key, b->target->key});
    return true;
  });
  return v;
}

bool same(const TEE_UUID &a, const TEE_UUID &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

int64_t refs(const TEE_UUID &u) {
  KtaMgmt::wYkta *a = KtaMgmt::wYkta::find_get(u);
  if (!a) return 0;
  int64_t n = a->refs() - 1;
  KtaMgmt::wYkta::put(a);
  return n;
}

void put_bytes(uint64_t pa, const std::string &s) { memcpy(Test_pool::get().at(pa), s.data(), s.size()); }
std::string bytes(uint64_t pa, size_t n) { return std::string(reinterpret_cast<char *>(Test_pool::get().at(pa)), n); }

// A client's whole use of a target: two sessions on one agent and bridge,
// commands with values and memory references, the caller as the target
// sees it, and the ends of both TAs when their last references go.
TEST(TaToTa, OpenInvokeCloseAndBothTasEnd) {
  setup();
  Client c(Test_kta_client, P + 0x1000, 0);
  int client_pid = pid_of(Test_kta_client);
  ASSERT_NE(client_pid, 0);

  // Called from the normal world, the client sees no caller.
  ASSERT_EQ(invoke_command(c.session, Ccmd::Caller, {value_param(Vout, 9, 9), value_param(Vout, 9, 9)}, c.pa).ret, 0u);
  EXPECT_EQ(param(c.pa, 0).a, 0u) << "login";
  EXPECT_EQ(param(c.pa, 0).b, 0u) << "UUID";
  EXPECT_EQ(param(c.pa, 1).a, Tee_result::Bad_parameters) << "TEE_GetCallerInfo(NULL)";

  // The first open launches the target; the second reuses the agent: one
  // bridge from the client, the target's only reference.
  uint32_t s0 = 99, s1 = 99, id0 = 0, id1 = 0;
  Client::Answer a = c.open(&s0, &id0);
  ASSERT_EQ(a.result, 0u);
  EXPECT_EQ(a.origin, Tee_origin::Trusted_app);
  int target_pid = pid_of(Test_kta);
  ASSERT_NE(target_pid, 0);
  ASSERT_EQ(c.open(&s1, &id1).result, 0u);
  EXPECT_NE(s0, s1);
  EXPECT_EQ(id0, 1u);
  EXPECT_EQ(id1, 2u) << "the same target process";
  EXPECT_EQ(pid_of(Test_kta), target_pid);
  auto b = bridges();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(same(b[0].first, Test_kta_client));
  EXPECT_TRUE(same(b[0].second, Test_kta));
  EXPECT_EQ(refs(Test_kta), 1) << "the bridge's";

  // Values, and the caller as the target learns it.
  a = c.invoke(s0, Test_kta_cmd::Add, {value_param(Vin, 6, 7), value_param(Vout, 0, 0), value_param(Vio, 10, 20)});
  ASSERT_EQ(a.result, 0u);
  EXPECT_EQ(a.origin, Tee_origin::Trusted_app);
  EXPECT_EQ(param(c.pa, 2).a, 13u);
  EXPECT_EQ(param(c.pa, 2).b, 42u);
  EXPECT_EQ(param(c.pa, 3).a, 11u);
  EXPECT_EQ(param(c.pa, 3).b, 21u);
  a = c.invoke(s1, Test_kta_cmd::Caller, {value_param(Vout, 0, 0), value_param(Vout, 0, 0)});
  ASSERT_EQ(a.result, 0u);
  EXPECT_EQ(param(c.pa, 1).a, 1u) << "login of a TA";
  EXPECT_EQ(param(c.pa, 1).b, Test_kta_client.timeLow);
  EXPECT_EQ(param(c.pa, 2).a, 0x07080506u);
  EXPECT_EQ(param(c.pa, 2).b, 0x810f0e0du) << "the client's UUID";

  // Memory references pass through both buffers.
  put_bytes(Buf_in, "bridged");
  a = c.invoke(s0, Test_kta_cmd::Reverse, {tmem_param(KTA_MSG_ATTR_TYPE_TMEM_INPUT, Buf_in, 7),
                                           tmem_param(KTA_MSG_ATTR_TYPE_TMEM_OUTPUT, Buf_out, 64)});
  ASSERT_EQ(a.result, 0u);
  EXPECT_EQ(bytes(Buf_out, 7), "degdirb");
  EXPECT_EQ(param(c.pa, 2).b, 7u);

  // A handle that names no session.
  a = c.invoke(Test_client_no_session, Test_kta_cmd::Add, {value_param(Vin, 1, 1)});
  EXPECT_EQ(a.result, Tee_result::Bad_parameters);
  EXPECT_EQ(a.origin, Tee_origin::Tee);

  // The last close of the client's sessions closes the bridge, which ends
  // the target.
  c.close_slot(s0);
  EXPECT_EQ(pid_of(Test_kta), target_pid);
  c.close_slot(s1);
  EXPECT_FALSE(running_task(Test_kta));
  EXPECT_FALSE(process_exists(target_pid));
  EXPECT_TRUE(bridges().empty());

  // The next open bridges again, to a fresh instance.
  ASSERT_EQ(c.open(&s0, &id0).result, 0u);
  EXPECT_EQ(id0, 1u) << "a fresh target";
  int fresh = pid_of(Test_kta);
  EXPECT_NE(fresh, target_pid);
  EXPECT_EQ(bridges().size(), 1u);
  c.close_slot(s0);
  EXPECT_FALSE(process_exists(fresh));

  // The client ends with its last normal-world session.
  c.close();
  EXPECT_FALSE(running_task(Test_kta_client));
  EXPECT_FALSE(process_exists(client_pid));
}

// An open that the target refuses leaves no session, and the agent made for
// it goes again with its bridge: the target, held by nothing, ends.
TEST(TaToTa, ARefusedOpenLeavesNothing) {
  setup();
  Client c(Test_kta_client, P + 0x1000, 0);
  Client::Answer a = c.open(nullptr, nullptr, Test_kta_refuse);
  EXPECT_EQ(a.result, 0xFFFF000Au);
  EXPECT_EQ(a.origin, Tee_origin::Trusted_app) << "the target's own failure";
  EXPECT_FALSE(running_task(Test_kta));
  EXPECT_TRUE(bridges().empty());
  c.close();
}

// A target that crashes answers as dead until the client closes; its
// agent, bridge and process last until then.
TEST(TaToTa, ACrashedTargetIsDeadUntilClosed) {
  setup();
  Client c(Test_kta_client, P + 0x1000, 0);
  uint32_t s = 0;
  ASSERT_EQ(c.open(&s).result, 0u);
  int target_pid = pid_of(Test_kta);
  Client::Answer a = c.invoke(s, Test_kta_cmd::Crash);
  EXPECT_EQ(a.result, Tee_result::Target_dead);
  EXPECT_EQ(a.origin, Tee_origin::Tee);
  a = c.invoke(s, Test_kta_cmd::Add, {value_param(Vin, 1, 1), value_param(Vout, 0, 0), value_param(Vio, 0, 0)});
  EXPECT_EQ(a.result, Tee_result::Target_dead);
  EXPECT_EQ(bridges().size(), 1u);
  c.close_slot(s);
  EXPECT_FALSE(running_task(Test_kta));
  EXPECT_FALSE(process_exists(target_pid));
  c.close();
}

// Two client TAs open the same target at once: it is launched once, each
// client bridges to it with an agent of its own, and it serves both.
TEST(TaToTa, TwoClientsOpenOneTargetInParallel) {
  setup();
  Client c1(Test_kta_client, P + 0x1000, 0);
  Client c2(Test_kta_client2, P + 0x2000, 1);
  Client::Answer a1{}, a2{};
  uint32_t s1 = 0, s2 = 0, id1 = 0, id2 = 0;
  std::thread t1([&] { a1 = c1.open(&s1, &id1); });
  std::thread t2([&] { a2 = c2.open(&s2, &id2); });
  t1.join();
  t2.join();
  ASSERT_EQ(a1.result, 0u);
  ASSERT_EQ(a2.result, 0u);
  EXPECT_EQ(id1 + id2, 3u) << "sessions 1 and 2 of one instance";
  auto b = bridges();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(same(b[0].second, Test_kta) && same(b[1].second, Test_kta));
  EXPECT_FALSE(same(b[0].first, b[1].first)) << "one bridge from each client";
  EXPECT_EQ(refs(Test_kta), 2);

  Client::Answer st = c2.invoke(s2, Test_kta_cmd::Stats, {value_param(Vout, 0, 0), value_param(Vout, 0, 0)});
  ASSERT_EQ(st.result, 0u);
  EXPECT_EQ(param(c2.pa, 1).b, 2u) << "two sessions opened, one launch";

  int target_pid = pid_of(Test_kta);
  c1.close_slot(s1);
  EXPECT_EQ(pid_of(Test_kta), target_pid) << "still held by the other client";
  c2.close_slot(s2);
  EXPECT_FALSE(process_exists(target_pid));
  c1.close();
  c2.close();
}

}  // namespace
