// The agent of a TA against the scripted fake TA, a real task: the
// parameter exchange, crashes, teardown and TAs that end on their own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "globals.h"
#include "kern/kip.h"
#include "kta.h"
#include "loader_fixture.h"
#include "session.h"
#include "tee_result.h"

using namespace kta_test;
using KtaLoader::App_task;
using KtaMgmt::wYkta;

namespace {

namespace Pt = Kta_param_type;

class Agent : public ::testing::Test {
 protected:
  void SetUp() override { loader_setup(); }

  uint32_t open(const TEE_UUID &u, uint32_t *origin = nullptr) {
    Kta_param p[4] = {};
    uint32_t session = 0, org = 0;
    uint32_t r = KtaLoader::TEE_OpenSession(KtaLoader::default_context(), u, 0, p, &session, &org);
    if (origin) *origin = org;
    EXPECT_EQ(r, 0u);
    return session;
  }
  uint32_t invoke(uint32_t session, uint32_t cmd, uint32_t types, Kta_param *p, uint32_t *origin) {
    return KtaLoader::InvokeCommand(session, cmd, types, p, origin);
  }
  // Waits (in real time, for an event) until `done` holds.
  template <typename F>
  static bool until(F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
  static int64_t refs(const TEE_UUID &u) {
    wYkta *a = wYkta::find_get(u);
    if (!a) return 0;
    int64_t n = a->refs() - 1;
    wYkta::put(a);
    return n;
  }
};

uint32_t types(std::initializer_list<uint32_t> t) {
  uint32_t v = 0, i = 0;
  for (uint32_t x : t) v |= x << (4 * i++);
  return v;
}

Kta_param mem(std::vector<uint8_t> &b) {
  Kta_param p{};
  p.memref.buffer = reinterpret_cast<uint64_t>(b.data());
  p.memref.size = uint32_t(b.size());
  return p;
}

Kta_param val(uint32_t a, uint32_t b) {
  Kta_param p{};
  p.value = {a, b};
  return p;
}

// One table for the copy into the TA's buffer and back (a 4096-byte buffer:
// room 4024 bytes).
TEST_F(Agent, ParameterExchangeTable) {
  TEE_UUID u = make_uuid(0x60);
  Fake_launcher &fl = Fake_launcher::get();
  fl.add({u});
  uint32_t session = open(u);
  uint32_t instance = fl.last_instance();

  struct Expect_slot {
    unsigned i;
    uint64_t offset;
    uint32_t size;
  };
  struct Case {
    const char *name;
    uint32_t cmd;
    std::vector<uint32_t> t;
    std::vector<size_t> sizes;  // memory references, in order
    uint32_t result, origin;
    bool sent;
    std::vector<Expect_slot> ta_sees;
    std::vector<uint32_t> sizes_after;  // the caller's sizes afterwards
  } cases[] = {
      {"no parameters", Fake_cmd::Echo, {}, {}, 0, 4, true, {}, {}},
      {"blocks of 5 and 3", Fake_cmd::Echo, {Pt::Memref_input, Pt::Memref_input}, {5, 3}, 0, 4, true,
       {{0, 0x48, 5}, {1, 0x50, 3}}, {5, 3}},
      {"room exactly filled", Fake_cmd::Echo, {Pt::Memref_input}, {4024}, 0, 4, true, {{0, 0x48, 4024}}, {4024}},
      {"room + 1", Fake_cmd::Echo, {Pt::Memref_input}, {4025}, Tee_result::Short_buffer, 3, false, {}, {4025}},
      {"a block after a full pad", Fake_cmd::Echo, {Pt::Memref_inout, Pt::Memref_output}, {4021, 4}, Tee_result::Short_buffer, 3, false, {}, {4021, 4}},
      {"output and inout come back", Fake_cmd::Echo, {Pt::Memref_output, Pt::Memref_inout}, {6, 2}, 0, 4, true,
       {{0, 0x48, 6}, {1, 0x50, 2}}, {6, 2}},
      {"TA overwrites offsets and types", Fake_cmd::Overwrite, {Pt::Memref_inout, Pt::Value_input, Pt::Memref_output}, {4, 4}, 0, 4, true,
       {{0, 0x48, 4}, {2, 0x4C, 4}}, {4, 4}},
      {"TA reports a larger size", Fake_cmd::Grow, {Pt::Value_output, Pt::Memref_output, Pt::Value_output}, {8}, Tee_result::Short_buffer, 3, true,
       {{1, 0x48, 8}}, {8}},
      {"TA reports a smaller size", Fake_cmd::Shrink, {Pt::Memref_inout}, {8}, 0, 4, true, {{0, 0x48, 8}}, {4}},
  };
  for (const Case &c : cases) {
    std::vector<std::vector<uint8_t>> bufs;
    for (size_t s : c.sizes) bufs.emplace_back(s, uint8_t(0x30 + bufs.size()));
    Kta_param p[4] = {};
    uint32_t pt = 0;
    size_t m = 0;
    for (size_t i = 0; i < c.t.size(); ++i) {
      pt |= c.t[i] << (4 * i);
      p[i] = Pt::is_memref(c.t[i]) ? mem(bufs[m++]) : val(uint32_t(10 * i), uint32_t(10 * i + 1));
    }
    size_t before = fl.entries(instance).size();
    uint32_t origin = 0;
    EXPECT_EQ(invoke(session, c.cmd, pt, p, &origin), c.result) << c.name;
    EXPECT_EQ(origin, c.origin) << c.name;
    auto e = fl.entries(instance);
    ASSERT_EQ(e.size(), before + (c.sent ? 1 : 0)) << c.name;
    if (!c.sent) continue;
    const Fake_entry &seen = e.back();
    EXPECT_EQ(seen.op, KTA_CTRL_INVOKE_COMMAND);
    EXPECT_EQ(seen.words, 6u) << "op, context, command and the caller record";
    EXPECT_EQ(seen.paramTypes, pt) << c.name;
    for (const Expect_slot &s : c.ta_sees) {
      EXPECT_EQ(seen.slots[s.i].memref.offset, s.offset) << c.name << " slot " << s.i;
      EXPECT_EQ(seen.slots[s.i].memref.size, s.size) << c.name << " slot " << s.i;
    }
    m = 0;
    for (size_t i = 0; i < c.t.size(); ++i) {
      if (!Pt::is_memref(c.t[i])) continue;
      EXPECT_EQ(p[i].memref.size, c.sizes_after[m]) << c.name << " param " << i;
      if (c.t[i] == Pt::Memref_output && c.result == 0) {
        // Zeros reached the TA, which inverted them.
        for (uint32_t k = 0; k < p[i].memref.size; ++k) ASSERT_EQ(bufs[m][k], 0xFF) << c.name;
      }
      if (c.t[i] == Pt::Memref_inout && c.result == 0) {
        EXPECT_EQ(bufs[m][0], uint8_t(~(0x30 + m))) << c.name;
      }
      ++m;
    }
  }

  // The bytes of the 5- and 3-byte blocks as the TA saw them, with 3 pad
  // bytes between.
  std::vector<uint8_t> five(5, 0xA1), three(3, 0xB2);
  Kta_param p[4] = {mem(five), mem(three)};
  uint32_t origin;
  ASSERT_EQ(invoke(session, Fake_cmd::Echo, types({Pt::Memref_input, Pt::Memref_input}), p, &origin), 0u);
  const Fake_entry seen = fl.entries(instance).back();
  EXPECT_EQ(std::vector<uint8_t>(seen.data, seen.data + 5), five);
  EXPECT_EQ(std::vector<uint8_t>(seen.data + 8, seen.data + 11), three);

  // A larger size stops the copy-back there: the value before it is
  // copied, the one after it is not.
  std::vector<uint8_t> eight(8, 0);
  Kta_param g[4] = {val(0, 1), mem(eight), val(20, 21)};
  ASSERT_EQ(invoke(session, Fake_cmd::Grow, types({Pt::Value_output, Pt::Memref_output, Pt::Value_output}), g,
                   &origin),
            Tee_result::Short_buffer);
  EXPECT_EQ(g[0].value.a, 1u);
  EXPECT_EQ(g[1].memref.size, 8u);
  EXPECT_EQ(g[2].value.a, 20u);

  // Values: inout and output come back, input stays; the overwriting TA's
  // types are not followed (the value input would be overwritten).
  Kta_param v[4] = {val(1, 2), val(3, 4), val(5, 6)};
  ASSERT_EQ(invoke(session, Fake_cmd::Overwrite, types({Pt::Value_inout, Pt::Value_output, Pt::Value_input}), v,
                   &origin),
            0u);
  EXPECT_EQ(v[0].value.a, 2u);
  EXPECT_EQ(v[1].value.b, 5u);
  EXPECT_EQ(v[2].value.a, 5u);
  EXPECT_EQ(v[2].value.b, 6u);
  KtaLoader::TEE_CloseSession(session);
}

// A TA that crashes during an invoke: 0xFFFF3024 with origin 3 for every
// caller, the keep-alive reference dropped exactly once; the TA ends with
// its last session and the next open starts a fresh instance.
TEST_F(Agent, CrashDuringInvoke) {
  TEE_UUID u = make_uuid(0x61);
  Fake_launcher &fl = Fake_launcher::get();
  fl.add({u, 0, TA_FLAG_KEEP_ALIVE});
  constexpr int Callers = 3;
  uint32_t sessions[Callers];
  for (uint32_t &s : sessions) s = open(u);
  uint32_t instance = fl.last_instance();
  ASSERT_EQ(refs(u), Callers + 1) << "the sessions and the keep-alive reference";

  uint32_t results[Callers], origins[Callers];
  std::string log = capture_stdout([&] {
    std::vector<std::thread> th;
    for (int i = 0; i < Callers; ++i)
      th.emplace_back([&, i] {
        Kta_param p[4] = {};
        results[i] = KtaLoader::InvokeCommand(sessions[i], Fake_cmd::Crash, 0, p, &origins[i]);
      });
    for (auto &t : th) t.join();
  });
  for (int i = 0; i < Callers; ++i) {
    EXPECT_EQ(results[i], Tee_result::Target_dead) << i;
    EXPECT_EQ(origins[i], Tee_origin::Tee) << i;
  }
  EXPECT_EQ(refs(u), Callers) << "keep-alive dropped once";
  EXPECT_NE(log.find("keep alive ta crash,enable to reboot"), std::string::npos);

  // The agent stays while its sessions do; later calls see the crash too.
  Kta_param p[4] = {};
  uint32_t origin;
  EXPECT_EQ(KtaLoader::InvokeCommand(sessions[0], Fake_cmd::Echo, 0, p, &origin), Tee_result::Target_dead);
  EXPECT_EQ(refs(u), Callers);

  for (uint32_t s : sessions) KtaLoader::TEE_CloseSession(s);
  EXPECT_EQ(wYkta::find_get(u), nullptr);
  auto ops = fl.ops(instance);
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(std::vector<uint32_t>(ops.end() - 2, ops.end()),
            (std::vector<uint32_t>{KTA_CTRL_RELEASE_SHM, KTA_CTRL_QUIT}));
  App_task *t = fl.task(instance);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->state(), App_task::Exited);
  EXPECT_EQ(t->exit_value(), 0xdeadu);

