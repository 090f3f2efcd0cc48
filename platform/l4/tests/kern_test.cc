// The stand-in's objects inside one process: capability slots and names,
// time-outs, the message stream, the task protocol, semaphores, the
// registry, signal-handler replies and rebinding, closed waits, memory,
// the physical map and root pager, the ROM namespace, factories, the low
// arena, the kernel info page, the scheduler, the descriptor table at the
// start and calls answered later.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "../src/spin.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/low_arena.h"
#include "kern/mem.h"
#include "kern/registry.h"
#include "kern/stream.h"
#include "kern/task.h"

using namespace kern;

namespace {

Cap_idx fresh_gate() {
  Cap_idx g = cap_alloc();
  create_gate(g);
  return g;
}

// Serves `gate` on a thread of its own: handler(tag, label) returns the
// reply; the thread stops at a message with label 999.
class Server_thread {
 public:
  using Handler = std::function<Msg_tag(Msg_tag, uint64_t)>;
  Server_thread(Cap_idx gate, uint64_t label, Handler h) : h_(std::move(h)) {
    std::atomic<bool> ready{false};
    th_ = std::thread([&, gate, label] {
      tcap_ = thread_self();
      gate_bind(gate, tcap_, label);
      ready = true;
      uint64_t lbl;
      Msg_tag t = ipc_wait(&lbl);
      for (;;) {
        if (t.has_error()) {
          t = ipc_wait(&lbl);
          continue;
        }
        if (t.label == 999) {
          ipc_reply(Msg_tag(0));
          return;
        }
        t = ipc_reply_and_wait(h_(t, lbl), &lbl);
      }
    });
    while (!ready) std::this_thread::yield();
  }
  void stop(Cap_idx gate) {
    ipc_call(gate, Msg_tag(999));
    th_.join();
  }
  Cap_idx thread_cap() const { return tcap_; }

 private:
  Handler h_;
  std::thread th_;
  Cap_idx tcap_ = Cap_invalid;
};

long task_op(std::initializer_list<uint64_t> words, Msg_tag *out = nullptr) {
  unsigned i = 0;
  for (uint64_t w : words) utcb()->mr[i++] = w;
  Msg_tag t = ipc_call(own_task(), Msg_tag(Proto::Task, i));
  if (out) *out = t;
  return t.has_error() ? ipc_error_result(utcb()->error) : long(t.label);
}

// ---------------------------------------------------------------------------

TEST(Timeouts, Encoding) {
  struct Case {
    uint64_t us;
    uint16_t field;
  } cases[] = {
      {0, Timeout_field::Zero}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2},
      {2000000, 2000},          {15000000, 15000},  {uint64_t(1) << 40, Timeout_field::Max_ms},
  };
  for (const Case &c : cases) EXPECT_EQ(timeout_field_us(c.us), c.field) << c.us;
  EXPECT_EQ(timeout_us(2000000), 0x07D007D0u);
  EXPECT_EQ(timeout_snd(timeout_rcv_us(15000000)), Timeout_field::Never);
  EXPECT_EQ(timeout_rcv(timeout_rcv_us(15000000)), 15000);
}

TEST(Caps, SlotsNamesAndValidity) {
  Cap_idx a = cap_alloc();
  ASSERT_FALSE(cap_is_invalid(a));
  EXPECT_GE(slot_of(a), Std_slot::Alloc_base);
  EXPECT_FALSE(cap_valid(a)) << "a fresh slot holds nothing";
  create_semaphore(a);
  EXPECT_TRUE(cap_valid(a));
  EXPECT_EQ(task_op({Task_op::Cap_valid, a}), 1);
  EXPECT_EQ(task_op({Task_op::Cap_valid, Cap_invalid}), 0);

  // Counting references: the slot goes when the last one is released.
  cap_take(a);
  cap_release(a);
  EXPECT_TRUE(cap_valid(a));
  cap_release(a);
  EXPECT_FALSE(cap_valid(a));

  // Names: exact match over at most 16 characters, never waiting.
  Cap_idx g = fresh_gate();
  ASSERT_TRUE(add_name("sixteen_chars_ab", g));
  ASSERT_TRUE(add_name("short", g));
  EXPECT_FALSE(add_name("seventeen_chars_x", g));
  EXPECT_EQ(get_cap("sixteen_chars_ab"), g);
  EXPECT_EQ(get_cap("short"), g);
  EXPECT_TRUE(cap_is_invalid(get_cap("shor")));
  EXPECT_TRUE(cap_is_invalid(get_cap("short_")));
  EXPECT_TRUE(cap_is_invalid(get_cap("seventeen_chars_x")));
  EXPECT_TRUE(cap_is_invalid(get_cap(nullptr)));
  // The table as programs read it: 32-byte entries and the end entry.
  const Cap_entry *e = initial_caps();
  bool found = false;
  for (; e->flags != ~0ull; ++e) found |= memcmp(e->name, "sixteen_chars_ab", 16) == 0;
  EXPECT_TRUE(found);
  EXPECT_TRUE(cap_is_invalid(e->index));

  // An empty slot exists but any IPC on it fails.
  Cap_idx empty = cap_alloc();
  cap_make_empty(empty);
  Msg_tag t = ipc_call(empty, Msg_tag(1));
  ASSERT_TRUE(t.has_error());
  EXPECT_EQ(utcb()->error, Ipc_err::Gone);
}

