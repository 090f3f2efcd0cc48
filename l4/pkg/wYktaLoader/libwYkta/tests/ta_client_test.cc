// The TA-to-TA client against scripted peers in this process: agents and
// bridges, the semaphores held at each step, and the failure tables of
// open and invoke.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kta_manager_protocol.h"
#include "kta_runtime.h"
#include "ta_client.h"
#include "ta_client_fakes.h"
#include "tee_internal_api.h"
#include "tee_result.h"
#include "test_support.h"

using namespace Client_test;

// What the TA runtime's main would provide.
extern "C" {
// The client signs with this UUID: the tests below expect it as the source of a bridge and as the
// caller of a command.
TEE_UUID kta_uuid = {0xC11E0000, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 0x41}};
Tee_secure_info tee_secure_info;
}

namespace {

constexpr uint32_t Vin = TEE_PARAM_TYPE_VALUE_INPUT, Vio = TEE_PARAM_TYPE_VALUE_INOUT,
                   Min = TEE_PARAM_TYPE_MEMREF_INPUT, Mout = TEE_PARAM_TYPE_MEMREF_OUTPUT;
// What the 0x48 bytes of slots, types and result leave for memory references. A block of Room
// bytes just fits, so Room + 1 is the smallest size that has to be refused.
constexpr uint32_t Room = Fake_target::Buffer_size - 0x48;

TEE_UUID target(uint8_t n) { return {0x7A000000u + n, 1, 2, {3, 4, 5, 6, 7, 8, 9, n}}; }
bool same(const TEE_UUID &a, const TEE_UUID &b) { return memcmp(&a, &b, sizeof(a)) == 0; }
// A value no open hands out. Unlike a null start value, it also reveals an open that stores null
// on its failure path.
const auto Unwritten = reinterpret_cast<TEE_TASessionHandle>(uintptr_t{0xBADBAD});

class TaClient : public ::testing::Test {
 protected:
  // The peers outlive a single test, so recorded events and scripts must go before the next one
  // counts them. The mutex peer is left as it is.
  void SetUp() override {
    p.target.reset();
    p.manager.clear();
  }
  Peers &p = peers();
};

// A second open reuses the agent: one bridge and one buffer fetch; the last
// close sends KTA_MGR_CLOSE_BRIDGE with the bridge's id, after the UUID's
// semaphore is free again; the next open bridges again.
TEST_F(TaClient, AgentReuseAndTheBridgesLife) {
  TEE_UUID t = target(1);
  TEE_TASessionHandle h1 = nullptr, h2 = nullptr;
  uint32_t origin = 0;
  // From nothing to a session: this open needs the UUID's semaphore, a bridge, the buffer and only
  // then the session itself. The second open passes a null origin, which must be accepted.
  ASSERT_EQ(TEE_OpenTASession(&t, 0, 0, nullptr, &h1, &origin), 0u);
  EXPECT_EQ(origin, TEE_ORIGIN_TRUSTED_APP);
  ASSERT_EQ(TEE_OpenTASession(&t, 0, 0, nullptr, &h2, nullptr), 0u);
  // Sharing the agent must not merge the sessions; each handle keeps its own context, as the
  // command and the closes below rely on.
  EXPECT_NE(h1, h2);
  EXPECT_EQ(p.mutex.requests(t), 1) << "the semaphore is cached";
  EXPECT_EQ(Kta::listed_agents(), 1);

  auto m = p.manager.events();
  ASSERT_EQ(m.size(), 1u) << "one bridge";
  EXPECT_EQ(m[0].op, KTA_MGR_OPEN_BRIDGE);
  EXPECT_TRUE(same(m[0].source, kta_uuid));
  EXPECT_TRUE(same(m[0].target, t));
  EXPECT_TRUE(m[0].uuid_sem_held);
  // Kept aside because m is read anew after the last close, where the same id has to come back.
  uint64_t bridge = m[0].bridge;
  auto ev = p.target.events();
  // An assertion rather than an expectation, since ev[0] to ev[2] are indexed from here on: the
  // fetch, h1's open and h2's open.
  ASSERT_EQ(p.target.ops(), (std::vector<uint32_t>{KTA_CTRL_GET_SHM, KTA_CTRL_OPEN_SESSION, KTA_CTRL_OPEN_SESSION}));
  for (const Ta_event &e : ev) EXPECT_TRUE(e.uuid_sem_held) << "op " << e.op;
  EXPECT_FALSE(ev[0].buffer_held) << "the fetch takes no buffer semaphore";
  EXPECT_TRUE(ev[1].buffer_held) << "an exchange does";

  // A command names this TA as its caller and runs without the UUID's
  // semaphore.
  TEE_Param ps[4] = {};
  // The scripted target adds one to a, so 5 comes back as 6 and proves that an inout value is
  // copied in both directions.
  ps[0].value = {5, 6};
  ASSERT_EQ(TEE_InvokeTACommand(h2, 0, 0x33, TEE_PARAM_TYPES(Vio, 0, 0, 0), ps, &origin), 0u);
  EXPECT_EQ(origin, TEE_ORIGIN_TRUSTED_APP);
  EXPECT_EQ(ps[0].value.a, 6u);
  Ta_event inv = p.target.events().back();
  EXPECT_EQ(inv.command, 0x33u);
  // The event ev[1] belongs to h1 and ev[2] to h2, so a client that took the agent's first session
  // would fail here.
  EXPECT_EQ(inv.context, ev[2].context) << "h2's session context";
  EXPECT_EQ(inv.caller.login, 1u);
  EXPECT_TRUE(same(inv.caller.uuid, kta_uuid));
  // A command holds the buffer semaphore alone. Commands to one target are thus serialised by its
  // buffer, while opens and closes also hold the UUID's semaphore.
  EXPECT_FALSE(inv.uuid_sem_held);
  EXPECT_TRUE(inv.buffer_held);

  // The first close keeps the agent; the last one ends it and its bridge.
  TEE_CloseTASession(h1);
  // Still the single bridge event from the first open: h2 keeps the agent in use.
  EXPECT_EQ(p.manager.events().size(), 1u);
  EXPECT_EQ(p.target.events().back().op, KTA_CTRL_CLOSE_SESSION);
  // The context of h1, not that of the session that stays open.
  EXPECT_EQ(p.target.events().back().context, ev[1].context);
  EXPECT_TRUE(p.target.events().back().uuid_sem_held);
  TEE_CloseTASession(h2);
  m = p.manager.events();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1].op, KTA_MGR_CLOSE_BRIDGE);
  EXPECT_EQ(m[1].bridge, bridge);
  EXPECT_FALSE(m[1].uuid_sem_held) << "the bridge closes with the semaphore free";
  EXPECT_EQ(Kta::listed_agents(), 0);
  // The count before the stale close. It serves twice: it must not grow now, and later it is the
  // index of the first event of the next open.
  size_t n = p.target.events().size();
  TEE_CloseTASession(h2);
  EXPECT_EQ(p.target.events().size(), n) << "a closed handle is ignored";

  // The next open bridges and fetches again.
  ASSERT_EQ(TEE_OpenTASession(&t, 0, 0, nullptr, &h1, nullptr), 0u);
  // Open, close and open again; the semaphore may stay cached, but a bridge ends with its agent.
  EXPECT_EQ(p.manager.events().size(), 3u);
  EXPECT_EQ(p.target.ops()[n], KTA_CTRL_GET_SHM);
  TEE_CloseTASession(h1);
  EXPECT_EQ(p.manager.events().back().op, KTA_MGR_CLOSE_BRIDGE);
}