  // A fresh instance with a keep-alive reference of its own, which keeps it
  // without sessions; its own crash ends that too.
  uint32_t again = open(u);
  EXPECT_EQ(fl.launches(u), 2);
  EXPECT_EQ(KtaLoader::InvokeCommand(again, Fake_cmd::Echo, 0, p, &origin), 0u);
  KtaLoader::TEE_CloseSession(again);
  KtaLoader::TEE_CloseSession(again);  // a second close finds nothing
  EXPECT_EQ(refs(u), 1) << "kept alive without sessions";
  uint32_t last = open(u);
  EXPECT_EQ(fl.launches(u), 2);
  capture_stdout([&] {
    EXPECT_EQ(KtaLoader::InvokeCommand(last, Fake_cmd::Crash, 0, p, &origin), Tee_result::Target_dead);
  });
  KtaLoader::TEE_CloseSession(last);
  EXPECT_EQ(wYkta::find_get(u), nullptr);
}

TEST_F(Agent, CrashOfATaWithoutKeepAlive) {
  TEE_UUID u = make_uuid(0x62);
  Fake_launcher::get().add({u});
  uint32_t s = open(u);
  Kta_param p[4] = {};
  uint32_t origin;
  std::string log;
  log = capture_stdout([&] {
    EXPECT_EQ(KtaLoader::InvokeCommand(s, Fake_cmd::Crash, 0, p, &origin), Tee_result::Target_dead);
  });
  EXPECT_EQ(origin, Tee_origin::Tee);
  EXPECT_EQ(log.find("keep alive"), std::string::npos);
  EXPECT_EQ(refs(u), 1);
  KtaLoader::TEE_CloseSession(s);
  EXPECT_EQ(wYkta::find_get(u), nullptr);
}

// A TA that answers neither KTA_CTRL_RELEASE_SHM nor KTA_CTRL_QUIT is
// killed after about one second; the release does not hold it up.
TEST_F(Agent, SilentTaIsKilledAtTeardown) {
  TEE_UUID u{0xa1b2c3d4, 0xe5f6, 0x0718, {0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90}};
  Fake_launcher &fl = Fake_launcher::get();
  fl.add({u, 0, 0, {"--silent-teardown"}});
  uint32_t s = open(u);
  uint32_t instance = fl.last_instance();
  int pid = fl.journal()->pid[instance];
  ASSERT_GT(pid, 0);

  uint64_t t0 = kern::now_us();
  std::string log = capture_stdout([&] { KtaLoader::TEE_CloseSession(s); });
  uint64_t spent = kern::now_us() - t0;
  EXPECT_GE(spent, 1000000u) << "the exit was waited for";
  EXPECT_NE(log.find("KTA[a1b2c3d4e5f60718293a4b5c6d7e8f90] not responses to QUIT cmd, kill it..."),
            std::string::npos)
      << log;
  auto ops = fl.ops(instance);
  EXPECT_EQ(ops.back(), KTA_CTRL_RELEASE_SHM) << "the stuck TA never took its QUIT";
  App_task *t = fl.task(instance);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->terminated());
  EXPECT_EQ(t->state(), App_task::Running) << "a killed TA keeps state 1";
  EXPECT_TRUE(until([&] { return kill(pid, 0) != 0; })) << "the TA's process is gone";
  EXPECT_EQ(wYkta::find_get(u), nullptr);
}