TEST(Stream, AlignmentAndMissingValues) {
  Ipc_stream out;
  out.put<uint32_t>(7);                 // 0
  out.put<uint64_t>(0x1122334455667788);  // 8
  out.put<uint32_t>(9);                 // 16
  uint8_t uuid[16];
  for (int i = 0; i < 16; ++i) uuid[i] = uint8_t(i);
  out.put_record(uuid, 16);             // 24
  out.put_string("abc", 3);             // 40: length, 48: bytes
  Msg_tag t = out.tag(0);
  EXPECT_EQ(t.words, 7u);
  const uint8_t *mr = reinterpret_cast<const uint8_t *>(utcb()->mr);
  EXPECT_EQ(*reinterpret_cast<const uint64_t *>(mr + 8), 0x1122334455667788u);
  EXPECT_EQ(memcmp(mr + 24, uuid, 16), 0);
  EXPECT_EQ(*reinterpret_cast<const uint64_t *>(mr + 40), 3u);

  Ipc_stream in(t.words);
  EXPECT_EQ(in.get<uint32_t>(), 7u);
  EXPECT_EQ(in.get<uint64_t>(), 0x1122334455667788u);
  EXPECT_EQ(in.get<uint32_t>(), 9u);
  uint8_t back[16];
  in.get_record(back, 16);
  EXPECT_EQ(memcmp(back, uuid, 16), 0);
  char s[8] = {};
  EXPECT_EQ(in.get_string(s, sizeof(s)), 3u);
  EXPECT_STREQ(s, "abc");
  // Beyond the message: zeros, even though the registers hold more.
  utcb()->mr[7] = 0xFFFFFFFFFFFFFFFF;
  EXPECT_EQ(in.get<uint64_t>(), 0u);

  Ipc_stream big;
  for (int i = 0; i < 64; ++i) big.put<uint64_t>(i);
  EXPECT_TRUE(big.overflow());
}

TEST(TaskProtocol, CounterTranslationAndUnknownOps) {
  Msg_tag t;
  ASSERT_EQ(task_op({Task_op::Counter}, &t), 0);
  ASSERT_GE(t.words, 3u);
  uint64_t c1 = utcb()->mr[1], f = utcb()->mr[2];
  EXPECT_EQ(f, Counter_freq);
  task_op({Task_op::Counter});
  EXPECT_GE(utcb()->mr[1], c1);

  // A contiguous dataspace has a physical address; the heap has none.
  Cap_idx ds = cap_alloc();
  ASSERT_EQ(ds_alloc(ds, 8192, Ds_flags::Continuous | Ds_flags::Pinned), 0);
  void *p = nullptr;
  ASSERT_EQ(rm_attach(&p, 0, Rm_flags::RW | Rm_flags::Search, ds), 0);
  ASSERT_EQ(task_op({Task_op::Virt_to_phys, reinterpret_cast<uint64_t>(p) + 4100}), 0);
  EXPECT_EQ(utcb()->mr[1], ds_phys(ds) + 4100);
  int on_heap = 0;
  EXPECT_EQ(task_op({Task_op::Virt_to_phys, reinterpret_cast<uint64_t>(&on_heap)}), Err::Nodev);
  EXPECT_EQ(task_op({77}), Err::Nosys);
  rm_detach(p);
  cap_free(ds);
}

TEST(Semaphores, CountingBinaryAndTimeOut) {
  set_time_scale(0.01);
  Cap_idx c = cap_alloc(), b = cap_alloc();
  ASSERT_EQ(create_semaphore(c, 0), 0);
  ASSERT_EQ(create_semaphore(b, 0, true), 0);
  sem_up(c);
  sem_up(c);
  sem_up(b);
  sem_up(b);  // a binary semaphore stays at one token
  Timeout short_wait = timeout_us(100000);
  EXPECT_EQ(sem_down(c, short_wait), 0);
  EXPECT_EQ(sem_down(c, short_wait), 0);
  EXPECT_EQ(sem_down(c, short_wait), ipc_error_result(Ipc_err::Rcv_timeout));
  EXPECT_EQ(sem_down(b, short_wait), 0);
  EXPECT_EQ(sem_down(b, short_wait), ipc_error_result(Ipc_err::Rcv_timeout));
  // The protocol form the programs use: call -20 with one word, send -1.
  utcb()->mr[0] = 0;
  sem_up(c);
  EXPECT_FALSE(ipc_call(c, Msg_tag(Proto::Sem_down, 1)).has_error());
  set_time_scale(1.0);
}

class Counter_obj : public Server_object {
 public:
  std::atomic<int> calls{0};
  uint64_t last_rights = 0;
  Msg_tag dispatch(uint64_t rights, Msg_tag tag, Ipc_stream &ios) override {
    ++calls;
    last_rights = rights;
    if (tag.label == 13) throw std::runtime_error("boom");
    uint32_t v = ios.get<uint32_t>();
    ios.reset_out();
    ios.put<uint32_t>(v + 1);
    return ios.tag(0);
  }
};

TEST(Registry, DispatchRightsUnknownLabelsAndUnregister) {
  Counter_obj obj;
  Cap_idx gate = Cap_invalid;
  std::atomic<Registry *> reg{nullptr};
  std::thread th([&] {
    Registry r;
    gate = r.register_obj(&obj);
    reg = &r;
    r.loop();
  });
  while (!reg) std::this_thread::yield();
  ASSERT_FALSE(cap_is_invalid(gate));

  // A holder with only W sees W in the rights bits.
  Cap_idx w_only = cap_alloc();
  cap_copy(w_only, gate, Rights::R | Rights::W);
  utcb()->mr[0] = 41;
  Msg_tag t = ipc_call(w_only, Msg_tag(0, 1));
  ASSERT_FALSE(t.has_error());
  EXPECT_EQ(uint32_t(utcb()->mr[0]), 42u);
  EXPECT_EQ(obj.last_rights, uint64_t(Rights::W));
  // Each capability of the gate keeps its own rights, also after this task
  // has called through the other one.
  constexpr uint64_t Ws = Rights::W | Rights::S, W = Rights::W;
  for (auto [cap, rights] : {std::pair{gate, Ws}, std::pair{w_only, W}, std::pair{gate, Ws}}) {
    utcb()->mr[0] = 1;
    ASSERT_FALSE(ipc_call(cap, Msg_tag(0, 1)).has_error());
    EXPECT_EQ(obj.last_rights, uint64_t(rights));
  }

  // An exception in dispatch becomes an error label.
  t = ipc_call(gate, Msg_tag(13));
  ASSERT_FALSE(t.has_error());
  EXPECT_EQ(t.label, Err::Inval);

  // Labels name registered objects only.
  EXPECT_EQ(reg.load()->find(reinterpret_cast<uint64_t>(&obj)), &obj);
  EXPECT_EQ(reg.load()->find(reinterpret_cast<uint64_t>(&obj) + 8), nullptr);
  EXPECT_EQ(reg.load()->find(0), nullptr);

  // After unregister the gate the registry made is gone for every holder.
  reg.load()->unregister_obj(&obj);
  t = ipc_call(w_only, Msg_tag(0, 1), timeout_us(500000));
  EXPECT_TRUE(t.has_error());
  EXPECT_EQ(obj.calls.load(), 5);
  th.detach();
}

