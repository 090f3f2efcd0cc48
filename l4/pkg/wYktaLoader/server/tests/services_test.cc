// The loader's own services: the handler search of "tee_server_s", the
// per-UUID semaphores of "ta_mutex", and a task's parent protocol.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "app_task.h"
#include "front_end.h"
#include "globals.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/task.h"
#include "kta_loader_protocol.h"
#include "kta_mutex.h"
#include "loader_fixture.h"
#include "session.h"
#include "tee_result.h"

using namespace kta_test;
using KtaLoader::App_task;
using KtaMgmt::Kta_mutex_server;

namespace {

class Services : public ::testing::Test {
 protected:
  void SetUp() override { loader_setup(); }
};

// Calls `gate` with words, offering one receive slot; *rx receives the item.
kern::Msg_tag call(kern::Cap_idx gate, int64_t label, std::initializer_list<uint64_t> words,
                   kern::Cap_idx rx = kern::Cap_invalid) {
  kern::Utcb *u = kern::utcb();
  unsigned n = 0;
  for (uint64_t w : words) u->mr[n++] = w;
  kern::Rcv_bufs saved = u->rcv;
  u->rcv = kern::Rcv_bufs{};
  if (!kern::cap_is_invalid(rx)) {
    u->rcv.caps[0] = rx;
    u->rcv.ncaps = 1;
  }
  kern::Msg_tag t = kern::ipc_call(gate, kern::Msg_tag(label, n));
  u->rcv = saved;
  return t;
}

uint64_t uuid_word(const TEE_UUID &u, unsigned i) {
  uint64_t w[2];
  memcpy(w, &u, 16);
  return w[i];
}

// The exit signal, as the platform sends it when a task ends.
bool send_exit(kern::Cap_idx task_gate, uint64_t value) {
  kern::utcb()->mr[0] = kern::Parent_op::Signal;
  kern::utcb()->mr[1] = kern::Parent_signal_exit;
  kern::utcb()->mr[2] = value;
  return !kern::ipc_send(task_gate, kern::Msg_tag(kern::Proto::Parent, 3)).has_error();
}

// wait_exit until it gives 0, a few times over: one wait is about a tenth
// of a real second at the tests' time scale, and the exception server's
// thread may not run that soon on a loaded machine.
bool exit_came(App_task &t) {
  for (int i = 0; i < 50; ++i)
    if (t.wait_exit() == 0) return true;
  return false;
}

std::atomic<unsigned> g_sleeps{0};
void count_sleep(uint64_t) { ++g_sleeps; }

TEST_F(Services, GetCapFindsAnIdleHandlerOrGivesUp) {
  KtaLoader::Server thread;
  KtaLoader::Kta_loader_server loader;
  kern::Cap_idx gate = thread.registry()->register_obj(&loader);
  ASSERT_FALSE(kern::cap_is_invalid(gate));
  kern::Cap_idx rx = kern::cap_alloc();

  // (a) Idle handlers: the first one's gate, to call but not to bind (no
  // object rights: they would carry the gate's receive end).
  kern::Msg_tag t = call(gate, 0, {KTA_LOADER_GET_CAP}, rx);
  ASSERT_FALSE(t.has_error());
  EXPECT_EQ(t.label, 0);
  EXPECT_EQ(t.items, 1);
  EXPECT_EQ(kern::cap_type(rx), kern::Obj_type::Gate);
  EXPECT_EQ(kern::cap_rights(rx), kern::Rights::RWS);
  EXPECT_EQ(kern::gate_bind(rx, kern::thread_self(), 0x10), kern::Err::Access);
  kern::utcb()->mr[0] = KTA_HANDLER_CLIENT_REQUEST;
  kern::utcb()->mr[1] = 4;  // a bad address: the handler answers label 0
  EXPECT_EQ(kern::ipc_call(rx, kern::Msg_tag(0, 2)).label, 0);

  // (b) All four busy (opens waiting for a held launch): 1000 passes, then
  // an item made from the invalid capability.
  TEE_UUID u = make_uuid(0x70);
  Fake_launcher &fl = Fake_launcher::get();
  fl.add({u});
  fl.hold();
  std::vector<std::thread> opens;
  uint32_t sessions[4] = {};
  for (unsigned h = 0; h < 4; ++h)
    opens.emplace_back([&, h] {
      uint64_t pa = Test_pool::Pool_pa + 0x1000 * (h + 1);
      put_msg(pa, KTA_MSG_CMD_OPEN_SESSION, 0, 0, open_meta(u));
      request(pa, h);
      sessions[h] = header(pa).session;
    });
  for (unsigned h = 0; h < 4; ++h)
    while (Global::service_manager.handler(h)->busy() == 0) std::this_thread::yield();
  KtaLoader::Kta_service_manager::set_retry_sleep(count_sleep);
  g_sleeps = 0;
  t = call(gate, 0, {KTA_LOADER_GET_CAP}, rx);
  EXPECT_EQ(t.label, 0);
  EXPECT_EQ(g_sleeps.load(), KtaLoader::Kta_service_manager::Get_cap_passes);
  EXPECT_EQ(kern::cap_type(rx), kern::Obj_type::Empty);
  KtaLoader::Kta_service_manager::set_retry_sleep(nullptr);
  fl.release();
  for (auto &th : opens) th.join();
  EXPECT_EQ(fl.launches(u), 1);
  for (uint32_t s : sessions) {
    EXPECT_NE(s, 0u);
    KtaLoader::TEE_CloseSession(s);
  }

  // (c) Another operation: logged, label 0.
  std::string log = capture_stdout([&] { EXPECT_EQ(call(gate, 0, {9}).label, 0); });
  EXPECT_NE(log.find("Unknown op 9"), std::string::npos);
  log = capture_stdout([&] { EXPECT_EQ(call(Global::service_manager.handler(2)->gate(), 0, {1}).label, 0); });
  EXPECT_NE(log.find("Unknown op 1"), std::string::npos);
  thread.registry()->unregister_obj(&loader);
}

// A handler handed out is busy until the request it was handed out for has
// run, even before that request comes: two callers are never given one
// handler while another is idle (the second request would wait behind the
// first, however long that one takes). A hand-out whose request never
// comes lapses.
TEST_F(Services, GetCapHandsEachHandlerOutOnceUntilItsRequestRuns) {
  KtaLoader::Server thread;
  KtaLoader::Kta_loader_server loader;
  kern::Cap_idx gate = thread.registry()->register_obj(&loader);
  ASSERT_FALSE(kern::cap_is_invalid(gate));
  auto get_cap = [&] {
    kern::Cap_idx rx = kern::cap_alloc();
    EXPECT_EQ(call(gate, 0, {KTA_LOADER_GET_CAP}, rx).label, 0);
    return rx;
  };
  // A request with a bad address: the handler runs it, answers and is idle.
  auto run_request = [](kern::Cap_idx handler) {
    return call(handler, 0, {KTA_HANDLER_CLIENT_REQUEST, 4}).label == 0;
  };
  const unsigned n = Global::service_manager.size();
  KtaLoader::Kta_service_manager::set_retry_sleep(count_sleep);
  g_sleeps = 0;

  // (a) One hand-out per handler, before any request is sent.
  std::vector<kern::Cap_idx> caps;
  for (unsigned k = 0; k < n; ++k) {
    caps.push_back(get_cap());
    EXPECT_EQ(kern::cap_type(caps.back()), kern::Obj_type::Gate) << k;
  }
  EXPECT_EQ(g_sleeps.load(), 0u);
  for (unsigned h = 0; h < n; ++h)
    EXPECT_NE(Global::service_manager.handler(h)->busy(), 0u) << "handler " << h << " handed out";
  kern::Cap_idx none = get_cap();
  EXPECT_EQ(kern::cap_type(none), kern::Obj_type::Empty) << "a handler handed out twice";
  EXPECT_EQ(g_sleeps.load(), KtaLoader::Kta_service_manager::Get_cap_passes);

  // (b) Its request run, the first handler is idle and handed out again.
  ASSERT_TRUE(run_request(caps[0]));
  EXPECT_EQ(Global::service_manager.handler(0)->busy(), 0u);
  g_sleeps = 0;
  caps.push_back(get_cap());
  EXPECT_EQ(kern::cap_type(caps.back()), kern::Obj_type::Gate);
  EXPECT_EQ(g_sleeps.load(), 0u);
  EXPECT_NE(Global::service_manager.handler(0)->busy(), 0u);

  // (c) Hand-outs whose requests never come lapse after two searches.
  double scale = kern::time_scale();
  kern::set_time_scale(0.001);
  kern::sleep_ms(KtaLoader::Kta_service_manager::Hand_out_lapse_ms);
  caps.push_back(get_cap());
  kern::set_time_scale(scale);
  EXPECT_EQ(kern::cap_type(caps.back()), kern::Obj_type::Gate) << "a lapsed hand-out";
  EXPECT_EQ(g_sleeps.load(), 0u);

  // Every handler idle again for the tests that follow.
  for (size_t i = 1; i < caps.size(); ++i) EXPECT_TRUE(run_request(caps[i])) << i;
  for (unsigned h = 0; h < n; ++h) EXPECT_EQ(Global::service_manager.handler(h)->busy(), 0u) << h;
  KtaLoader::Kta_service_manager::set_retry_sleep(nullptr);
  for (kern::Cap_idx c : caps) kern::cap_free(c);
  kern::cap_free(none);
  thread.registry()->unregister_obj(&loader);
}

TEST_F(Services, OneSemaphorePerUuid) {
  TEE_UUID a = make_uuid(0x71), b = make_uuid(0x72);
  kern::Cap_idx sa = Kta_mutex_server::find_alloc(&a);
  ASSERT_FALSE(kern::cap_is_invalid(sa));
  EXPECT_EQ(Kta_mutex_server::find_alloc(&a), sa);
  kern::Cap_idx sb = Kta_mutex_server::find_alloc(&b);
  EXPECT_NE(sb, sa);
  // Made free: one down passes, the next one waits.
  EXPECT_EQ(kern::sem_down(sa, kern::Timeout_zero), 0);
  EXPECT_NE(kern::sem_down(sa, kern::Timeout_zero), 0);
  kern::sem_up(sa);

  // "ta_mutex" hands out the same semaphore (a TA and the loader share it).
  kern::Cap_idx gate = Kta_mutex_server::instance();
  EXPECT_EQ(Kta_mutex_server::instance(), gate);
  kern::Cap_idx rx = kern::cap_alloc();
  kern::Msg_tag t = call(gate, 0, {KTA_MUTEX_FIND_ALLOC, uuid_word(a, 0), uuid_word(a, 1)}, rx);
  // The UUID sits at byte 8: words 1 and 2.
  t = call(gate, 0, {KTA_MUTEX_FIND_ALLOC, uuid_word(a, 0), uuid_word(a, 1)}, rx);
  ASSERT_FALSE(t.has_error());
  EXPECT_EQ(t.label, 0);
  EXPECT_EQ(t.items, 1);
  EXPECT_EQ(kern::cap_rights(rx), kern::Rights::RWS);
  EXPECT_EQ(kern::sem_down(rx, kern::Timeout_zero), 0);
  EXPECT_NE(kern::sem_down(sa, kern::Timeout_zero), 0) << "the same semaphore";
  kern::sem_up(rx);
  EXPECT_EQ(kern::sem_down(sa, kern::Timeout_zero), 0);
  kern::sem_up(sa);

  // A UUID nobody has used yet still gets one.
  TEE_UUID fresh = make_uuid(0x73);
  kern::Cap_idx rx2 = kern::cap_alloc();
  t = call(gate, 0, {KTA_MUTEX_FIND_ALLOC, uuid_word(fresh, 0), uuid_word(fresh, 1)}, rx2);
  EXPECT_EQ(t.label, 0);
  EXPECT_EQ(kern::cap_type(rx2), kern::Obj_type::Semaphore);

  EXPECT_EQ(call(gate, 0, {0}).label, kern::Err::Nosys);
  EXPECT_EQ(call(gate, 0, {}).label, kern::Err::Nosys) << "no operation word";
}

// The front end's own uses: a semaphore no TA has received lives while an
// open or close holds it, and goes when the last use ends; one handed out
// stays for good.
TEST_F(Services, FrontEndOnlySemaphoresGoWithTheirLastUse) {
  size_t before = Kta_mutex_server::count();
  TEE_UUID lone = make_uuid(0x74), shared = make_uuid(0x75);
  {
    Kta_mutex_server::Use first(lone);
    ASSERT_FALSE(kern::cap_is_invalid(first.sem()));
    {
      // A second open of the same UUID meanwhile: the same semaphore, which
      // the first one holds.
      Kta_mutex_server::Use second(lone);
      EXPECT_EQ(second.sem(), first.sem());
      EXPECT_EQ(kern::sem_down(first.sem(), kern::Timeout_zero), 0);
      EXPECT_NE(kern::sem_down(second.sem(), kern::Timeout_zero), 0);
      kern::sem_up(first.sem());
    }
    EXPECT_EQ(Kta_mutex_server::count(), before + 1) << "still used";
    EXPECT_EQ(kern::cap_type(first.sem()), kern::Obj_type::Semaphore);
  }
  EXPECT_EQ(Kta_mutex_server::count(), before);

  // Many UUIDs one after the other cost nothing that stays.
  for (uint8_t i = 0; i < 200; ++i) {
    Kta_mutex_server::Use u(make_uuid(uint8_t(0x80 + i)));
    EXPECT_FALSE(kern::cap_is_invalid(u.sem()));
  }
  EXPECT_EQ(Kta_mutex_server::count(), before);

  // Once a TA has it (KTA_MUTEX_FIND_ALLOC), it is the UUID's for good.
  kern::Cap_idx sem;
  {
    Kta_mutex_server::Use u(shared);
    kern::Cap_idx rx = kern::cap_alloc();
    kern::Msg_tag t = call(Kta_mutex_server::instance(), 0,
                           {KTA_MUTEX_FIND_ALLOC, uuid_word(shared, 0), uuid_word(shared, 1)}, rx);
    ASSERT_EQ(t.label, 0);
    sem = u.sem();
  }
  EXPECT_EQ(Kta_mutex_server::count(), before + 1);
  Kta_mutex_server::Use again(shared);
  EXPECT_EQ(again.sem(), sem);
}

// The parent protocol of a TA task, as the exception server serves it.
TEST_F(Services, TaskParentProtocol) {
  KtaLoader::Task_ref task(new App_task(Global::exception_server));
  kern::Cap_idx g = task->obj_cap();
  EXPECT_EQ(call(g, kern::Proto::Namespace, {0}).label, kern::Err::Badproto);
  EXPECT_EQ(call(g, kern::Proto::Parent, {1, 0, 0}).label, kern::Err::Nosys);
  EXPECT_EQ(call(g, kern::Proto::Parent, {0, 5, 1}).label, 0) << "another signal: no effect";
  EXPECT_FALSE(task->terminated());

  // No exit yet: about one second of tries, then 16.
  uint64_t t0 = kern::now_us();
  EXPECT_EQ(task->wait_exit(), App_task::Exit_wait_timed_out);
  EXPECT_GE(kern::now_us() - t0, 1000000u);

  // The exit: a send, never answered.
  ASSERT_TRUE(send_exit(g, 0x77));
  EXPECT_TRUE(exit_came(*task.get()));
  EXPECT_EQ(task->state(), App_task::Exited);
  EXPECT_EQ(task->exit_value(), 0x77u);
  EXPECT_TRUE(task->terminated());
  EXPECT_TRUE(kern::cap_is_invalid(task->task_cap)) << "its slots are released";
  EXPECT_TRUE(call(g, kern::Proto::Parent, {0, 5, 1}).has_error()) << "its gate is gone";

  // A message without words counts as the exit with value 0.
  KtaLoader::Task_ref other(new App_task(Global::exception_server));
  ASSERT_FALSE(kern::ipc_send(other->obj_cap(), kern::Msg_tag(kern::Proto::Parent, 0)).has_error());
  EXPECT_TRUE(exit_came(*other.get()));
  EXPECT_EQ(other->exit_value(), 0u);
}

// The platform reports a task's end also when the loader killed it: that
// exit signal can come while terminate still runs, before the task's gate
// goes. A killed task keeps its state and exit value all the same.
TEST_F(Services, ExitSignalOfAKilledTaskLeavesItsState) {
  // Its terminate takes the exit signal between the kill's decision and
  // the unregistration, and lets the exception server dispatch it.
  struct Signalled_task : App_task {
    using App_task::App_task;
    bool dispatched = false;
    void unregister_clients() override {
      dispatched = send_exit(obj_cap(), kern::Exit_signal_base + SIGKILL) && exit_came(*this);
      App_task::unregister_clients();
    }
  };
  auto *t = new Signalled_task(Global::exception_server);
  KtaLoader::Task_ref task(t);
  t->set_state(App_task::Running);
  t->terminate();
  ASSERT_TRUE(t->dispatched) << "the exit signal was not served during terminate";
  EXPECT_EQ(t->state(), App_task::Running);
  EXPECT_EQ(t->exit_value(), 0u);
  EXPECT_TRUE(t->terminated());
}

// At program exit the static exception server is destroyed while its
// thread may still serve a TA's exit: a task reaches only the server's
// registry, which lives as long as the program.
TEST_F(Services, ATaskOutlivesTheServerObjectItWasRegisteredOn) {
  auto *server = new KtaLoader::Server;
  KtaLoader::Task_ref task(new App_task(*server));
  kern::Cap_idx g = task->obj_cap();
  delete server;
  ASSERT_TRUE(send_exit(g, 3));
  EXPECT_TRUE(exit_came(*task.get()));
  EXPECT_EQ(task->state(), App_task::Exited);
  EXPECT_TRUE(call(g, kern::Proto::Parent, {0, 5, 1}).has_error()) << "unregistered: its gate is gone";
}

}  // namespace