// A TA that ends on its own: its agent sends nothing more (IPC-failure
// answers), the slot it calls through is not handed out again, and its last
// session tears it down without release, quit or wait.
TEST_F(Agent, TaThatExitedGetsNothingMore) {
  TEE_UUID u = make_uuid(0x63);
  Fake_launcher &fl = Fake_launcher::get();
  fl.add({u});
  uint32_t s1 = open(u), s2 = open(u);
  uint32_t instance = fl.last_instance();
  Kta_param p[4] = {};
  uint32_t origin;
  EXPECT_EQ(KtaLoader::InvokeCommand(s1, Fake_cmd::Exit, 0, p, &origin), Tee_result::Communication);
  EXPECT_EQ(origin, Tee_origin::Tee);
  App_task *t = fl.task(instance);
  ASSERT_TRUE(until([&] { return t->terminated(); }));
  EXPECT_EQ(t->state(), App_task::Exited);
  EXPECT_EQ(t->exit_value(), 7u);

  // The agent calls through a slot of its own, which terminate did not
  // free; and it neither takes the buffer nor writes it any more.
  wYkta *agent = wYkta::find_get(u);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(kern::cap_type(agent->tee_server), kern::Obj_type::Gate);
  volatile uint32_t *types_word =
      reinterpret_cast<volatile uint32_t *>(agent->shm->addr + offsetof(Kta_shared_buffer, paramTypes));
  *types_word = 0x5A5A;
  std::vector<uint8_t> out(8, 1);
  Kta_param q[4] = {mem(out)};
  EXPECT_EQ(KtaLoader::InvokeCommand(s2, Fake_cmd::Echo, Pt::Memref_output, q, &origin), Tee_result::Communication);
  EXPECT_EQ(origin, Tee_origin::Tee);
  EXPECT_EQ(*types_word, 0x5A5Au) << "the buffer was written";
  wYkta::put(agent);

  KtaLoader::TEE_CloseSession(s1);
  uint64_t t0 = kern::now_us();
  std::string log = capture_stdout([&] { KtaLoader::TEE_CloseSession(s2); });
  EXPECT_LT(kern::now_us() - t0, 1000000u) << "no exit wait";
  EXPECT_EQ(log.find("not responses"), std::string::npos);
  EXPECT_EQ(fl.ops(instance).back(), KTA_CTRL_INVOKE_COMMAND) << "no close, release or quit";
  EXPECT_EQ(wYkta::find_get(u), nullptr);
}