// Every failed open returns its result without a session, and an agent
// made for it goes again with its bridge.
TEST_F(TaClient, OpenFailures) {
  std::vector<uint8_t> big(Room + 1);
  // One row per step at which an open can fail, in the order of the steps. The two operation lists
  // show how far it got and what had to be undone.
  struct Case {
    const char *what;
    std::function<void(const TEE_UUID &)> script;
    // The oversized block is in ps[0] for every row, but it counts as a parameter only where these
    // types say so; with 0 it is ignored.
    uint32_t types;
    // Origin 3 stands for a failure found on the way to the target, and 4 for a result the target
    // itself returned.
    uint32_t result, origin;
    std::vector<uint32_t> target_ops;
    // A refused bridge leaves the open alone in this list, as there is nothing to close. Once a
    // bridge exists, every later failure must add the close.
    std::vector<uint32_t> manager_ops;
    std::vector<const char *> lines = {};  // what the open logs
  } cases[] = {
      {"no semaphore", [&](const TEE_UUID &t) { p.mutex.answer(t, -2); }, 0, Tee_result::Generic, 3, {}, {},
       {"failed to query_kta_mutex!\n", "failed to get kta mutex!\n"}},
      {"bridge refused with the manager's result",
       [&](const TEE_UUID &t) { p.manager.refuse(t, -5, 1, Tee_result::Item_not_found); }, 0,
       Tee_result::Item_not_found, 3, {}, {KTA_MGR_OPEN_BRIDGE}},
      {"bridge refused without a result", [&](const TEE_UUID &t) { p.manager.refuse(t, -22, 0, 0); }, 0,
       Tee_result::Communication, 3, {}, {KTA_MGR_OPEN_BRIDGE}},
      {"bridge refused with result 0", [&](const TEE_UUID &t) { p.manager.refuse(t, -22, 1, 0); }, 0,
       Tee_result::Communication, 3, {}, {KTA_MGR_OPEN_BRIDGE}},
      {"no buffer", [&](const TEE_UUID &) { p.target.shm_answer(-12); }, 0, Tee_result::Out_of_memory, 3,
       {KTA_CTRL_GET_SHM}, {KTA_MGR_OPEN_BRIDGE, KTA_MGR_CLOSE_BRIDGE}},
      {"no room, found before the open is sent", [](const TEE_UUID &) {}, TEE_PARAM_TYPES(Min, 0, 0, 0),
       Tee_result::Short_buffer, 3, {KTA_CTRL_GET_SHM}, {KTA_MGR_OPEN_BRIDGE, KTA_MGR_CLOSE_BRIDGE}},
      {"target crashed", [&](const TEE_UUID &) { p.target.script(KTA_CTRL_OPEN_SESSION, -2, 0); }, 0,
       Tee_result::Target_dead, 3, {KTA_CTRL_GET_SHM, KTA_CTRL_OPEN_SESSION},
       {KTA_MGR_OPEN_BRIDGE, KTA_MGR_CLOSE_BRIDGE}, {"should use wykta interface\n\n"}},
      {"unexpected label", [&](const TEE_UUID &) { p.target.script(KTA_CTRL_OPEN_SESSION, -5, 0); }, 0,
       Tee_result::Communication, 3, {KTA_CTRL_GET_SHM, KTA_CTRL_OPEN_SESSION},
       {KTA_MGR_OPEN_BRIDGE, KTA_MGR_CLOSE_BRIDGE}},
      {"the target's own failure",
       [&](const TEE_UUID &) { p.target.script(KTA_CTRL_OPEN_SESSION, 0, TEE_ERROR_NOT_SUPPORTED); }, 0,
       TEE_ERROR_NOT_SUPPORTED, 4, {KTA_CTRL_GET_SHM, KTA_CTRL_OPEN_SESSION},
       {KTA_MGR_OPEN_BRIDGE, KTA_MGR_CLOSE_BRIDGE}},
  };
  // The nine rows use 0x10 to 0x18. With a fresh UUID each time, neither a cached semaphore nor an
  // answer scripted for an earlier row can decide the next one.
  uint8_t n = 0x10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing comes before the row's script, so that the lists compared below hold this row's
    // events alone.
    p.target.reset();
    p.manager.clear();
    TEE_UUID t = target(n++);
    c.script(t);
    TEE_Param ps[4] = {};
    ps[0].memref = {big.data(), uint32_t(big.size())};
    TEE_TASessionHandle h = Unwritten;
    uint32_t origin = 0;
    // The log lines are taken from standard output while the call runs; the result is checked
    // inside, where it is at hand.
    std::string out = kern::test::capture_stdout(
        [&] { EXPECT_EQ(TEE_OpenTASession(&t, 0, c.types, ps, &h, &origin), c.result); });
    EXPECT_EQ(origin, c.origin);
    for (const char *line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
    EXPECT_EQ(h, Unwritten) << "no session written";
    EXPECT_EQ(p.target.ops(), c.target_ops);
    std::vector<uint32_t> mops;
    for (const Mgr_event &e : p.manager.events()) mops.push_back(e.op);
    EXPECT_EQ(mops, c.manager_ops);
    // Checked after every row, because an agent left behind would still be listed when the next
    // row counts.
    EXPECT_EQ(Kta::listed_agents(), 0);
  }
}

