// The driver against a scripted secure side: start-up order, commands and
// echoes, client requests in the pool, the TEE's own requests, and a
// secure side that does not keep to the rules.
#include "nw/driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

#include "fake_tee.h"
#include "fixtures.h"
#include "kern/kip.h"
#include "kta_msg.h"
#include "nq_cmd.h"
#include "nw/normal_world.h"
#include "vfs_share_memory.h"

namespace {

using nw::Tee_param;
using nw::Tee_request;
namespace T = nw::Tee_param_type;

class DriverTest : public ::testing::Test {
 protected:
  std::unique_ptr<nw::Normal_world> make(uint64_t capacity = 63) {
    nw::Config c = nwtest::config_in(tmp);
    c.device.clear();
    c.layout.nq_capacity = capacity;
    auto w = std::make_unique<nw::Normal_world>(c);
    w->publish_names();
    return w;
  }
  nwtest::Temp_dir tmp;
};

TEST_F(DriverTest, StartUpFollowsTheGateway) {
  auto world = make();
  nw::Driver &d = world->driver();
  EXPECT_EQ(d.state(), nw::Driver::State::Waiting_gateway);
  nwtest::Fake_tee tee(true);  // holds its answers

  // The tag was read before the CMD header was written over it.
  ASSERT_TRUE(tee.wait_commands(1));
  EXPECT_EQ(d.build_tag(), nwtest::Fake_tee::expected_tag());
  for (unsigned r = 0; r < NQ_RING_COUNT; ++r) EXPECT_EQ(tee.header(r)->capacity, 63u) << r;

  // One command at a time: the file buffer, the pool, then the start.
  const nw::Layout &l = world->config().layout;
  struct Want {
    uint64_t command, type, p0, p1;
  } want[] = {
      {NQ_CMD_SETUP_SECURE_SERVICE, NQ_TYPE_VFS, l.vfs_pa, l.vfs_size},
      {NQ_CMD_CLIENTAPI, NQ_CLIENTAPI_REGISTER_SHM, l.pool_pa, l.pool_size},
      {NQ_CMD_BOOT_TEE, 0, 0, 0},
  };
  for (unsigned i = 0; i < 3; ++i) {
    ASSERT_TRUE(tee.wait_commands(i + 1));
    EXPECT_EQ(tee.commands().size(), i + 1);
    nq_entry e = tee.commands()[i];
    EXPECT_EQ(e.command, want[i].command) << i;
    EXPECT_EQ(e.type, want[i].type) << i;
    EXPECT_EQ(e.param0, want[i].p0) << i;
    EXPECT_EQ(e.param1, want[i].p1) << i;
    EXPECT_NE(d.state(), nw::Driver::State::Started);
    // Answer what waits; the next command is held again.
    if (i < 2) tee.release_held();
    else tee.hold(false);
  }
  EXPECT_TRUE(d.wait_state(nw::Driver::State::Started));
}

TEST_F(DriverTest, TheTeesOwnRequestsAreAnsweredOnFast) {
  auto world = make();
  world->agent().set_clocks([] { return uint64_t(12) * 1000000 + 345678; },
                            [] { return uint64_t(1000) * 1000000 + 7; });
  nwtest::Fake_tee tee;
  ASSERT_TRUE(world->driver().wait_state(nw::Driver::State::Started));

  nq_entry a;
  ASSERT_TRUE(tee.tee_request(NQ_TYPE_REETIME, NQ_REETIME_UPTIME, &a));
  EXPECT_EQ(a.command, NQ_CMD_REE_ANSWER);
  EXPECT_EQ(a.cookie, 0xC00C1Eu + NQ_TYPE_REETIME);
  EXPECT_EQ(a.param1, 12u);
  EXPECT_EQ(a.param2, 345678u);
  ASSERT_TRUE(tee.tee_request(NQ_TYPE_REETIME, NQ_REETIME_SYSTEM, &a));
  EXPECT_EQ(a.param1, 1000u);
  EXPECT_EQ(a.param2, 7u);

  // A file request lies in the registered buffer.
  auto *shm = reinterpret_cast<vfs_share_memory *>(tee.vfs());
  ASSERT_NE(shm, nullptr);
  const char path[] = "/data/vendor/pqs/from_tee";
  shm->command = VFS_CMD_OPEN;
  shm->arg0 = 0x42;
  shm->arg1 = 0660;
  memcpy(shm->data, path, sizeof(path));
  shm->length = VFS_SHM_DATA_OFFSET + sizeof(path);
  ASSERT_TRUE(tee.tee_request(NQ_TYPE_VFS, 0, &a));
  EXPECT_EQ(a.type, NQ_TYPE_VFS);
  EXPECT_GE(int32_t(shm->command), 1);
  EXPECT_TRUE(std::filesystem::exists(tmp / "root/data/vendor/pqs/from_tee"));

  // An answer nobody asked for reaches the TEE as such.
  world->driver().surplus_answer(NQ_TYPE_VFS);
  ASSERT_TRUE(tee.tee_request(NQ_TYPE_REETIME, 1, &a));  // the queue still works
  EXPECT_EQ(world->driver().tee_requests().size(), 4u);
}

// The TEE's thread that notifies a request gets its monitor call answered
// before the normal world works on the request: an answer that takes long
// (files) does not hold that thread, nor the monitor's next call.
TEST_F(DriverTest, ASlowAnswerDoesNotHoldTheNotifyingCall) {
  auto world = make();
  nwtest::Fake_tee tee;
  ASSERT_TRUE(world->driver().wait_state(nw::Driver::State::Started));
  const unsigned before = tee.notified();
  std::atomic<bool> call_back_first{false};
  world->agent().set_clocks(
      [&] {
        // Bounded: a notifying call held by this answer fails the test
        // instead of hanging it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (tee.notified() == before && std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        call_back_first = tee.notified() > before;
        return uint64_t(5) * 1000000;
      },
      [] { return uint64_t(0); });
  nq_entry a;
  ASSERT_TRUE(tee.tee_request(NQ_TYPE_REETIME, NQ_REETIME_UPTIME, &a, 20000));
  EXPECT_TRUE(call_back_first.load());
  EXPECT_EQ(a.param1, 5u);
}

Tee_request invoke_add(uint32_t a) {
  Tee_request r;
  r.cmd = nw::Tee_cmd::Invoke;
  r.func = nwtest::Echo_add;
  r.session = 0x100;
  r.nparams = 1;
  r.params[0].type = T::Value_inout;
  r.params[0].a = a;
  return r;
}

TEST_F(DriverTest, ClientRequestsThroughThePool) {
  auto world = make();
  nwtest::Fake_tee tee;
  nw::Driver &d = world->driver();
  ASSERT_TRUE(d.wait_state(nw::Driver::State::Started));

  // Open: UUID and login in the meta parameters.
  Tee_request open;
  open.cmd = nw::Tee_cmd::Open;
  memcpy(open.uuid, nwtest::Echo_uuid, 16);
  open.login = KTA_MSG_LOGIN_USER;
  d.client_request(open);
  EXPECT_EQ(open.ret, 0u);
  EXPECT_EQ(open.origin, 4u);
  EXPECT_EQ(open.session, 0x100u);
  EXPECT_EQ(tee.last_login(), KTA_MSG_LOGIN_USER);
  open.uuid[0] ^= 1;
  d.client_request(open);
  EXPECT_EQ(open.ret, 0xFFFF0008u);
  EXPECT_EQ(open.session, 0u);

  // Values, and memory references copied through the pool both ways.
  Tee_request add = invoke_add(41);
  d.client_request(add);
  EXPECT_EQ(add.ret, 0u);
  EXPECT_EQ(add.params[0].a, 42u);
  EXPECT_EQ(add.params[0].b, 84u);

  Tee_request up;
  up.func = nwtest::Echo_upper;
  up.nparams = 2;
  up.params[0] = {T::Memref_input, 0, 0, 5, {'h', 'e', 'l', 'l', 'o'}};
  up.params[1] = {T::Memref_output, 0, 0, 3, {}};
  d.client_request(up);
  EXPECT_EQ(up.ret, 0xFFFF0010u);  // short buffer: the size the TA needs comes back
  EXPECT_EQ(up.params[1].size, 5u);
  EXPECT_EQ(up.params[1].data.size(), 3u);
  EXPECT_TRUE(up.params[0].data.empty());  // an input brings nothing back
  up.params[0] = {T::Memref_input, 0, 0, 5, {'h', 'e', 'l', 'l', 'o'}};
  up.params[1] = {T::Memref_output, 0, 0, 8, {}};
  d.client_request(up);
  EXPECT_EQ(up.ret, 0u);
  EXPECT_EQ(std::string(up.params[1].data.begin(), up.params[1].data.end()), "HELLO");

  // A request that comes back untouched keeps the pre-filled failure.
  Tee_request untaken = invoke_add(1);
  untaken.func = nwtest::Echo_untaken;
  d.client_request(untaken);
  EXPECT_EQ(untaken.ret, nw::Tee_result::Communication);
  EXPECT_EQ(untaken.origin, nw::Tee_origin::Comms);

  // Parameter types the TEE does not take never reach it.
  Tee_request bad = invoke_add(1);
  bad.params[0].type = 5;
  size_t before = tee.commands().size();
  d.client_request(bad);
  EXPECT_EQ(bad.ret, nw::Tee_result::Bad_parameters);
  EXPECT_EQ(tee.commands().size(), before);
}

TEST_F(DriverTest, OutstandingCommandsStayBelowTheRingsCapacity) {
  auto world = make(8);  // at most 8 - 3 commands outstanding
  nwtest::Fake_tee tee;
  nw::Driver &d = world->driver();
  ASSERT_TRUE(d.wait_state(nw::Driver::State::Started));
  EXPECT_EQ(d.max_in_flight(), 5u);
  size_t boot_commands = tee.commands().size();

  tee.hold(true);
  constexpr unsigned N = 12;
  std::vector<Tee_request> reqs;
  for (unsigned i = 0; i < N; ++i) reqs.push_back(invoke_add(i));
  std::vector<std::thread> ts;
  for (unsigned i = 0; i < N; ++i) ts.emplace_back([&, i] { d.client_request(reqs[i]); });
  ASSERT_TRUE(tee.wait_commands(boot_commands + 5));
  EXPECT_EQ(tee.outstanding(), 5u);  // the others wait in the driver
  // Answers in any order release the others.
  while (tee.commands().size() < boot_commands + N) {
    tee.release_held();
    std::this_thread::yield();
  }
  tee.hold(false);
  for (auto &t : ts) t.join();
  EXPECT_LE(tee.max_outstanding(), 5u);
  for (unsigned i = 0; i < N; ++i) EXPECT_EQ(reqs[i].params[0].a, i + 1) << i;
}

TEST_F(DriverTest, ABrokenRespHeaderIsNotFollowed) {
  auto world = make();
  nwtest::Fake_tee tee;
  ASSERT_TRUE(world->driver().wait_state(nw::Driver::State::Started));
  // A write_index beyond the ring: the driver reads nothing.
  uint64_t good = tee.header(NQ_RING_RESP)->write_index;
  tee.header(NQ_RING_RESP)->write_index = 999;
  tee.smc(T_NOTIFY_REE);
  tee.header(NQ_RING_RESP)->write_index = good;
  nq_entry a;
  ASSERT_TRUE(tee.tee_request(NQ_TYPE_REETIME, 1, &a));
  Tee_request add = invoke_add(1);
  world->driver().client_request(add);
  EXPECT_EQ(add.params[0].a, 2u);
}

TEST_F(DriverTest, ABootFailureEndsEveryWait) {
  auto world = make();
  nwtest::Fake_tee tee(true);
  ASSERT_TRUE(tee.wait_commands(1));
  Tee_request add = invoke_add(1);
  std::thread client([&] { world->driver().client_request(add); });
  tee.smc(T_BOOT_FAILED);
  client.join();
  EXPECT_EQ(add.ret, nw::Tee_result::Communication);
  EXPECT_EQ(world->driver().state(), nw::Driver::State::Failed);
}

// stop() returns only once a request's `done` that one of the driver's own
// threads is running has returned: the client device, whose callbacks these
// are, goes right after stop(). One row per thread that completes a request
// nobody waits for.
struct Completion_row {
  const char *what;
  bool echo;  // the TEE's echo, drained on the monitor's thread; else the
              // watch thread, which takes the silent TEE as gone
};

void PrintTo(const Completion_row &r, std::ostream *os) { *os << r.what; }

class DriverStop : public DriverTest, public ::testing::WithParamInterface<Completion_row> {};

TEST_P(DriverStop, WaitsForACompletionInProgress) {
  // Declared before the world: the completion may use it until the
  // driver's threads are joined.
  struct {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, stopping = false, finished = false;
    std::atomic<bool> stopped{false};
  } s;
  kern::set_time_scale(0.1);  // the watch thread's bound: 500 ms
  auto world = make();
  nwtest::Fake_tee tee;
  nw::Driver &d = world->driver();
  ASSERT_TRUE(d.wait_state(nw::Driver::State::Started));
  const size_t boot_commands = tee.commands().size();

  tee.hold(true);
  d.client_request_async(invoke_add(1), [&s](Tee_request &) {
    std::unique_lock l(s.m);
    s.entered = true;
    s.cv.notify_all();
    s.cv.wait(l, [&] { return s.stopping; });
    l.unlock();
    // stop() has been called: one that does not wait for this completion
    // returns meanwhile.
    for (int i = 0; i < 100000 && !s.stopped; ++i) std::this_thread::yield();
    l.lock();
    s.finished = true;
  });
  ASSERT_TRUE(tee.wait_commands(boot_commands + 1));
  std::thread echo;
  if (GetParam().echo) echo = std::thread([&] { tee.hold(false); });
  {
    std::unique_lock l(s.m);
    s.cv.wait(l, [&] { return s.entered; });
    s.stopping = true;
    s.cv.notify_all();
  }
  d.stop();
  s.stopped = true;
  {
    std::lock_guard l(s.m);
    EXPECT_TRUE(s.finished) << "stop() returned while the completion ran";
  }
  if (echo.joinable()) echo.join();
}

const Completion_row Completion_rows[] = {
    {"echo_on_the_monitors_thread", true},
    {"time_out_on_the_watch_thread", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, DriverStop, ::testing::ValuesIn(Completion_rows),
                         [](const ::testing::TestParamInfo<Completion_row> &i) {
                           return i.param.what;
                         });

}  // namespace