// A dispatch that goes on writing to its object for a while after an
// unregister from another thread has begun: the unregister returns only
// once the dispatch has ended, so the object may be freed right after (the
// sanitizers would see a write to a freed object). A dispatch that
// unregisters its own object does not wait for itself.
std::atomic<bool> g_unregistering{false}, g_dispatch_done{false};

class Slow_obj : public Server_object {
 public:
  Msg_tag dispatch(uint64_t, Msg_tag tag, Ipc_stream &) override {
    if (tag.label == 1) {  // unregisters itself
      registry->unregister_obj(this);
      return Msg_tag(0);
    }
    entered = true;
    while (!g_unregistering.load()) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      ++work;
      std::this_thread::yield();
    }
    g_dispatch_done = true;
    return Msg_tag(0);
  }
  std::atomic<bool> entered{false};
  std::atomic<int> work{0};
  Registry *registry = nullptr;
};

TEST(Registry, UnregisterWaitsForADispatchInProgress) {
  auto *slow = new Slow_obj;
  Slow_obj self;
  Cap_idx slow_gate = Cap_invalid, self_gate = Cap_invalid;
  std::atomic<Registry *> reg{nullptr};
  std::thread th([&] {
    Registry r;
    slow_gate = r.register_obj(slow);
    self_gate = r.register_obj(&self);
    self.registry = &r;
    reg = &r;
    r.loop();
  });
  while (!reg) std::this_thread::yield();

  // Its own dispatch unregisters the object (and with it the gate, so the
  // answer may not reach us): the registry's thread goes on serving.
  ipc_call(self_gate, Msg_tag(1));
  EXPECT_EQ(reg.load()->find(reinterpret_cast<uint64_t>(&self)), nullptr);

  std::thread caller([&] { ipc_call(slow_gate, Msg_tag(0)); });
  while (!slow->entered.load()) std::this_thread::yield();
  bool done_at_return = false;
  std::thread unregistering([&] {
    g_unregistering = true;
    reg.load()->unregister_obj(slow);
    done_at_return = g_dispatch_done.load();
    delete slow;
  });
  unregistering.join();
  caller.join();
  EXPECT_TRUE(done_at_return) << "unregister_obj returned while the dispatch ran";
  th.detach();
}

// The pending reply of a thread answered from its own signal handler, and
// the gate then served by another thread.
std::atomic<bool> g_in_handler{false};
void answer_from_handler(int) {
  g_in_handler = true;
  ipc_reply(Msg_tag(-2));
}

TEST(Ipc, ReplyFromSignalHandlerAndRebind) {
  struct sigaction sa{};
  sa.sa_handler = answer_from_handler;
  sigaction(SIGUSR1, &sa, nullptr);
  Cap_idx gate = fresh_gate();
  std::thread first([&] {
    gate_bind(gate, thread_self(), 0x100);
    uint64_t label;
    Msg_tag t = ipc_wait(&label);
    if (!t.has_error()) pthread_kill(pthread_self(), SIGUSR1);  // "crash" while serving
  });
  Msg_tag t = ipc_call(gate, Msg_tag(5));
  first.join();
  ASSERT_FALSE(t.has_error());
  EXPECT_TRUE(g_in_handler);
  EXPECT_EQ(t.label, -2);

  // Rebound to another thread, with another label.
  std::atomic<uint64_t> seen{0};
  Server_thread second(gate, 0x200, [&](Msg_tag, uint64_t label) {
    seen = label;
    return Msg_tag(7);
  });
  t = ipc_call(gate, Msg_tag(5));
  EXPECT_EQ(t.label, 7);
  EXPECT_EQ(seen.load() & ~3ull, 0x200u);
  second.stop(gate);
  signal(SIGUSR1, SIG_DFL);
}

TEST(Ipc, DirectSendsAndClosedWait) {
  std::atomic<Cap_idx> waiter{Cap_invalid}, from_b{Cap_invalid};
  std::atomic<int> step{0};
  std::vector<uint64_t> order;
  bool skipped_c = false;
  std::thread a([&] {
    waiter = thread_self();
    while (cap_is_invalid(from_b.load())) std::this_thread::yield();
    while (step < 1) std::this_thread::yield();
    // (1) Closed wait for B only, with a zero time-out: C's message, sent
    // first, is there but is not B's; it is kept and the wait times out.
    Msg_tag t = ipc_receive(from_b, Timeout_zero);
    skipped_c = t.has_error() && utcb()->error == Ipc_err::Rcv_timeout;
    step = 2;
    // (2) Closed wait for B: B's message, sent after C's.
    t = ipc_receive(from_b);
    if (!t.has_error()) order.push_back(utcb()->mr[0]);
    // (3) The open wait then takes C's message, with label 0.
    uint64_t label = 1;
    t = ipc_wait(&label, timeout_rcv_us(5000000));
    if (!t.has_error() && label == 0) order.push_back(utcb()->mr[0]);
  });
  std::thread b([&] {
    from_b = thread_self();
    while (step < 2) std::this_thread::yield();
    utcb()->mr[0] = 2;
    ipc_send(waiter, Msg_tag(0, 1));
  });
  while (cap_is_invalid(waiter.load())) std::this_thread::yield();
  utcb()->mr[0] = 3;  // from C (this thread)
  ipc_send(waiter, Msg_tag(0, 1));
  step = 1;
  a.join();
  b.join();
  EXPECT_TRUE(skipped_c);
  EXPECT_EQ(order, (std::vector<uint64_t>{2, 3}));
}