// The teardown of a TA that is the source of two bridges drops both target
// references; a target left without references is torn down after the pass.
TEST_F(Agent, TeardownEndsTheBridgesOfItsSource) {
  TEE_UUID src = make_uuid(0x64), kept = make_uuid(0x65), alone = make_uuid(0x66);
  Fake_launcher &fl = Fake_launcher::get();
  for (const TEE_UUID &u : {src, kept, alone}) fl.add({u});
  uint32_t s_src = open(src);
  uint32_t s_kept = open(kept);
  uint32_t s_alone = open(alone);
  uint32_t alone_instance = fl.last_instance();
  for (const TEE_UUID &target : {kept, alone}) {
    auto *b = new KtaMgmt::Kta_bridge;
    b->source = wYkta::find_get(src);
    b->target = wYkta::find_get(target);  // the bridge's reference
    wYkta::put(b->source);                // the source is not held
    Global::kta_bridge_list.insert_scanned(b);
  }
  KtaLoader::TEE_CloseSession(s_alone);
  EXPECT_EQ(refs(alone), 1) << "held by its bridge only";

  KtaLoader::TEE_CloseSession(s_src);
  EXPECT_EQ(wYkta::find_get(src), nullptr);
  EXPECT_EQ(wYkta::find_get(alone), nullptr) << "its last reference went with the bridge";
  EXPECT_EQ(fl.ops(alone_instance).back(), KTA_CTRL_QUIT);
  EXPECT_EQ(refs(kept), 1) << "its session remains";
  bool any = false;
  Global::kta_bridge_list.walk([&](KtaMgmt::Kta_bridge *) { return !(any = true); });
  EXPECT_FALSE(any);
  KtaLoader::TEE_CloseSession(s_kept);
}