// Commands on an open session; every failure leaves the session usable.
TEST_F(TaClient, InvokeFailures) {
  TEE_UUID t = target(0x30);
  TEE_TASessionHandle h = nullptr;
  ASSERT_EQ(TEE_OpenTASession(&t, 0, 0, nullptr, &h, nullptr), 0u);
  // The first is one byte too large for the buffer; the second is the 8-byte output whose size
  // must survive every row.
  std::vector<uint8_t> big(Room + 1), out(8, 0xEE);
  // The table is built after the open because its rows store the live handle. They all run on this
  // one session, so a failure that damaged it would show in the rows after it.
  struct Case {
    const char *what;
    std::function<void()> script;
    TEE_TASessionHandle handle;
    uint32_t types;
    uint32_t result, origin;
    // False where the client must find the fault itself: then the target may see no message at
    // all.
    bool sent;
    const char *line = nullptr;  // what the command logs
  } cases[] = {
      {"values", [] {}, h, TEE_PARAM_TYPES(Vio, 0, 0, 0), 0, 4, true},
      {"no room, found before the command is sent", [] {}, h, TEE_PARAM_TYPES(Min, 0, 0, 0),
       Tee_result::Short_buffer, 3, false},
      {"a size above the caller's", [&] { p.target.grow(1, 1); }, h, TEE_PARAM_TYPES(Vin, Mout, 0, 0),
       Tee_result::Short_buffer, 3, true},
      {"target crashed", [&] { p.target.script(KTA_CTRL_INVOKE_COMMAND, -2, 0); }, h, 0, Tee_result::Target_dead,
       3, true, "should use wykta interface\n\n"},
      {"unexpected label", [&] { p.target.script(KTA_CTRL_INVOKE_COMMAND, -38, 0); }, h, 0,
       Tee_result::Communication, 3, true},
      {"the target's own failure", [&] { p.target.script(KTA_CTRL_INVOKE_COMMAND, 0, 0xFFFF0007); }, h, 0,
       0xFFFF0007, 4, true},
      {"a handle that names no session", [] {}, reinterpret_cast<TEE_TASessionHandle>(uintptr_t{0x1234}), 0,
       Tee_result::Bad_parameters, 3, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The session was opened before this reset, so the list of operations starts empty and a sent
    // command is its only entry.
    p.target.reset();
    c.script();
    TEE_Param ps[4] = {};
    ps[0].value = {1, 2};
    if (TEE_PARAM_TYPE_GET(c.types, 0) == Min) ps[0].memref = {big.data(), uint32_t(big.size())};
    // Here the name still means the vector of 8 bytes; the string declared below hides it for the
    // rest of the body.
    ps[1].memref = {out.data(), uint32_t(out.size())};
    uint32_t origin = 0;
    std::string out = kern::test::capture_stdout(
        [&] { EXPECT_EQ(TEE_InvokeTACommand(c.handle, 0, 7, c.types, ps, &origin), c.result); });
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    EXPECT_EQ(origin, c.origin);
    // Exactly one message or none: a failed command is not sent a second time.
    EXPECT_EQ(p.target.ops(), c.sent ? std::vector<uint32_t>{KTA_CTRL_INVOKE_COMMAND} : std::vector<uint32_t>{});
    if (c.types == TEE_PARAM_TYPES(Vio, 0, 0, 0)) {
      EXPECT_EQ(ps[0].value.a, 2u);
    }
    // It matters most where the target reports more than the 8 bytes offered: the caller gets
    // Short_buffer, and its size must not be replaced by the larger one.
    EXPECT_EQ(ps[1].memref.size, 8u) << "a refused size leaves the caller's";
  }
  p.target.reset();
  // With types 0 no parameter is looked at, so null is allowed. Coming after all the failures,
  // this also shows that the session still works.
  EXPECT_EQ(TEE_InvokeTACommand(h, 0, 7, 0, nullptr, nullptr), 0u) << "no parameters, no origin";
  TEE_CloseTASession(h);
  EXPECT_EQ(Kta::listed_agents(), 0);
}

TEST_F(TaClient, CallerInfo) {
  // Login 1 and a UUID: 4 + 16 bytes, the 20 compared below.
  tee_secure_info = {1, target(0x50)};
  // Four bytes more than the record, filled with 0xCC, so that a write past byte 19 shows.
  uint8_t info[24];
  memset(info, 0xCC, sizeof(info));
  EXPECT_EQ(TEE_GetCallerInfo(info), 0u);
  EXPECT_EQ(memcmp(info, &tee_secure_info, 20), 0);
  EXPECT_EQ(info[20], 0xCC) << "20 bytes";
  EXPECT_EQ(TEE_GetCallerInfo(nullptr), TEE_ERROR_BAD_PARAMETERS);
}

}  // namespace