TEST(Ipc, InvalidCapabilityItemEmptiesTheReceiveSlot) {
  Cap_idx gate = fresh_gate();
  Cap_idx rx = cap_alloc();
  create_semaphore(rx);  // something the item must replace
  std::atomic<bool> empty_after{false};
  std::thread srv([&] {
    gate_bind(gate, thread_self(), 0x10);
    utcb()->rcv.caps[0] = rx;
    utcb()->rcv.ncaps = 1;
    uint64_t label;
    Msg_tag t = ipc_wait(&label);
    empty_after = !t.has_error() && !cap_valid(rx);
    ipc_reply(Msg_tag(0));
  });
  put_cap_item(0, Cap_invalid);
  ipc_call(gate, Msg_tag(1, 0, 1));
  srv.join();
  EXPECT_TRUE(empty_after);
}

// A call waiting on a gate that nobody has bound fails when the gate's maker
// destroys it, as a call on a deleted gate does.
TEST(Ipc, CallWaitingOnAnUnboundGateFailsWhenTheGateIsDestroyed) {
  Cap_idx gate = fresh_gate();
  // A call that timed out leaves its connection queued in the doorbell and
  // idle in the gate's pool: the next call takes it, so that call's message
  // waits where no binder has taken it.
  Msg_tag t = ipc_call(gate, Msg_tag(1), timeout_rcv_us(1000));
  ASSERT_TRUE(t.has_error());
  ASSERT_EQ(utcb()->error, Ipc_err::Rcv_timeout);
  std::atomic<bool> calling{false};
  std::atomic<uint64_t> error{0};
  std::thread caller([&] {
    calling = true;
    Msg_tag r = ipc_call(gate, Msg_tag(2));
    error = r.has_error() ? utcb()->error : 99;
  });
  while (!calling) std::this_thread::yield();
  cap_free(gate);
  caller.join();
  EXPECT_EQ(error.load(), Ipc_err::Gone);
}

// The spin before a wait: it sees a descriptor that is ready, gives up on
// one that stays silent, and no more of a process's threads spin at once
// than the bound (the others block at once). WY_SPIN_US=0 turns it off.
TEST(Spin, SeesReadyDescriptorsAndIsBounded) {
  const char *e = getenv("WY_SPIN_US");
  const bool off = (e && atoi(e) <= 0) || std::thread::hardware_concurrency() <= 1;
  EXPECT_LE(spin_limit_us(), Spin_max_us);
  if (off) {
    EXPECT_EQ(spin_limit_us(), 0u);
    return;
  }
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  pollfd pf{p[0], POLLIN, 0};
  EXPECT_FALSE(spin_before_wait(&pf, 1)) << "a silent pipe";
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_TRUE(spin_before_wait(&pf, 1));
  EXPECT_TRUE(pf.revents & POLLIN);

  // Threads that spin on a silent pipe, many at once: never more than the
  // bound spin together.
  char c;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (unsigned i = 0; i < Spin_threads + 4; ++i)
    ts.emplace_back([&] {
      while (!stop) {
        pollfd q{p[0], POLLIN, 0};
        spin_before_wait(&q, 1);
      }
    });
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  stop = true;
  for (auto &t : ts) t.join();
  close(p[0]);
  close(p[1]);
  EXPECT_GE(spin_peak_threads(), 1u);
  EXPECT_LE(spin_peak_threads(), Spin_threads);
}

TEST(Memory, DataspacesRegionsAndAreas) {
  Cap_idx ds = cap_alloc();
  EXPECT_EQ(ds_alloc(ds, 0), Err::Inval);
  ASSERT_EQ(ds_alloc(ds, 5000), 0);
  EXPECT_EQ(ds_size(ds), 8192);
  void *p = nullptr;
  ASSERT_EQ(rm_attach(&p, 0, Rm_flags::RW | Rm_flags::Search, ds, 0, 16), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) & 0xFFFF, 0u) << "aligned to 2^16";
  static_cast<char *>(p)[4097] = 'x';
  char c = 0;
  ds_copy_in(ds, 10, "hi", 2);
  EXPECT_EQ(static_cast<char *>(p)[10], 'h');

  // Read-only holders cannot attach writable.
  Cap_idx ro = cap_alloc();
  cap_copy(ro, ds, Rights::R);
  void *q = nullptr;
  EXPECT_EQ(rm_attach(&q, 0, Rm_flags::RW | Rm_flags::Search, ro), Err::Access);
  ASSERT_EQ(rm_attach(&q, 0, Rm_flags::R | Rm_flags::Search, ro), 0);
  c = static_cast<char *>(q)[4097];
  EXPECT_EQ(c, 'x');

  // Detach by an address inside the region; the dataspace comes back.
  Cap_idx back = Cap_invalid;
  EXPECT_EQ(rm_detach(static_cast<char *>(p) + 5000, &back), 0);
  EXPECT_EQ(back, ds);
  EXPECT_EQ(rm_detach(static_cast<char *>(p) + 5000), Err::Noent);

  // Areas aligned to large powers of two; attach inside one.
  for (unsigned align : {12u, 21u, 30u, 31u}) {
    void *a = nullptr;
    ASSERT_EQ(rm_reserve_area(&a, 1ull << 16, Rm_flags::Search, align), 0) << align;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) & ((1ull << align) - 1), 0u) << align;
    void *in = static_cast<char *>(a) + 0x4000;
    ASSERT_EQ(rm_attach(&in, 4096, Rm_flags::RW, ds), 0);
    EXPECT_EQ(static_cast<char *>(in)[10], 'h');
    EXPECT_EQ(rm_detach(in), 0);
    EXPECT_EQ(rm_free_area(a), 0);
  }
  int x;
  EXPECT_EQ(rm_free_area(&x), 0) << "freeing a non-area is harmless";

  // The maker's free cuts every mapping off (here: our read-only one).
  rm_detach(q);
  cap_free(ds);
  EXPECT_FALSE(cap_valid(ds));
}