// A TA whose buffer cannot be attached is not kept: "L4 Runtime error:",
// 0xFFFF0008 with origin 3, and the task is ended.
TEST_F(Agent, TaWithoutAUsableBufferIsRefused) {
  TEE_UUID u = make_uuid(0x67);
  Fake_launcher &fl = Fake_launcher::get();
  fl.add({u, 0, 0, {"--bad-shm"}, false});
  Kta_param p[4] = {};
  uint32_t session = 0x77, origin = 0;
  std::string log = capture_stdout([&] {
    EXPECT_EQ(KtaLoader::TEE_OpenSession(KtaLoader::default_context(), u, 0, p, &session, &origin),
              Tee_result::Item_not_found);
  });
  EXPECT_EQ(origin, Tee_origin::Tee);
  EXPECT_NE(log.find("L4 Runtime error:"), std::string::npos);
  EXPECT_NE(log.find("failed (ffff0008) to create KTA"), std::string::npos);
  int pid = fl.journal()->pid[fl.last_instance()];
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(until([&] { return kill(pid, 0) != 0; })) << "the task was ended with its last reference";
  EXPECT_EQ(wYkta::find_get(u), nullptr);
  // A TA that ends before it serves: the wait for its buffer ends with it.
  TEE_UUID dead = make_uuid(0x69);
  fl.add({dead, 0, 0, {"--exit-at-start"}, false});
  log = capture_stdout([&] {
    EXPECT_EQ(KtaLoader::TEE_OpenSession(KtaLoader::default_context(), dead, 0, p, &session, &origin),
              Tee_result::Item_not_found);
  });
  EXPECT_NE(log.find("L4 Runtime error:"), std::string::npos);

  // An unknown context is refused before any launch.
  TEE_UUID other = make_uuid(0x68);
  fl.add({other});
  EXPECT_EQ(KtaLoader::TEE_OpenSession(0x1234, other, 0, p, &session, &origin), Tee_result::Bad_parameters);
  EXPECT_EQ(fl.launches(other), 0);
}

}  // namespace
