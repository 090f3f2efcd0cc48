// IPC across real process boundaries: calls with words and items, unbound
// gates, dead servers, deleted gates, time-outs, shared semaphores, memory
// items, exit signals and the page server.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "kern/task.h"
#include "peer.h"
#include "test_support.h"

using namespace kern;
using namespace kern::test;

namespace {

class Ipc : public ::testing::Test {
 protected:
  void SetUp() override { set_time_scale(0.01); }
  void TearDown() override { set_time_scale(1.0); }
};

// Calls until the server answers (it may still be starting: the call then
// waits in the gate, which is what we test elsewhere).
Msg_tag call_words(Cap_idx g, int64_t label, std::initializer_list<uint64_t> w,
                   Timeout to = Timeout_never) {
  unsigned i = 0;
  for (uint64_t v : w) utcb()->mr[i++] = v;
  return ipc_call(g, Msg_tag(label, i), to);
}

TEST_F(Ipc, CallWithWordsAndCapabilityToAnotherProcess) {
  Exit_listener exits;
  Cap_idx srv = new_gate_cap();
  Cap_idx task = start_peer({"echo"}, {{"srv", srv}}, exits.gate());
  ASSERT_FALSE(cap_is_invalid(task));

  Cap_idx sem = cap_alloc();
  ASSERT_EQ(create_semaphore(sem, 1), 0);
  Utcb *u = utcb();
  u->mr[0] = 10;
  u->mr[1] = 20;
  put_cap_item(2, sem, Rights::RWS);
  Msg_tag t = ipc_call(srv, Msg_tag(5, 2, 1));
  ASSERT_FALSE(t.has_error()) << u->error;
  EXPECT_EQ(t.label, 6);
  ASSERT_EQ(t.words, 3);
  EXPECT_EQ(u->mr[0], 11u);
  EXPECT_EQ(u->mr[1], 21u);
  EXPECT_EQ(u->mr[2], uint64_t(Obj_type::Semaphore));

  // The reverse direction: the peer calls a server in this process and
  // passes a capability item along.
  Cap_idx srv2 = new_gate_cap();
  std::atomic<int64_t> got_label{0};
  std::atomic<uint64_t> got_type{0};
  std::thread server([&] {
    gate_bind(srv2, thread_self(), 0x300);
    Cap_idx rx = cap_alloc();
    utcb()->rcv.caps[0] = rx;
    utcb()->rcv.ncaps = 1;
    uint64_t label;
    Msg_tag r = ipc_wait(&label);
    if (r.has_error()) return;
    got_label = r.label;
    got_type = uint64_t(cap_type(rx));
    Utcb *su = utcb();
    for (unsigned i = 0; i < r.words; ++i) su->mr[i] += 1;
    su->mr[r.words] = uint64_t(cap_type(rx));
    ipc_reply(Msg_tag(r.label + 1, r.words + 1));
  });
  Cap_idx lock = cap_alloc();
  create_semaphore(lock, 1);
  Cap_idx caller = start_peer({"caller"}, {{"srv", srv2}, {"lock", lock}}, exits.gate());
  ASSERT_FALSE(cap_is_invalid(caller));
  long v = -1;
  ASSERT_TRUE(exits.next(&v));
  EXPECT_EQ(v, 0) << "the calling peer failed";
  server.join();
  EXPECT_EQ(got_label.load(), 41);
  EXPECT_EQ(got_type.load(), uint64_t(Obj_type::Semaphore));

  call_words(srv, 0, {99});
  ASSERT_TRUE(exits.next(&v));
  EXPECT_EQ(v, 0);
}

TEST_F(Ipc, CallOnUnboundGateCompletesWhenAnotherProcessBindsIt) {
  Cap_idx srv = new_gate_cap();
  Cap_idx task = start_peer({"late"}, {{"srv", srv}});
  ASSERT_FALSE(cap_is_invalid(task));
  uint64_t t0 = now_us();
  Msg_tag t = call_words(srv, 3, {1});
  ASSERT_FALSE(t.has_error()) << utcb()->error;
  EXPECT_EQ(t.label, 7);
  // The peer binds only after its (scaled) 200 ms.
  EXPECT_GE(now_us() - t0, 150000u);
  EXPECT_EQ(utcb()->mr[0] & ~3ull, 0x200u) << "the binder's label arrives with the rights bits";
}

TEST_F(Ipc, DeadServerAndDeletedGateFailWithIpcError) {
  Exit_listener exits;
  Cap_idx srv = new_gate_cap();
  start_peer({"echo"}, {{"srv", srv}}, exits.gate());
  ASSERT_FALSE(call_words(srv, 1, {1}).has_error());

  // (a) A caller that is waiting when the server dies gets an error.
  Msg_tag t = call_words(srv, 1, {98});  // the peer crashes instead of replying
  ASSERT_TRUE(t.has_error());
  EXPECT_EQ(utcb()->error, Ipc_err::Gone);
  long v;
  ASSERT_TRUE(exits.next(&v));
  EXPECT_EQ(v, Exit_signal_base + SIGSEGV);

  // (b) A gate whose only binder is dead fails later calls at once. This
  // task holds the gate's receive end as its maker, so destroy it: then
  // nobody can bind it and every call fails.
  cap_free(srv);
  t = call_words(srv, 1, {1});
  EXPECT_TRUE(t.has_error());

  // (c) Deleting a gate that a live server serves: every holder fails.
  Cap_idx srv2 = new_gate_cap();
  Cap_idx copy = cap_alloc();
  ASSERT_TRUE(cap_copy(copy, srv2, Rights::RWS));  // a holder that cannot bind
  start_peer({"echo"}, {{"srv", srv2}}, exits.gate());
  ASSERT_FALSE(call_words(copy, 1, {1}).has_error());
  cap_free(srv2);
  t = call_words(copy, 1, {1});
  ASSERT_TRUE(t.has_error());
  EXPECT_EQ(utcb()->error, Ipc_err::Gone);
}

// A gate handed to another task again and again, which frees its capability
// after every call, is called over one connection, made with the first
// call; a capability with other rights gets a connection of its own. Once
// the gate is destroyed, that task lets the connections go.
TEST_F(Ipc, ConnectionOfAGateReceivedPerCallIsReusedUntilTheGateIsDestroyed) {
  Exit_listener exits;
  Cap_idx handler = new_gate_cap();
  std::thread server([&] {
    gate_bind(handler, thread_self(), 0x500);
    uint64_t label;
    Msg_tag t = ipc_wait(&label);
    for (;;) {
      if (t.has_error()) {
        if (utcb()->error == Ipc_err::Gone) return;
        t = ipc_wait(&label);
        continue;
      }
      if (t.words == 1 && utcb()->mr[0] == 0) {
        ipc_reply(Msg_tag(0));
        return;
      }
      utcb()->mr[0] += 1000;
      t = ipc_reply_and_wait(Msg_tag(0, 1), &label);
    }
  });
  Cap_idx relay = new_gate_cap();
  ASSERT_FALSE(cap_is_invalid(start_peer({"relay"}, {{"srv", relay}}, exits.gate())));
  auto relayed = [&](Cap_idx gate, uint8_t rights, uint64_t word, uint64_t *pools) {
    utcb()->mr[0] = word;
    put_cap_item(1, gate, rights);
    Msg_tag t = ipc_call(relay, Msg_tag(0, 1, 1));
    EXPECT_FALSE(t.has_error()) << utcb()->error;
    *pools = utcb()->mr[1];
    return utcb()->mr[0];
  };
  uint64_t pools = 0;
  for (uint64_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(relayed(handler, Rights::RWS, i, &pools), 1000 + i);
    EXPECT_EQ(ipc_gate_connections(handler), 1u) << "call " << i << " made a new connection";
  }
  EXPECT_EQ(relayed(handler, Rights::RW, 6, &pools), 1006u);
  EXPECT_EQ(ipc_gate_connections(handler), 2u) << "a capability with other rights shares no connection";
  EXPECT_EQ(relayed(handler, Rights::RWS, 7, &pools), 1007u);
  EXPECT_EQ(ipc_gate_connections(handler), 2u);
  const uint64_t pools_with_handler = pools;

  // Destroyed: the server's wait ends, and the relay, handed a new gate,
  // keeps that gate's pool instead of the destroyed one's.
  utcb()->mr[0] = 0;
  ASSERT_FALSE(ipc_call(handler, Msg_tag(0, 1)).has_error());
  server.join();
  cap_free(handler);
  Cap_idx other = new_gate_cap();
  std::thread other_server([&] {
    gate_bind(other, thread_self(), 0x600);
    uint64_t label;
    Msg_tag t = ipc_wait(&label);
    utcb()->mr[0] += 2000;
    if (!t.has_error()) ipc_reply(Msg_tag(0, 1));
  });
  EXPECT_EQ(relayed(other, Rights::RWS, 1, &pools), 2001u);
  other_server.join();
  EXPECT_EQ(pools, pools_with_handler) << "the destroyed gate's connections are still kept";
  utcb()->mr[0] = 99;
  ipc_call(relay, Msg_tag(0, 1));
  long v = -1;
  ASSERT_TRUE(exits.next(&v));
  EXPECT_EQ(v, 0);
  cap_free(other);
}

TEST_F(Ipc, ReceiveTimeOutReturnsTimeOutCode) {
  // A 2 s time-out on a gate nobody serves; the clock runs 100 times
  // faster, so the wait takes 20 ms of real time.
  Cap_idx g = new_gate_cap();
  Timeout two_s = timeout_us(2000000);
  EXPECT_EQ(two_s, 0x07D007D0u);
  auto t0 = std::chrono::steady_clock::now();
  Msg_tag t = call_words(g, 1, {1}, two_s);
  auto real = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(t.has_error());
  EXPECT_EQ(utcb()->error, Ipc_err::Rcv_timeout);
  EXPECT_EQ(ipc_error_result(utcb()->error), -2003);
  EXPECT_LT(real, std::chrono::seconds(1));
}

TEST_F(Ipc, SemaphoreSharedByTwoProcessesSerialisesThem) {
  Exit_listener exits;
  Cap_idx ds = cap_alloc();
  ASSERT_EQ(ds_alloc(ds, 4096), 0);
  void *p = nullptr;
  ASSERT_EQ(rm_attach(&p, 4096, Rm_flags::RW | Rm_flags::Search, ds), 0);
  Cap_idx lock = cap_alloc();
  ASSERT_EQ(create_semaphore(lock, 1), 0);
  start_peer({"counter"}, {{"counter", ds}, {"lock", lock}}, exits.gate());
  start_peer({"counter"}, {{"counter", ds}, {"lock", lock}}, exits.gate());
  long v1 = -1, v2 = -1;
  ASSERT_TRUE(exits.next(&v1));
  ASSERT_TRUE(exits.next(&v2));
  EXPECT_EQ(v1, 0);
  EXPECT_EQ(v2, 0);
  EXPECT_EQ(*static_cast<volatile uint64_t *>(p), 400u);
}

// A semaphore and an IRQ object that their maker, another process, frees:
// every holder's take and give fail, and a thread waiting for a token
// wakes with the error. A holder that did not make an object only drops
// its own copy.
TEST_F(Ipc, SemaphoreAndIrqFreedByTheirMakerStopWorkingForEveryHolder) {
  Exit_listener exits;
  Cap_idx srv = new_gate_cap();
  ASSERT_EQ(gate_bind(srv, thread_self(), 0x40), 0);
  start_peer({"revoker"}, {{"srv", srv}}, exits.gate());
  Cap_idx sem = cap_alloc(), irq = cap_alloc();
  Utcb *u = utcb();
  u->rcv.caps[0] = sem;
  u->rcv.caps[1] = irq;
  u->rcv.ncaps = 2;
  uint64_t label;
  Msg_tag t = ipc_wait(&label);
  u->rcv.ncaps = 0;
  ASSERT_FALSE(t.has_error()) << u->error;
  ASSERT_EQ(t.label, 1);
  ASSERT_EQ(cap_type(sem), Obj_type::Semaphore);
  ASSERT_EQ(cap_type(irq), Obj_type::Irq);

  // Working while the maker holds them: the token, then waiters.
  EXPECT_EQ(sem_down(sem), 0);
  std::atomic<long> sem_wait{1}, irq_wait_result{1};
  std::thread sem_waiter([&] { sem_wait = sem_down(sem); });
  std::thread irq_waiter([&] { irq_wait_result = irq_wait(irq); });
  while (sem_waiters(sem) < 1) std::this_thread::yield();

  // The maker frees both; its next call says it has.
  t = ipc_reply_and_wait(Msg_tag(0), &label);
  ASSERT_FALSE(t.has_error()) << u->error;
  ASSERT_EQ(t.label, 2);
  ipc_reply(Msg_tag(0));
  sem_waiter.join();
  irq_waiter.join();
  const long gone = ipc_error_result(Ipc_err::Gone);
  EXPECT_EQ(sem_wait.load(), gone);
  EXPECT_EQ(irq_wait_result.load(), gone);
  EXPECT_EQ(sem_up(sem), gone);
  EXPECT_EQ(sem_down(sem, Timeout_zero), gone) << "the token given back is not taken";
  EXPECT_EQ(irq_trigger(irq), gone);
  EXPECT_EQ(irq_wait(irq, Timeout_zero), gone);
  EXPECT_TRUE(cap_valid(sem)) << "the slot stays; the object behind it is dead";
  long v = -1;
  ASSERT_TRUE(exits.next(&v));
  EXPECT_EQ(v, 0);

  // A copy that came over IPC is not the maker's: freeing it drops only it.
  Cap_idx mine = cap_alloc(), copy = cap_alloc();
  ASSERT_EQ(create_semaphore(mine, 0), 0);
  std::thread sender([&] {
    put_cap_item(0, mine, Rights::RWS);
    ipc_call(srv, Msg_tag(3, 0, 1));
  });
  u->rcv.caps[0] = copy;
  u->rcv.ncaps = 1;
  t = ipc_wait(&label);
  u->rcv.ncaps = 0;
  ASSERT_FALSE(t.has_error()) << u->error;
  ipc_reply(Msg_tag(0));
  sender.join();
  cap_free(copy);
  EXPECT_EQ(sem_up(mine), 0);
  EXPECT_EQ(sem_down(mine, Timeout_zero), 0);
  cap_free(mine);
  cap_free(srv);
}

TEST_F(Ipc, MemoryItemIsMappedAtReceiveWindowAndSharedByBothSides) {
  Exit_listener exits;
  Cap_idx srv = new_gate_cap();
  gate_bind(srv, thread_self(), 0x500);
  start_peer({"mem"}, {{"srv", srv}}, exits.gate());
  void *win = nullptr;
  ASSERT_EQ(rm_reserve_area(&win, 4096), 0);
  Utcb *u = utcb();
  u->rcv.mem_window = Fpage::mem(reinterpret_cast<uint64_t>(win), 12, Mem_rights::RW);
  uint64_t label;
  Msg_tag t = ipc_wait(&label);
  ASSERT_FALSE(t.has_error());
  ASSERT_EQ(t.items, 1);
  EXPECT_TRUE(u->mr[0] & Item::Received);
  EXPECT_EQ(Fpage::addr(u->mr[1]), reinterpret_cast<uint64_t>(win));
  auto *w = static_cast<volatile uint64_t *>(win);
  EXPECT_EQ(w[0], 0x1234u);
  w[1] = 0xB0B0;
  u->rcv.mem_window = 0;
  t = ipc_reply_and_wait(Msg_tag(0), &label);
  ASSERT_FALSE(t.has_error());
  EXPECT_EQ(w[2], 0xCAFEu);
  ipc_reply(Msg_tag(0));
  long v;
  ASSERT_TRUE(exits.next(&v));
  EXPECT_EQ(v, 0);
}

TEST_F(Ipc, CrashAndNormalExitReachTheParentAsExitSignals) {
  struct Case {
    std::vector<std::string> args;
    long value;
  } cases[] = {
      {{"exit", "0"}, 0},
      {{"exit", "0xdead"}, 0xdead},  // the full value, not cut to 8 bits
      {{"crash"}, Exit_signal_base + SIGSEGV},
  };
  for (const Case &c : cases) {
    Exit_listener exits;
    Cap_idx t = start_peer(c.args, {}, exits.gate());
    ASSERT_FALSE(cap_is_invalid(t));
    long v = -1;
    ASSERT_TRUE(exits.next(&v)) << c.args[0];
    EXPECT_EQ(v, c.value) << c.args[0];
  }
  // A killed task is reported as well.
  Exit_listener exits;
  Cap_idx t = start_peer({"sleep"}, {}, exits.gate());
  ASSERT_EQ(task_kill(t), 0);
  long v = -1;
  ASSERT_TRUE(exits.next(&v));
  EXPECT_EQ(v, Exit_signal_base + SIGKILL);
}

// kern_peer's bytes as a dataspace, the form in which the loader starts its
// runtime.
Cap_idx peer_program() {
  std::ifstream in(peer_path(), std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.empty() ? Cap_invalid : bytes_ds(bytes);
}

// A prepared process waits in its start-up (named as waiting) and becomes
// the next task of its program: it takes that task's arguments and reports
// to that task's parent. One that died meanwhile is replaced by a start
// from nothing.
TEST_F(Ipc, PreparedProcessBecomesTheNextTaskOfItsProgram) {
  Cap_idx prog = peer_program();
  ASSERT_FALSE(cap_is_invalid(prog));
  auto start = [&](Cap_idx parent, const std::string &value) {
    Cap_idx task = cap_alloc();
    EXPECT_EQ(create_task(task), 0);
    task_map(task, parent, cap_from_slot(Std_slot::Parent), Rights::RWS);
    EXPECT_EQ(task_start(task, "kern_peer", {"kern_peer", "exit", value}, prog), 0);
    return task;
  };
  auto waiting = [] {
    std::vector<pid_t> w;
    for (int i = 0; i < 10000 && (w = children_named(Waiting_comm)).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return w;
  };

  ASSERT_EQ(task_prepare(prog, "kern_peer"), 0);
  ASSERT_EQ(task_prepare(prog, "kern_peer"), 0) << "preparing again while one waits";
  std::vector<pid_t> w = waiting();
  ASSERT_EQ(w.size(), 1u);
  Exit_listener exits;
  Cap_idx task = start(exits.gate(), "41");
  EXPECT_EQ(task_pid(task), w[0]);
  long v = -1;
  ASSERT_TRUE(exits.next(&v));
  EXPECT_EQ(v, 41);

  // Without a prepared process: a process of its own.
  Exit_listener exits2;
  Cap_idx fresh = start(exits2.gate(), "42");
  EXPECT_NE(task_pid(fresh), w[0]);
  ASSERT_TRUE(exits2.next(&v));
  EXPECT_EQ(v, 42);

  // A prepared process that is gone before its task comes.
  ASSERT_EQ(task_prepare(prog, "kern_peer"), 0);
  w = waiting();
  ASSERT_EQ(w.size(), 1u);
  ASSERT_EQ(kill(w[0], SIGKILL), 0);
  auto dead = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
  };
  for (int i = 0; i < 10000 && !dead(w[0]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(dead(w[0]));
  Exit_listener exits3;
  Cap_idx late = start(exits3.gate(), "43");
  EXPECT_NE(task_pid(late), w[0]);
  ASSERT_TRUE(exits3.next(&v));
  EXPECT_EQ(v, 43);
  for (Cap_idx c : {task, fresh, late, prog}) cap_free(c);
}

// A program started by path is prepared with its arguments, which its main
// sees: only a start with the same arguments takes the waiting process; a
// start with others is a process of its own and leaves it waiting.
TEST_F(Ipc, ProcessPreparedByPathIsTakenByAStartWithItsArguments) {
  auto start = [&](Cap_idx parent, const std::string &value) {
    Cap_idx task = cap_alloc();
    EXPECT_EQ(create_task(task), 0);
    task_map(task, parent, cap_from_slot(Std_slot::Parent), Rights::RWS);
    EXPECT_EQ(task_start(task, peer_path(), {"kern_peer", "exit", value}), 0);
    return task;
  };
  EXPECT_EQ(task_prepare_path(peer_path() + ".missing", {"kern_peer"}), Err::Inval);
  EXPECT_EQ(task_prepare_path(peer_path(), {}), Err::Inval);
  ASSERT_EQ(task_prepare_path(peer_path(), {"kern_peer", "exit", "51"}), 0);
  std::vector<pid_t> w;
  for (int i = 0; i < 10000 && (w = children_named(Waiting_comm)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(w.size(), 1u);

  long v = -1;
  Exit_listener other;
  Cap_idx t1 = start(other.gate(), "52");
  EXPECT_NE(task_pid(t1), w[0]);
  ASSERT_TRUE(other.next(&v));
  EXPECT_EQ(v, 52);
  EXPECT_EQ(children_named(Waiting_comm), w) << "the other start left it waiting";

  Exit_listener same;
  Cap_idx t2 = start(same.gate(), "51");
  EXPECT_EQ(task_pid(t2), w[0]);
  ASSERT_TRUE(same.next(&v));
  EXPECT_EQ(v, 51);
  for (Cap_idx c : {t1, t2}) cap_free(c);
}

TEST_F(Ipc, PageOfOneProcessReadAndWrittenByAnotherThroughThePageServer) {
  Exit_listener exits;
  Cap_idx pager = new_gate_cap();
  Cap_idx ctl = new_gate_cap();
  start_peer({"pager"}, {{"pager", pager, Rights::All}, {"ctl", ctl}}, exits.gate());
  Msg_tag t = call_words(ctl, 0, {0});
  ASSERT_FALSE(t.has_error());
  uint64_t remote = utcb()->mr[0];

  Cap_idx pager_ro = cap_alloc();
  ASSERT_TRUE(cap_copy(pager_ro, pager, Rights::RWS));
  void *p = nullptr;
  ASSERT_EQ(rm_attach(&p, 8192, Rm_flags::RW | Rm_flags::Search, pager_ro, remote), 0);
  EXPECT_STREQ(static_cast<char *>(p), "peer page");
  EXPECT_STREQ(static_cast<char *>(p) + 4096, "second page");
  strcpy(static_cast<char *>(p), "written back");
  Cap_idx back = Cap_invalid;
  ASSERT_EQ(rm_detach(static_cast<char *>(p) + 100, &back), 0);
  EXPECT_EQ(back, pager_ro);
  t = call_words(ctl, 0, {99});
  ASSERT_FALSE(t.has_error());
  EXPECT_EQ(t.label, 1) << "the peer's page does not hold what was written";
  call_words(ctl, 0, {100});
  long v;
  ASSERT_TRUE(exits.next(&v));
  EXPECT_EQ(v, 0);
}

}  // namespace