TEST(Memory, DescriptorOfADataspaceForTheHostLoader) {
  Cap_idx ds = cap_alloc();
  ASSERT_EQ(ds_alloc(ds, 5000), 0);
  ds_copy_in(ds, 4100, "image", 5);
  int fd = ds_descriptor(ds);
  ASSERT_GE(fd, 0);
  char buf[5] = {};
  EXPECT_EQ(pread(fd, buf, 5, 4100), 5);
  EXPECT_EQ(memcmp(buf, "image", 5), 0);
  struct stat st{};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 8192);
  // A holder with the read right alone gets one too.
  Cap_idx ro = cap_alloc();
  cap_copy(ro, ds, Rights::R);
  int fd2 = ds_descriptor(ro);
  EXPECT_GE(fd2, 0);
  close(fd2);

  Cap_idx none = cap_alloc();
  cap_copy(none, ds, Rights::W);
  EXPECT_EQ(ds_descriptor(none), Err::Access) << "needs the read right";
  EXPECT_EQ(ds_descriptor(fresh_gate()), Err::Inval) << "not a dataspace";
  Cap_idx contig = cap_alloc();
  ASSERT_EQ(ds_alloc(contig, 4096, Ds_flags::Continuous), 0);
  EXPECT_EQ(ds_descriptor(contig), Err::Inval) << "a range of the physical pool";
  EXPECT_EQ(ds_descriptor(Cap_invalid), Err::Inval);
  close(fd);
  cap_free(contig);
  cap_free(none);
  cap_free(ro);
  cap_free(ds);
}

TEST(Memory, GrantMovesPagesToTheReceiver) {
  Cap_idx ds = cap_alloc();
  ds_alloc(ds, 4096);
  void *p = nullptr;
  rm_attach(&p, 0, Rm_flags::RW | Rm_flags::Search, ds);
  strcpy(static_cast<char *>(p), "granted");
  void *win = nullptr;
  rm_reserve_area(&win, 4096);
  Cap_idx gate = fresh_gate();
  std::atomic<bool> ok{false};
  std::thread srv([&] {
    gate_bind(gate, thread_self(), 0x10);
    utcb()->rcv.mem_window = Fpage::mem(reinterpret_cast<uint64_t>(win), 12, Mem_rights::RW);
    uint64_t label;
    Msg_tag t = ipc_wait(&label);
    ok = !t.has_error() && t.items == 1 && strcmp(static_cast<char *>(win), "granted") == 0;
    utcb()->rcv.mem_window = 0;
    ipc_reply(Msg_tag(0));
  });
  put_mem_item(0, 0, Fpage::mem(reinterpret_cast<uint64_t>(p), 12, Mem_rights::RW), true, true);
  ipc_call(gate, Msg_tag(1, 0, 1));
  srv.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(rm_detach(p), Err::Noent) << "the sender's region went with the grant";
  EXPECT_EQ(rm_detach(win), 0);
}

TEST(Physical, RootPagerMapsThePhysicalMap) {
  ASSERT_EQ(phys_add_region({"test_dev", 0x1000000000ull, 1ull << 22, Phys_kind::Device}), 0);
  EXPECT_EQ(phys_add_region({"overlap", 0x1000100000ull, 4096, Phys_kind::Device}), Err::Exist);
  auto r = phys_find(0x1000200000ull, 4096);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "test_dev");
  EXPECT_FALSE(phys_find(0x1000000000ull + (1ull << 22), 1));

  Cap_idx s0 = cap_alloc();
  create_sigma0(s0);
  void *area = nullptr;
  ASSERT_EQ(rm_reserve_area(&area, 1ull << 21, Rm_flags::Search, 21), 0);
  struct Case {
    uint64_t pa;
    unsigned order;
    unsigned id;
    bool mapped;
  } cases[] = {
      {0x1000200000ull, 21, 0x70, true},   // 2 MiB, secure uncached
      {0x1000001000ull, 12, 0x80, true},   // 4 KiB, secure cached
      {0x2000000000ull, 12, 0x80, false},  // outside the map
      {0x1000000000ull, 12, 0xE0, true},   // post-map: an item, nothing mapped
  };
  for (const Case &c : cases) {
    utcb()->rcv.mem_window = Fpage::mem(reinterpret_cast<uint64_t>(area), 21, Mem_rights::RW);
    utcb()->mr[0] = ~0xFFull | c.id;
    utcb()->mr[1] = Fpage::mem(c.pa, c.order, Mem_rights::RWX);
    Msg_tag t = ipc_call(s0, Msg_tag(Proto::Sigma0, 2));
    ASSERT_FALSE(t.has_error());
    EXPECT_EQ(t.items >= 1, c.mapped) << std::hex << c.pa;
    if (c.mapped && c.id != 0xE0) {
      auto *v = reinterpret_cast<volatile uint32_t *>(Fpage::addr(utcb()->mr[1]));
      *v = 0xA5A5A5A5u ^ c.order;
      EXPECT_EQ(*static_cast<volatile uint32_t *>(phys_ptr(c.pa, 4)), 0xA5A5A5A5u ^ c.order);
      uint64_t pa = 0;
      EXPECT_EQ(virt_to_phys(const_cast<uint32_t *>(v), &pa), 0);
      EXPECT_EQ(pa, c.pa);
    }
  }
  utcb()->rcv.mem_window = 0;
}

