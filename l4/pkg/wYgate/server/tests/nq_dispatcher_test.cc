// Nq_dispatcher, Thread_pool and the notification interrupt against a
// scripted normal world (nw_side.h) and monitor (fake_monitor.h).
#include "nq_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

#include "fake_monitor.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "test_support.h"
#include "kern/boot.h"
#include "kern/kip.h"
#include "nq_cmd.h"
#include "nq_irq.h"
#include "nw_side.h"
#include "smc_ids.h"

namespace {

using test::entry;

constexpr uint32_t R = 64 + 64 * 16;

// What the handlers of a test saw. Handlers are plain functions, so this is
// global; each test resets it.
struct Seen {
  std::mutex lock;  // guards everything below
  std::condition_variable cv;
  std::vector<nq_entry> fast, cmd;
  size_t fast_at_first_cmd = ~size_t{0};

  void reset() {
    std::lock_guard l(lock);
    fast.clear();
    cmd.clear();
    fast_at_first_cmd = ~size_t{0};
  }
  template <typename P>
  bool wait(P pred, int ms = 10000) {
    std::unique_lock l(lock);
    return cv.wait_for(l, std::chrono::milliseconds(ms), pred);
  }
} seen;

void on_fast(nq_entry *e) {
  std::lock_guard l(seen.lock);
  seen.fast.push_back(*e);
  seen.cv.notify_all();
}
void on_cmd(nq_entry *e) {
  std::lock_guard l(seen.lock);
  if (seen.cmd.empty()) seen.fast_at_first_cmd = seen.fast.size();
  seen.cmd.push_back(*e);
  seen.cv.notify_all();
}
void on_cmd_change(nq_entry *e) {
  on_cmd(e);
  e->param1 = 0xCAFE;
}
void on_cmd_first(nq_entry *e) {
  on_cmd(e);
  e->param2 = 1;
}
void on_cmd_second(nq_entry *e) {
  on_cmd(e);
  e->param2 = 2;
}

// The normal world's reader of NQ_RING_RESP: every T_NOTIFY_REE takes what
// was posted, on the monitor's thread, while the poster still holds the
// posting lock.
class Queue_fixture : public ::testing::Test {
 protected:
  Queue_fixture() : nw(R, 16) {
    kern::kip_set_log_threshold(2);
    seen.reset();
    mon.on_call([this](const kern::test::Fake_monitor::Call &c) {
      if (c.w[0] != T_NOTIFY_REE) return;
      std::lock_guard l(resp_lock);
      notified_index.push_back(uint64_t(nw.hdr(NQ_RING_RESP)->write_index));
      nq_entry e;
      while (nw.read_resp(&e)) resp.push_back(e);
      resp_cv.notify_all();
    });
  }

  void init(Nq_dispatcher &d, uint32_t workers = 1) {
    d.init(workers, nw.region(NQ_RING_CMD), R, nw.region(NQ_RING_RESP), R,
           nw.region(NQ_RING_FAST), R);
  }
  bool wait_resp(size_t n, int ms = 10000) {
    std::unique_lock l(resp_lock);
    return resp_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return resp.size() >= n; });
  }
  std::vector<nq_entry> responses() {
    std::lock_guard l(resp_lock);
    return resp;
  }

  kern::test::Fake_monitor mon;
  test::Nw_side nw;
  std::mutex resp_lock;  // guards resp, notified_index
  std::condition_variable resp_cv;
  std::vector<nq_entry> resp;
  std::vector<uint64_t> notified_index;
};