// A region with pieces: one region at the same addresses for the pointer,
// the root pager and the memory items one task sends another, while each
// piece's memory can be handed out alone.
TEST(Physical, PiecesOfARegion) {
  const uint64_t base = 0x1100000000ull, piece = base + 0x100000, piece2 = base + 0x180000;
  ASSERT_EQ(phys_add_region({"test_pieces", base, 1ull << 22, Phys_kind::Normal_world}), 0);
  auto *whole = static_cast<volatile uint8_t *>(phys_ptr(base, 1ull << 22));
  ASSERT_TRUE(whole);
  whole[0x100000] = 0x11;  // before the piece: the piece reads as zero
  ASSERT_EQ(phys_add_piece(piece, 0x80000, "piece_a"), 0);
  ASSERT_EQ(phys_add_piece(piece2, 0x80000, "piece_b"), 0);
  EXPECT_EQ(phys_add_piece(piece, 0x80000, "piece_a"), 0) << "the same piece again is kept";
  EXPECT_EQ(phys_add_piece(piece + 0x1000, 0x1000, "inside"), Err::Exist);
  EXPECT_EQ(phys_add_piece(base + (1ull << 22) - 0x1000, 0x2000, "over the end"), Err::Inval);
  EXPECT_EQ(phys_add_piece(base + 0x10, 0x1000, "unaligned"), Err::Inval);
  EXPECT_EQ(whole[0x100000], 0) << "the pointer given before sees the piece";
  ASSERT_EQ(phys_find(base, 1ull << 22)->name, "test_pieces");

  // (1) The piece's descriptor holds the piece only.
  EXPECT_LT(phys_piece_descriptor(piece, 0x1000), 0) << "not a whole piece";
  EXPECT_LT(phys_piece_descriptor(base, 0x80000), 0) << "no piece there";
  int fd = phys_piece_descriptor(piece, 0x80000);
  ASSERT_GE(fd, 0);
  struct stat st{};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), 0x80000u);
  auto *mine = static_cast<uint8_t *>(mmap(nullptr, 0x80000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(mine, MAP_FAILED);
  close(fd);
  mine[0x7FFFF] = 0x5A;
  EXPECT_EQ(*static_cast<volatile uint8_t *>(phys_ptr(piece + 0x7FFFF, 1)), 0x5A);
  // Its size is sealed, its seals too; holes can still be punched in it.
  int holder = phys_piece_descriptor(piece2, 0x80000);
  ASSERT_GE(holder, 0);
  for (off_t to : {off_t(0), off_t(0x1000), off_t(0x100000)}) {
    errno = 0;
    EXPECT_NE(ftruncate(holder, to), 0) << "to " << to;
    EXPECT_EQ(errno, EPERM) << "to " << to;
  }
  EXPECT_NE(fcntl(holder, F_ADD_SEALS, F_SEAL_WRITE), 0) << "the seals are sealed";
  *static_cast<volatile uint8_t *>(phys_ptr(piece2 + 0x2000, 1)) = 0x77;
  ASSERT_EQ(fallocate(holder, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 0x80000), 0);
  EXPECT_EQ(*static_cast<volatile uint8_t *>(phys_ptr(piece2 + 0x2000, 1)), 0) << "not wiped";
  ASSERT_EQ(fstat(holder, &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), 0x80000u);
  close(holder);

  // (2) A 2 MiB block over the region and both pieces from the root pager,
  // then sent on as one map item: the bytes on each side of each edge are
  // the same memory everywhere.
  Cap_idx s0 = cap_alloc();
  create_sigma0(s0);
  void *area = nullptr, *win = nullptr;
  ASSERT_EQ(rm_reserve_area(&area, 1ull << 21, Rm_flags::Search, 21), 0);
  ASSERT_EQ(rm_reserve_area(&win, 1ull << 21, Rm_flags::Search, 21), 0);
  utcb()->rcv.mem_window = Fpage::mem(reinterpret_cast<uint64_t>(area), 21, Mem_rights::RW);
  utcb()->mr[0] = ~0xFFull | 0x50;
  utcb()->mr[1] = Fpage::mem(base, 21, Mem_rights::RWX);
  Msg_tag t = ipc_call(s0, Msg_tag(Proto::Sigma0, 2));
  ASSERT_TRUE(!t.has_error() && t.items == 1);
  utcb()->rcv.mem_window = 0;
  auto *mapped = static_cast<volatile uint8_t *>(area);
  mapped[0xFFFFF] = 1;
  mapped[0x100000] = 2;
  mapped[0x180000] = 3;
  EXPECT_EQ(mine[0], 2);
  EXPECT_EQ(mapped[0x17FFFF], 0x5A);

  Cap_idx gate = fresh_gate();
  std::atomic<bool> ok{false};
  std::thread srv([&] {
    gate_bind(gate, thread_self(), 0x10);
    utcb()->rcv.mem_window = Fpage::mem(reinterpret_cast<uint64_t>(win), 21, Mem_rights::RW);
    uint64_t label;
    Msg_tag got = ipc_wait(&label);
    auto *w = static_cast<volatile uint8_t *>(win);
    ok = !got.has_error() && got.items == 1 && w[0xFFFFF] == 1 && w[0x100000] == 2 &&
         w[0x17FFFF] == 0x5A && w[0x180000] == 3;
    w[0x100001] = 7;  // writable through the item
    uint64_t pa = 0;
    ok = ok && virt_to_phys(const_cast<uint8_t *>(w + 0x180000), &pa) == 0 && pa == piece2;
    utcb()->rcv.mem_window = 0;
    ipc_reply(Msg_tag(0));
  });
  put_mem_item(0, 0, Fpage::mem(reinterpret_cast<uint64_t>(area), 21, Mem_rights::RW), true, false);
  ipc_call(gate, Msg_tag(1, 0, 1));
  srv.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(mine[1], 7);
  munmap(mine, 0x80000);
  rm_free_area(area);
  rm_free_area(win);
}

TEST(Rom, NamespaceProtocol) {
  char tmpl[] = "/tmp/kern_rom_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  std::ofstream(dir + "/log.crt") << "certificate bytes";
  mkdir((dir + "/sub").c_str(), 0700);
  Cap_idx rom = cap_alloc();
  create_rom_ns(rom, dir);
  Cap_idx rx = cap_alloc();
  auto query = [&](int64_t label, uint32_t op, const std::string &name) {
    Utcb *u = utcb();
    memset(u->mr, 0, sizeof(u->mr));
    u->mr[0] = op;
    u->mr[1] = name.size();
    memcpy(&u->mr[2], name.data(), name.size());
    u->rcv.caps[0] = rx;
    u->rcv.ncaps = 1;
    Msg_tag t = ipc_call(rom, Msg_tag(label, unsigned(2 + (name.size() + 7) / 8)));
    u->rcv.ncaps = 0;
    return t;
  };
  Msg_tag t = query(Proto::Namespace, 0, "log.crt");
  ASSERT_EQ(t.label, 0);
  ASSERT_EQ(t.items, 1);
  void *p = nullptr;
  ASSERT_EQ(rm_attach(&p, 0, Rm_flags::R | Rm_flags::Search, rx), 0);
  EXPECT_EQ(std::string(static_cast<char *>(p), 17), "certificate bytes");
  rm_detach(p);
  struct Case {
    int64_t label;
    uint32_t op;
    std::string name;
    long result;
  } cases[] = {
      {Proto::Namespace, 0, "missing", Err::Noent},
      {Proto::Namespace, 0, "", Err::Noent},
      {Proto::Namespace, 0, "../etc/passwd", Err::Noent},
      {Proto::Namespace, 0, "/etc/passwd", Err::Noent},
      {Proto::Namespace, 0, "sub", Err::Noent},
      {Proto::Namespace, 1, "log.crt", Err::Nosys},
      {Proto::Dataspace, 0, "log.crt", Err::Badproto},
  };
  for (const Case &c : cases) EXPECT_EQ(query(c.label, c.op, c.name).label, c.result) << c.name;

  // A file is read once: every query of it hands out the same dataspace,
  // sealed, until the file changes; freeing one copy frees nothing.
  auto inode = [](Cap_idx ds) {
    int fd = ds_descriptor(ds);
    struct stat st{};
    fstat(fd, &st);
    close(fd);
    return st.st_ino;
  };
  ASSERT_EQ(query(Proto::Namespace, 0, "log.crt").label, 0);
  Cap_idx first = cap_alloc();
  ASSERT_TRUE(cap_copy(first, rx));
  ASSERT_EQ(query(Proto::Namespace, 0, "log.crt").label, 0);
  EXPECT_EQ(inode(rx), inode(first));
  cap_free(first);
  EXPECT_EQ(ds_size(rx), 4096);
  EXPECT_EQ(ds_copy_in(rx, 0, "x", 1), Err::Access);
  int fd = ds_descriptor(rx);
  EXPECT_EQ(pwrite(fd, "x", 1, 0), -1) << "the kept dataspace is sealed";
  EXPECT_EQ(errno, EPERM);
  close(fd);
  ino_t kept = inode(rx);
  std::ofstream(dir + "/log.crt") << "another certificate, longer";
  ASSERT_EQ(query(Proto::Namespace, 0, "log.crt").label, 0);
  EXPECT_NE(inode(rx), kept);
  ASSERT_EQ(rm_attach(&p, 0, Rm_flags::R | Rm_flags::Search, rx), 0);
  EXPECT_EQ(std::string(static_cast<char *>(p)), "another certificate, longer");
  rm_detach(p);
}

// Priority 0 of the scheduler protocol runs a thread under the host's idle
// policy.
TEST(Scheduler, PriorityZeroIsTheHostsIdlePolicy) {
  std::atomic<int> policy{-1};
  std::thread([&] {
    Utcb *u = utcb();
    u->mr[0] = 1;  // run thread
    u->mr[1] = 0;  // priority
    u->mr[2] = 63;
    u->mr[3] = 0;
    u->mr[4] = 1;
    put_cap_item(5, thread_self());
    EXPECT_EQ(ipc_call(scheduler(), Msg_tag(Proto::Scheduler, 5, 1)).label, 0);
    policy = sched_getscheduler(0);
  }).join();
  EXPECT_EQ(policy.load(), SCHED_IDLE);
}

// The layer grows the descriptor table before the process has a second
// thread (growing it later stalls a process of several threads).
TEST(Boot, DescriptorTableIsGrownAtTheStart) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  std::ifstream in("/proc/self/status");
  std::string line;
  long size = 0;
  while (std::getline(in, line))
    if (line.rfind("FDSize:", 0) == 0) size = strtol(line.c_str() + 7, nullptr, 10);
  EXPECT_GE(size, long(std::min<rlim_t>(rl.rlim_cur, 4096)));
}

// A server takes a call to answer it later from another thread, and serves
// the next call meanwhile.
TEST(Ipc, CallTakenAndAnsweredLaterFromAnotherThread) {
  Cap_idx gate = fresh_gate();
  std::mutex m;
  std::condition_variable cv;
  Pending_reply held;
  std::thread server([&] {
    gate_bind(gate, thread_self(), 0x10);
    uint64_t lbl;
    ipc_wait(&lbl);
    {
      std::lock_guard l(m);
      held = ipc_take_reply();
    }
    cv.notify_all();
    ipc_reply(Msg_tag(-1));  // nothing left to answer
    ipc_wait(&lbl);
    ipc_reply(Msg_tag(2));
  });
  std::atomic<int64_t> first{0};
  std::thread caller([&] {
    Msg_tag t = ipc_call(gate, Msg_tag(0));
    first = t.has_error() ? -99 : t.label * 1000 + int64_t(utcb()->mr[0]);
  });
  {
    std::unique_lock l(m);
    cv.wait(l, [&] { return held.valid(); });
  }
  EXPECT_EQ(ipc_call(gate, Msg_tag(0)).label, 2) << "served while the first call waits";
  EXPECT_EQ(first.load(), 0);
  uint64_t words[1] = {7};
  utcb()->mr[0] = 55;
  ipc_reply_to(held, Msg_tag(1, 1), words);
  EXPECT_FALSE(held.valid());
  EXPECT_EQ(utcb()->mr[0], 55u) << "the answering thread's registers stay";
  caller.join();
  server.join();
  EXPECT_EQ(first.load(), 1007);
  cap_free(gate);
}