bool same(const nq_entry &a, const nq_entry &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

TEST_F(Queue_fixture, CommandsAreAnsweredAsTheirRowsSay) {
  struct Row {
    uint64_t command;
    uint32_t respond;
    void (*fn)(nq_entry *);
  };
  struct Case {
    const char *what;
    std::vector<Row> async_rows, sync_rows;
    nq_entry in;
    bool answered;
    nq_entry out;
  };
  nq_entry changed = entry(66, 0, 1, 0xCAFE, 3);
  nq_entry first = entry(64, 102, 1, 2, 1);
  Case cases[] = {
      {"no row: unchanged", {}, {}, entry(70, 1, 2, 3, 4), true, entry(70, 1, 2, 3, 4)},
      {"68 has only a sync row", {}, {{68, 0, on_fast}}, entry(68, 8), true, entry(68, 8)},
      {"handler's changes are posted", {{66, 1, on_cmd_change}}, {}, entry(66, 0, 1, 2, 3), true,
       changed},
      {"respond 0: run, not answered", {{65, 0, on_cmd}}, {}, entry(65, 8, 9), false, {}},
      {"first row wins", {{64, 1, on_cmd_first}, {64, 1, on_cmd_second}}, {}, entry(64, 102, 1, 2),
       true, first},
  };
  for (const Case &c : cases) {
    seen.reset();
    {
      std::lock_guard l(resp_lock);
      resp.clear();
    }
    Nq_dispatcher d;
    for (const Row &r : c.async_rows) d.add_async_handler(r.command, r.respond, r.fn);
    for (const Row &r : c.sync_rows) d.add_sync_handler(r.command, r.fn);
    test::Nw_side fresh(R, 16);
    nw = fresh;
    init(d);
    nw.post(NQ_RING_CMD, c.in);
    // A sentinel after it: one worker runs jobs in order, so its answer
    // means the case's command is done.
    nw.post(NQ_RING_CMD, entry(70, 0xE0F));
    d.wake();
    ASSERT_TRUE(wait_resp(c.answered ? 2 : 1)) << c.what;
    auto got = responses();
    ASSERT_EQ(got.size(), c.answered ? 2u : 1u) << c.what;
    if (c.answered) {
      EXPECT_TRUE(same(got[0], c.out)) << c.what;
    }
    EXPECT_EQ(got.back().type, 0xE0Fu) << c.what;
    std::lock_guard l(seen.lock);
    EXPECT_TRUE(seen.fast.empty()) << c.what;  // CMD entries never reach sync rows
  }
}

TEST_F(Queue_fixture, FastIsDrainedBeforeCmdInOneWakeUp) {
  Nq_dispatcher d;
  d.add_async_handler(64, 1, on_cmd);
  d.add_sync_handler(NQ_CMD_REE_ANSWER, on_fast);
  init(d, 4);
  for (uint64_t i = 0; i < 3; ++i) nw.post(NQ_RING_CMD, entry(64, 0, i));
  for (uint64_t i = 0; i < 3; ++i) nw.post(NQ_RING_FAST, entry(NQ_CMD_REE_ANSWER, 7, 0, i));
  nw.post(NQ_RING_FAST, entry(99));  // no sync row: dropped
  d.wake();
  ASSERT_TRUE(wait_resp(3));
  ASSERT_TRUE(seen.wait([] { return seen.cmd.size() == 3; }));
  std::lock_guard l(seen.lock);
  EXPECT_EQ(seen.fast_at_first_cmd, 3u);
  ASSERT_EQ(seen.fast.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(seen.fast[i].param1, i);
  for (const nq_entry &e : responses()) EXPECT_EQ(e.command, 64u);  // nothing from FAST
}

std::binary_semaphore block_fast{0};
std::atomic<int> fast_calls{0};
void on_fast_blocking(nq_entry *e) {
  if (fast_calls++ == 0) block_fast.acquire();
  on_fast(e);
}

TEST_F(Queue_fixture, EntriesAndWakeUpsDuringADrainAreTakenOnce) {
  Nq_dispatcher d;
  d.add_async_handler(64, 1, on_cmd);
  d.add_sync_handler(NQ_CMD_REE_ANSWER, on_fast_blocking);
  init(d);
  nw.post(NQ_RING_FAST, entry(NQ_CMD_REE_ANSWER, 7, 0, 0));
  d.wake();
  while (fast_calls.load() == 0) std::this_thread::yield();

  // The dispatch thread is inside the first FAST entry: more entries and
  // two more notifications arrive.
  nw.post(NQ_RING_FAST, entry(NQ_CMD_REE_ANSWER, 7, 0, 1));
  nw.post(NQ_RING_CMD, entry(64, 0, 10));
  d.wake();
  nw.post(NQ_RING_FAST, entry(NQ_CMD_REE_ANSWER, 7, 0, 2));
  nw.post(NQ_RING_CMD, entry(64, 0, 11));
  d.wake();
  block_fast.release();

  ASSERT_TRUE(wait_resp(2));
  // The extra passes find nothing: a sentinel's answer comes next.
  nw.post(NQ_RING_CMD, entry(70));
  d.wake();
  ASSERT_TRUE(wait_resp(3));
  auto got = responses();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].param0, 10u);
  EXPECT_EQ(got[1].param0, 11u);
  EXPECT_EQ(got[2].command, 70u);
  std::lock_guard l(seen.lock);
  ASSERT_EQ(seen.fast.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(seen.fast[i].param1, i);
  EXPECT_EQ(seen.cmd.size(), 2u);
}

TEST_F(Queue_fixture, NotificationsWhileDrainingAreNotLost) {
  // A writer that notifies after every entry, against a dispatcher that is
  // draining all the while: every entry is handled once, in order.
  constexpr uint64_t N = 3000;
  Nq_dispatcher d;
  d.add_sync_handler(NQ_CMD_REE_ANSWER, on_fast);
  d.add_async_handler(64, 0, on_cmd);
  init(d);
  for (uint64_t i = 0; i < N; ++i) {
    // Keep at most capacity - 1 entries outstanding per ring.
    ASSERT_TRUE(seen.wait([&] { return i - seen.fast.size() < 15 && i - seen.cmd.size() < 15; }));
    nw.post(NQ_RING_FAST, entry(NQ_CMD_REE_ANSWER, 7, 0, i));
    nw.post(NQ_RING_CMD, entry(64, 0, i));
    d.wake();
  }
  ASSERT_TRUE(seen.wait([&] { return seen.fast.size() == N && seen.cmd.size() == N; }));
  std::lock_guard l(seen.lock);
  for (uint64_t i = 0; i < N; ++i) {
    ASSERT_EQ(seen.fast[i].param1, i);
    ASSERT_EQ(seen.cmd[i].param0, i);
  }
}

TEST_F(Queue_fixture, NotificationBeforeInitIsOnlyLogged) {
  Nq_dispatcher d;
  d.add_async_handler(64, 1, on_cmd);
  nw.post(NQ_RING_CMD, entry(64, 0, 5));  // waits in slot 0
  const char *line = "ERROR: (dispatch) running environment is not ready\n";
  std::string out = kern::test::capture_stdout([&] { d.wake(); }, line);
  EXPECT_EQ(kern::test::count_of(out, line), 1u) << out;
  // Nor does a post go anywhere before init.
  out = kern::test::capture_stdout([&] { d.post_response(entry(70)); });
  EXPECT_EQ(kern::test::count_of(out, line), 1u) << out;
  EXPECT_EQ(mon.count(T_NOTIFY_REE), 0u);

  init(d);
  d.wake();
  ASSERT_TRUE(wait_resp(1));
  EXPECT_EQ(responses()[0].param0, 5u);
}

TEST_F(Queue_fixture, PostsAreNotifiedInOrderWithCompleteSlots) {
  constexpr unsigned Threads = 4, Per = 50;
  Nq_dispatcher d;
  init(d);
  std::vector<std::thread> posters;
  for (unsigned t = 0; t < Threads; ++t)
    posters.emplace_back([&, t] {
      for (uint64_t i = 0; i < Per; ++i) {
        uint64_t v = t * 1000 + i;
        d.post_response(entry(68, 7, v, ~v));
      }
    });
  for (auto &p : posters) p.join();
  ASSERT_TRUE(wait_resp(Threads * Per));
  std::lock_guard l(resp_lock);
  // Each T_NOTIFY_REE saw exactly its own post published, one after the
  // other: the poster still held the posting lock.
  ASSERT_EQ(notified_index.size(), size_t(Threads * Per));
  for (size_t k = 0; k < notified_index.size(); ++k)
    ASSERT_EQ(notified_index[k], (k + 1) % 16) << k;
  for (const nq_entry &e : resp) EXPECT_EQ(e.param1, ~e.param0);
}

TEST_F(Queue_fixture, InvalidRespHeaderDropsThePostWithoutNotifying) {
  nw.hdr(NQ_RING_RESP)->capacity = 0;
  Nq_dispatcher d;
  init(d);
  std::string out = kern::test::capture_stdout([&] {
    d.post_response(entry(68, 8));
    d.post_response(entry(68, 7));
  });
  EXPECT_EQ(kern::test::count_of(out, "ring resp"), 1u) << out;
  EXPECT_EQ(mon.count(T_NOTIFY_REE), 0u);
  EXPECT_TRUE(nw.guards_intact());
}

// ---------------------------------------------------------------------------
// Thread_pool
// ---------------------------------------------------------------------------

struct Pool_log {
  std::mutex lock;  // guards order
  std::condition_variable cv;
  std::vector<int> order;
};

TEST(ThreadPool, OneWorkerRunsTasksInOrderSeveralRunAtOnce) {
  Pool_log log;
  struct Arg {
    Pool_log *log;
    int n;
  };
  auto record = [](void *p) {
    auto *a = static_cast<Arg *>(p);
    std::lock_guard l(a->log->lock);
    a->log->order.push_back(a->n);
    a->log->cv.notify_all();
    delete a;
  };
  {
    Thread_pool pool;
    ASSERT_EQ(pool.start(1), 0);
    for (int i = 0; i < 10; ++i) pool.enqueue(new pool_task{record, new Arg{&log, i}});
    std::unique_lock l(log.lock);
    ASSERT_TRUE(log.cv.wait_for(l, std::chrono::seconds(10), [&] { return log.order.size() == 10; }));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(log.order[size_t(i)], i);
  }

  // Three tasks that wait for each other finish only on three workers. Each
  // waits a bounded time, so that a pool that runs them one after another
  // fails the test instead of hanging it.
  static std::atomic<int> arrived{0};
  static std::atomic<int> met{0};
  arrived = 0;
  met = 0;
  auto meet = [](void *) {
    arrived++;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    if (arrived.load() >= 3) met++;
  };
  Thread_pool pool;
  ASSERT_EQ(pool.start(3), 0);
  for (int i = 0; i < 3; ++i) pool.enqueue(new pool_task{meet, nullptr});
  // stop() drops tasks no worker has taken yet: wait (bounded) until every
  // task has begun.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (arrived.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  pool.stop();  // joins the workers once each task has returned
  EXPECT_EQ(met.load(), 3) << "the three tasks ran at the same time";
}

// ---------------------------------------------------------------------------
// Notification interrupt
// ---------------------------------------------------------------------------

std::atomic<int> irq_hits{0};
void count_irq(void *arg) { irq_hits += *static_cast<int *>(arg); }

TEST(NotifyIrq, RegisterIrqBindsTheNumberAtIcu) {
  kern::kip_set_log_threshold(2);
  kern::Irq_request *r = nullptr;
  std::string out = kern::test::capture_stdout([&] { r = register_irq(77, count_irq, nullptr, 0); });
  EXPECT_EQ(r, nullptr);
  EXPECT_NE(out.find("could not find ICU capability.\n"), std::string::npos) << out;

  kern::Cap_idx icu = kern::cap_alloc();
  ASSERT_EQ(kern::create_icu(icu), 0);
  kern::test::set_name("icu", icu);
  static int weight = 1;
  r = register_irq(77, count_irq, &weight, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(kern::icu_raise(78), -2);  // nothing bound there
  ASSERT_EQ(kern::icu_raise(77), 0);
  while (irq_hits.load() == 0) std::this_thread::yield();
  EXPECT_EQ(irq_hits.load(), 1);
  kern::irq_release(r);
}

TEST_F(Queue_fixture, NotificationInterruptWakesTheProgramsDispatcher) {
  kern::Cap_idx icu = kern::cap_alloc();
  ASSERT_EQ(kern::create_icu(icu), 0);
  kern::test::set_name("icu", icu);
  Nq_dispatcher &d = Nq_dispatcher::instance();
  EXPECT_EQ(&d, &Nq_dispatcher::instance());
  EXPECT_TRUE(d.running());
  ASSERT_NE(register_irq(91, nq_irq_handler, nullptr, 0), nullptr);
  init(d);
  nw.post(NQ_RING_CMD, entry(70, 1, 2));
  ASSERT_EQ(kern::icu_raise(91), 0);
  ASSERT_TRUE(wait_resp(1));
  EXPECT_EQ(responses()[0].command, 70u);
}

}  // namespace