// The C library's view of the ROM: "rom/<name>" is <name> in the ROM
// directory, under the namespace's rule for names.
TEST(Rom, StdioReachesTheRomDirectory) {
  char tmpl[] = "/tmp/kern_rom_XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string dir = tmpl;
  std::ofstream(dir + "/log.crt") << "certificate bytes";
  set_rom_dir(dir);
  auto read_all = [](const char *path) -> std::string {
    FILE *f = fopen(path, "r");
    if (!f) return "errno " + std::to_string(errno);
    char buf[64] = {};
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    size_t got = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    return std::to_string(n) + ":" + std::string(buf, got);
  };
  struct Case {
    std::string path;
    std::string result;
  } cases[] = {
      {"rom/log.crt", "17:certificate bytes"},
      {"/rom/log.crt", "17:certificate bytes"},
      {"rom/missing", "errno " + std::to_string(ENOENT)},
      // The file exists, but not inside the ROM directory's names.
      {"rom/../" + dir.substr(dir.rfind('/') + 1) + "/log.crt", "errno " + std::to_string(ENOENT)},
      {"rom/", "errno " + std::to_string(ENOENT)},
  };
  for (const Case &c : cases) EXPECT_EQ(read_all(c.path.c_str()), c.result) << c.path;
  // Other paths are the host's.
  EXPECT_EQ(read_all((dir + "/log.crt").c_str()), "17:certificate bytes");
  FILE *w = fopen64((dir + "/new").c_str(), "w");
  ASSERT_NE(w, nullptr);
  fclose(w);
}

TEST(Factories, KernelFactoryAndMemoryAllocator) {
  Utcb *u = utcb();
  Cap_idx slot = cap_alloc();
  u->rcv.caps[0] = slot;
  u->rcv.ncaps = 1;
  u->mr[0] = uint64_t(Factory_type::Gate);
  Msg_tag t = ipc_call(factory(), Msg_tag(Proto::Factory, 1));
  EXPECT_EQ(t.label, 0);
  EXPECT_EQ(cap_type(slot), Obj_type::Gate);

  // The memory allocator as a factory of region maps, logs and schedulers.
  u->mr[0] = 0;
  u->mr[1] = uint64_t(Proto::Mem_factory);
  EXPECT_EQ(ipc_call(mem_alloc(), Msg_tag(Proto::Meta, 2)).label, 1);
  struct Case {
    int64_t what;
    Obj_type type;
  } cases[] = {{Proto::Rm, Obj_type::Region_map}, {Proto::Log, Obj_type::Log},
               {Proto::Scheduler, Obj_type::Scheduler}};
  for (const Case &c : cases) {
    Cap_idx s = cap_alloc();
    u->rcv.caps[0] = s;
    u->mr[0] = uint64_t(c.what);
    t = ipc_call(mem_alloc(), Msg_tag(Proto::Mem_factory, 1));
    EXPECT_EQ(t.label, 0);
    EXPECT_EQ(cap_type(s), c.type);
  }
  EXPECT_EQ(ipc_call(mem_alloc(), Msg_tag(Proto::Mem_alloc)).label, 0);
  u->rcv.ncaps = 0;
}

TEST(LowArena, RecordsLieBelow4GiB) {
  std::vector<void *> v;
  for (size_t sz : {8, 100, 4000, 70000}) {
    void *p = low_alloc(sz);
    ASSERT_NE(p, nullptr);
    EXPECT_LT(reinterpret_cast<uintptr_t>(p), uintptr_t{1} << 32);
    memset(p, 0xAB, sz);
    v.push_back(p);
  }
  void *first = v[1];
  low_free(first);
  EXPECT_EQ(low_alloc(100), first) << "a freed block is used again";
  for (void *p : v) low_free(p);
}

TEST(Kip, ConfigClockAndAuxVector) {
  uint64_t old = kip_config();
  kip_set_log_threshold(5);
  EXPECT_EQ((kip_config() & Kip_cfg::Log_mask) >> Kip_cfg::Log_shift, 5u);
  kip_set_config(old);
  uint64_t t = kip_clock();
  EXPECT_EQ(*reinterpret_cast<const volatile uint64_t *>(kip() + Kip_off::Clock), t);
  auto *aux = reinterpret_cast<const Kern_aux *>(aux_lookup(Aux_l4re));
  ASSERT_NE(aux, nullptr);
  EXPECT_EQ(cap_type(aux->kip_ds), Obj_type::Dataspace);
  void *p = nullptr;
  ASSERT_EQ(rm_attach(&p, 4096, Rm_flags::R | Rm_flags::Search, aux->kip_ds), 0);
  EXPECT_EQ(*reinterpret_cast<uint64_t *>(static_cast<char *>(p) + Kip_off::Config), kip_config());
  rm_detach(p);
}

}  // namespace
