// Hostile normal-world clients against the running TEE: frames no library
// would send, floods of connections, of frames and of opens, other
// clients' sessions, and TAs that stop or die. None of it may crash,
// starve or corrupt the normal world, the TEE or another client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "kern/mem.h"
#include "kta_msg.h"
#include "running_tee.h"
#include "tee_system.h"

namespace {

using nw::Tee_cmd;
using nw::Tee_param;
using nw::Tee_request;
namespace T = nw::Tee_param_type;
namespace R = nw::Tee_result;
using nwtest::Raw_client;
using nwtest::Running_tee;

const TEEC_UUID Test_kta = {0x01020304, 0x0506, 0x0708,
                            {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
const TEEC_UUID Test_kta_client = {0x01020304, 0x0506, 0x0708,
                                   {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x81}};
constexpr uint8_t Test_kta_octets[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x80};
enum : uint32_t { Add = 1, Stats = 10, Increment = 1 };
// What the pool's head holds: the bound of every request's bytes that do
// not lie in a slice.
const uint64_t Head_size = nw::Layout{}.head_size();

// A client of the TEE client API: one context, one session.
struct Client {
  explicit Client(const std::string &device) {
    ok = TEEC_InitializeContext(device.c_str(), &ctx) == TEEC_SUCCESS;
  }
  ~Client() {
    if (open) TEEC_CloseSession(&s);
    if (ok) TEEC_FinalizeContext(&ctx);
  }
  TEEC_Result open_ta(const TEEC_UUID &ta, uint32_t *origin = nullptr) {
    TEEC_Result r = TEEC_OpenSession(&ctx, &s, &ta, TEEC_LOGIN_PUBLIC, nullptr, nullptr, origin);
    open = r == TEEC_SUCCESS;
    return r;
  }
  // test_kta's Add: {a, b} -> a + b.
  TEEC_Result add(uint32_t a, uint32_t b, uint32_t *sum, uint32_t *origin = nullptr) {
    return add_on(s, a, b, sum, origin);
  }
  TEEC_Result add_on(TEEC_Session &on, uint32_t a, uint32_t b, uint32_t *sum,
                     uint32_t *origin = nullptr) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].value = {a, b};
    TEEC_Result r = TEEC_InvokeCommand(&on, Add, &op, origin);
    if (sum) *sum = op.params[1].value.a;
    return r;
  }
  // test_kta's Stats: {created, opened, closed, served}.
  std::vector<uint32_t> stats() {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
    if (TEEC_InvokeCommand(&s, Stats, &op, nullptr) != TEEC_SUCCESS) return {};
    return {op.params[0].value.a, op.params[0].value.b, op.params[1].value.a, op.params[1].value.b};
  }
  TEEC_Context ctx{};
  TEEC_Session s{};
  bool ok = false, open = false;
};

// A normal client does its work: open, invoke, close.
bool serves_a_client(const std::string &device) {
  Client c(device);
  uint32_t sum = 0;
  return c.ok && c.open_ta(Test_kta) == TEEC_SUCCESS && c.add(20, 22, &sum) == TEEC_SUCCESS &&
         sum == 42;
}

Tee_request open_request() {
  Tee_request r;
  r.cmd = Tee_cmd::Open;
  memcpy(r.uuid, Test_kta_octets, 16);
  return r;
}

Tee_param memref(uint32_t type, uint64_t size, size_t data_bytes) {
  Tee_param p;
  p.type = type;
  p.size = size;
  p.data.assign(data_bytes, 0xEE);
  return p;
}

class HostileClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tee.ok()) << "normal_world did not come up";
    ASSERT_TRUE(serves_a_client(tee.device())) << "the TEE did not start";
  }
  Running_tee tee;
};

// Sizes and data lengths that do not describe a block inside the pool are
// refused before any of the pool is reserved; the connection, the device
// and the TEE go on.
TEST_F(HostileClient, ReferencesThatDoNotFitThePoolAreRefused) {
  Raw_client raw(tee.device());
  ASSERT_TRUE(raw.ok());
  Tee_request open = open_request();
  ASSERT_TRUE(raw.call(open));
  ASSERT_EQ(open.ret, R::Success);

  struct Case {
    const char *what;
    std::vector<Tee_param> params;
    uint32_t result;
  } cases[] = {
      {"an output size near 2^64 (the 104-byte frame)",
       {memref(T::Memref_output, ~uint64_t{0} - 7, 0)}, R::Bad_parameters},
      {"an input size near 2^64", {memref(T::Memref_input, ~uint64_t{0} - 7, 0)},
       R::Bad_parameters},
      {"a size that wraps the block, with data", {memref(T::Memref_input, ~uint64_t{0} - 63, 4096)},
       R::Bad_parameters},
      {"an in-out size of 2^63 with 8 bytes", {memref(T::Memref_inout, uint64_t{1} << 63, 8)},
       R::Bad_parameters},
      {"input bytes fewer than the size", {memref(T::Memref_input, 4096, 16)}, R::Bad_parameters},
      {"input bytes more than the size", {memref(T::Memref_input, 16, 4096)}, R::Bad_parameters},
      {"an output reference carrying bytes", {memref(T::Memref_output, 8, 8)}, R::Bad_parameters},
      {"an output larger than the pool's head", {memref(T::Memref_output, Head_size + 1, 0)},
       R::Bad_parameters},
      {"outputs that together exceed the pool's head",
       {memref(T::Memref_output, Head_size / 4 * 3, 0), memref(T::Memref_output, Head_size / 4 * 3, 0)},
       R::Out_of_memory},
  };
  for (Case &k : cases) {
    for (Tee_cmd cmd : {Tee_cmd::Open, Tee_cmd::Invoke}) {
      Tee_request r = cmd == Tee_cmd::Open ? open_request() : Tee_request{};
      r.cmd = cmd;
      r.session = open.session;
      r.func = Add;
      r.nparams = uint32_t(k.params.size());
      for (size_t i = 0; i < k.params.size(); ++i) r.params[i] = k.params[i];
      ASSERT_TRUE(raw.call(r)) << k.what << ": no reply";
      EXPECT_EQ(r.ret, k.result) << k.what;
      EXPECT_EQ(r.origin, TEEC_ORIGIN_COMMS) << k.what;
      for (unsigned i = 0; i < r.nparams; ++i) EXPECT_TRUE(r.params[i].data.empty()) << k.what;
    }
  }
  EXPECT_TRUE(tee.alive());
  EXPECT_TRUE(serves_a_client(tee.device()));
}

// 20 + 22 in `session`, with a reference to [offset, offset + size) of the
// connection's slice as its third parameter.
Tee_request add_with_slice_ref(uint32_t session, uint32_t type, uint64_t offset, uint64_t size) {
  Tee_request r;
  r.cmd = Tee_cmd::Invoke;
  r.session = session;
  r.func = Add;
  r.nparams = 3;
  r.params[0].type = T::Value_input;
  r.params[0].a = 20;
  r.params[0].b = 22;
  r.params[1].type = T::Value_output;
  r.params[2].type = type;
  r.params[2].in_slice = true;
  r.params[2].offset = offset;
  r.params[2].size = size;
  return r;
}

// A client holds the memory of its own slice only, and every reference to
// a slice must lie inside the slice of its connection: a forged offset or
// size, or a client without a slice, is refused before the TEE sees it.
TEST_F(HostileClient, ReferencesOutsideTheClientsSliceAreRefused) {
  Raw_client a(tee.device()), b(tee.device()), c(tee.device());
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  int mem = -1;
  uint64_t size = a.slice(mem);
  ASSERT_GT(size, 0u) << "the first client gets a slice";
  ASSERT_GE(mem, 0);
  struct stat st{};
  ASSERT_EQ(fstat(mem, &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), size) << "the descriptor holds more than the slice";
  close(mem);
  int again = -1;
  EXPECT_EQ(a.slice(again), 0u) << "a second slice for one connection";
  EXPECT_EQ(again, -1);
  int other = -1;
  EXPECT_EQ(c.slice(other), size) << "another client gets a slice of its own";
  struct stat st_c{};
  ASSERT_EQ(fstat(other, &st_c), 0);
  EXPECT_NE(st_c.st_ino, st.st_ino) << "two clients hold the same slice";
  close(other);


  Tee_request open = open_request();
  ASSERT_TRUE(a.call(open));
  ASSERT_EQ(open.ret, R::Success);
  Tee_request open_b = open_request();
  ASSERT_TRUE(b.call(open_b));
  ASSERT_EQ(open_b.ret, R::Success);

  struct Case {
    const char *what;
    Raw_client *who;
    uint32_t session;
    uint32_t type;
    uint64_t offset, size;
    uint32_t result;
  } cases[] = {
      {"inside the slice", &a, open.session, T::Memref_inout, 0, 16, R::Success},
      {"its last bytes, out", &a, open.session, T::Memref_output, size - 16, 16, R::Success},
      {"past the end", &a, open.session, T::Memref_input, size, 0, R::Bad_parameters},
      {"over the end", &a, open.session, T::Memref_inout, size - 8, 16, R::Bad_parameters},
      {"a size that wraps", &a, open.session, T::Memref_input, 8, ~uint64_t{0} - 3, R::Bad_parameters},
      {"an offset that wraps", &a, open.session, T::Memref_input, ~uint64_t{0} - 7, 16,
       R::Bad_parameters},
      {"a client that asked for no slice", &b, open_b.session, T::Memref_input, 0, 16,
       R::Bad_parameters},
  };
  for (const Case &k : cases) {
    Tee_request r = add_with_slice_ref(k.session, k.type, k.offset, k.size);
    ASSERT_TRUE(k.who->call(r)) << k.what << ": no reply";
    EXPECT_EQ(r.ret, k.result) << k.what;
    if (k.result == R::Success) EXPECT_EQ(r.params[1].a, 42u) << k.what;
    else EXPECT_EQ(r.origin, TEEC_ORIGIN_COMMS) << k.what;
  }
  EXPECT_TRUE(tee.alive());
  EXPECT_TRUE(serves_a_client(tee.device()));
}

// The slice's memory keeps its size whatever its holder does: shrunk, the
// TEE's tasks that touch it would die of SIGBUS.
TEST_F(HostileClient, TheSliceCannotBeResized) {
  Raw_client a(tee.device());
  ASSERT_TRUE(a.ok());
  int mem = -1;
  uint64_t size = a.slice(mem);
  ASSERT_GT(size, 0u);
  ASSERT_GE(mem, 0);
  for (off_t to : {off_t(0), off_t(4096), off_t(size + 4096), off_t(size * 2)}) {
    errno = 0;
    EXPECT_NE(ftruncate(mem, to), 0) << "resized to " << to;
    EXPECT_EQ(errno, EPERM) << "resized to " << to;
  }
  EXPECT_NE(fcntl(mem, F_ADD_SEALS, F_SEAL_WRITE), 0) << "the holder sealed the slice's bytes";
  close(mem);

  Tee_request open = open_request();
  ASSERT_TRUE(a.call(open));
  ASSERT_EQ(open.ret, R::Success);
  for (uint64_t off : {uint64_t{0}, size - 16}) {
    Tee_request r = add_with_slice_ref(open.session, T::Memref_inout, off, 16);
    ASSERT_TRUE(a.call(r)) << "at " << off;
    EXPECT_EQ(r.ret, R::Success) << "at " << off;
    EXPECT_EQ(r.params[1].a, 42u) << "at " << off;
  }
  EXPECT_TRUE(tee.alive());
  EXPECT_TRUE(serves_a_client(tee.device()));
}

// A refused request writes nothing: the pool's bytes outside the blocks of
// the requests in progress stay as they were (here: a size that wrapped
// its block once, with 4 KiB of data behind it).
TEST(HostileClientPool, ARefusedRequestLeavesThePoolAsItWas) {
  teetest::Tee_system tee;
  ASSERT_TRUE(tee.started()) << tee.error();
  ASSERT_TRUE(serves_a_client(tee.device()));
  const nw::Layout &l = tee.world().config().layout;
  const auto *pool = static_cast<const uint8_t *>(kern::phys_ptr(l.pool_pa, l.pool_size));
  ASSERT_NE(pool, nullptr);
  std::vector<uint8_t> before(pool, pool + l.pool_size);

  Raw_client raw(tee.device());
  Tee_request r = open_request();
  r.nparams = 1;
  r.params[0] = memref(T::Memref_input, ~uint64_t{0} - 63, 4096);
  ASSERT_TRUE(raw.call(r));
  EXPECT_EQ(r.ret, R::Bad_parameters);
  EXPECT_EQ(r.origin, TEEC_ORIGIN_COMMS);
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) changed += before[i] != pool[i];
  EXPECT_EQ(changed, 0u) << "pool bytes written by a refused request";
  EXPECT_TRUE(serves_a_client(tee.device()));
}

// A header may announce far more than a request can carry: such a frame
// ends its connection at once, and an announced body that is allowed but
// never sent costs only what has arrived.
TEST_F(HostileClient, AnnouncedBodiesCostNothingUntilTheyArrive) {
  size_t before = nwtest::rss_kb(tee.pid());
  std::vector<std::unique_ptr<Raw_client>> held;
  for (int i = 0; i < 40; ++i) {
    nw::dev::Frame_hdr h{nw::dev::Magic, nw::dev::Op_request, 1, 64u << 20};
    auto big = std::make_unique<Raw_client>(tee.device());
    ASSERT_TRUE(big->send_bytes(&h, sizeof(h)));
    EXPECT_TRUE(big->ends()) << "a 64 MiB frame is refused";
    // The largest body the pool's head allows, announced and never sent.
    h.len = nw::dev::max_request_body(Head_size);
    auto slow = std::make_unique<Raw_client>(tee.device());
    ASSERT_TRUE(slow->send_bytes(&h, sizeof(h)));
    char some[100] = {};
    ASSERT_TRUE(slow->send_bytes(some, sizeof(some)));
    held.push_back(std::move(slow));
  }
  // Let every reader reach its wait for more bytes.
  ASSERT_TRUE(serves_a_client(tee.device()));
  size_t after = nwtest::rss_kb(tee.pid());
  EXPECT_LT(after, before + 32 * 1024) << "KiB, from " << before;
  held.clear();
  EXPECT_TRUE(serves_a_client(tee.device()));
}

// Bytes in frames go through the pool's head only: a body one byte larger
// than a request can carry through the head ends the connection, however
// large the whole pool is.
TEST_F(HostileClient, FramesAreBoundByThePoolsHead) {
  const nw::Layout l;
  ASSERT_LT(Head_size, l.pool_size) << "a pool with slices";
  nw::dev::Frame_hdr h{nw::dev::Magic, nw::dev::Op_request, 1, nw::dev::max_request_body(Head_size) + 1};
  Raw_client over(tee.device());
  ASSERT_TRUE(over.send_bytes(&h, sizeof(h)));
  EXPECT_TRUE(over.ends()) << "a body past the head's bound is read";
  EXPECT_TRUE(serves_a_client(tee.device()));
}

// Every connection goes at its client's end or at its first malformed
// frame, with everything it held.
TEST_F(HostileClient, ConnectionsEndWithTheirClients) {
  pid_t nw = tee.pid();
  size_t start = nwtest::fd_count(nw);
  for (int i = 0; i < 10000; ++i) {
    Raw_client c(tee.device());
    ASSERT_TRUE(c.ok()) << i;
  }
  static const char garbage[] = "GET / HTTP/1.0\r\n\r\nnot a frame at all.....";
  for (int i = 0; i < 1000; ++i) {
    Raw_client c(tee.device());
    ASSERT_TRUE(c.send_bytes(garbage, sizeof(garbage)));
    ASSERT_TRUE(c.ends()) << "the device closes a garbage sender (" << i << ")";
  }
  EXPECT_TRUE(nwtest::eventually([&] { return nwtest::fd_count(nw) <= start; }))
      << nwtest::fd_count(nw) << " descriptors, " << start << " at the start";
  EXPECT_TRUE(serves_a_client(tee.device()));
}

// Past the limit a client is refused with a clear result; a freed place
// serves the next one.
TEST_F(HostileClient, ConnectionsBeyondTheLimitAreRefused) {
  std::vector<std::unique_ptr<Raw_client>> held;
  Tee_request probe;
  probe.cmd = Tee_cmd::Close;  // of no session: answered by the device alone
  bool refused = false;
  for (int i = 0; i < 80 && !refused; ++i) {
    auto c = std::make_unique<Raw_client>(tee.device());
    // A refused client may find the connection closed before it sends; the
    // refusal is still there to read.
    bool sent = c->send(probe, 1);
    nw::dev::Frame_hdr h;
    Tee_request r;
    ASSERT_TRUE(c->next(h, r)) << i;
    refused = h.op == nw::dev::Op_refused;
    ASSERT_TRUE(sent || refused) << i;
    held.push_back(std::move(c));
  }
  ASSERT_TRUE(refused);
  EXPECT_GE(held.size(), 60u);
  Client late(tee.device());
  uint32_t origin = 0;
  EXPECT_EQ(late.open_ta(Test_kta, &origin), TEEC_ERROR_BUSY);
  EXPECT_EQ(origin, TEEC_ORIGIN_COMMS);
  held.clear();
  EXPECT_TRUE(nwtest::eventually([&] { return serves_a_client(tee.device()); }));
}

// A session belongs to its connection: another client naming its id (ids
// are low addresses, easily guessed) is refused and changes nothing.
TEST_F(HostileClient, AnotherClientsSessionIsRefused) {
  Client owner(tee.device()), thief(tee.device());
  ASSERT_EQ(owner.open_ta(Test_kta), TEEC_SUCCESS);
  std::vector<uint32_t> before = owner.stats();

  TEEC_Session stolen{&thief.ctx, owner.s.session_id};
  uint32_t origin = 0, sum = 0;
  EXPECT_EQ(thief.add_on(stolen, 1, 2, &sum, &origin), TEEC_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(origin, TEEC_ORIGIN_COMMS);
  TEEC_CloseSession(&stolen);

  // The owner's session is still open, and the TA saw neither request.
  EXPECT_EQ(owner.add(2, 3, &sum), TEEC_SUCCESS);
  EXPECT_EQ(sum, 5u);
  std::vector<uint32_t> after = owner.stats();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[2], before[2]) << "no session closed";
  EXPECT_EQ(after[3], before[3] + 2) << "served: the owner's add and the count before";
}

// The device keeps fewer requests in flight to one TA than the gateway has
// workers: a TA that stops answering holds its own clients only.
TEST_F(HostileClient, AStoppedTaDoesNotStopTheClientsOfAnother) {
  Client stuck(tee.device()), other(tee.device());
  ASSERT_EQ(stuck.open_ta(Test_kta), TEEC_SUCCESS);
  pid_t loader = tee.loader();
  ASSERT_GT(loader, 0);
  std::vector<pid_t> tas = nwtest::ta_processes(loader, 1);
  ASSERT_EQ(tas.size(), 1u) << "test_kta is the loader's one task";
  ASSERT_EQ(kill(tas[0], SIGSTOP), 0);

  std::atomic<int> calling{0};
  std::vector<std::future<TEEC_Result>> waiting;
  for (int i = 0; i < 6; ++i)
    waiting.push_back(std::async(std::launch::async, [&] {
      ++calling;
      uint32_t sum;
      return stuck.add(1, 1, &sum);
    }));
  while (calling.load() < 6) std::this_thread::yield();
  for (int i = 0; i < 10000; ++i) std::this_thread::yield();

  auto served = std::async(std::launch::async, [&] {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].value = {7, 8};
    if (other.open_ta(Test_kta_client) != TEEC_SUCCESS) return false;
    return TEEC_InvokeCommand(&other.s, Increment, &op, nullptr) == TEEC_SUCCESS &&
           op.params[0].value.a == 8;
  });
  bool in_time = served.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ASSERT_EQ(kill(tas[0], SIGCONT), 0);
  EXPECT_TRUE(in_time) << "the other TA's client waited for the stopped one";
  EXPECT_TRUE(served.get());
  for (auto &w : waiting) EXPECT_EQ(w.get(), TEEC_SUCCESS);
}

// A TA instance that died answers new opens with a communication error at
// once while its old sessions remain; after the last of them is closed
// the next open launches a fresh instance.
TEST_F(HostileClient, ADeadInstanceAnswersAtOnceUntilItsLastSessionCloses) {
  Client old(tee.device());
  ASSERT_EQ(old.open_ta(Test_kta), TEEC_SUCCESS);
  pid_t loader = tee.loader();
  std::vector<pid_t> tas = nwtest::ta_processes(loader, 1);
  ASSERT_EQ(tas.size(), 1u);
  ASSERT_EQ(kill(tas[0], SIGKILL), 0);
  ASSERT_TRUE(nwtest::eventually([&] { return nwtest::ta_processes(loader).empty(); }));

  auto refused = std::async(std::launch::async, [&] {
    Client late(tee.device());
    uint32_t origin = 0;
    return std::make_pair(late.open_ta(Test_kta, &origin), origin);
  });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [result, origin] = refused.get();
  EXPECT_EQ(result, TEEC_ERROR_COMMUNICATION);
  EXPECT_EQ(origin, TEEC_ORIGIN_TEE);

  TEEC_CloseSession(&old.s);
  old.open = false;
  Client fresh(tee.device());
  ASSERT_EQ(fresh.open_ta(Test_kta), TEEC_SUCCESS);
  EXPECT_EQ(fresh.stats(), (std::vector<uint32_t>{1, 1, 0, 1})) << "a new instance counts anew";
}

// Opens of UUIDs that name no TA cost the loader nothing that stays:
// afterwards it has the descriptors it had, and TAs still launch.
TEST(HostileClientFlood, OpensOfUnknownUuidsLeaveTheLoaderAsItWas) {
  // The loader's log is silent for this one: 50,000 failed opens.
  Running_tee tee(true, {"WY_LOG_THRESHOLD=7"});
  ASSERT_TRUE(tee.ok());
  ASSERT_TRUE(serves_a_client(tee.device()));
  pid_t loader = tee.loader();
  ASSERT_GT(loader, 0);
  constexpr int Clients = 4;
  std::atomic<int> not_found{0};
  auto flood = [&](int opens) {
    std::vector<std::thread> ts;
    for (int t = 0; t < Clients; ++t)
      ts.emplace_back([&, t] {
        Client c(tee.device());
        for (int i = t; i < opens; i += Clients) {
          TEEC_UUID u = {0xDEAD0000u + uint32_t(i), uint16_t(i >> 16), 0x4000, {0x80}};
          if (c.open_ta(u) == TEEC_ERROR_ITEM_NOT_FOUND) ++not_found;
        }
      });
    for (auto &t : ts) t.join();
  };
  // A short flood first: the connections the layer keeps for as many
  // callers at once as there are clients are made by then.
  flood(400);
  size_t start = nwtest::fd_count(loader);
  not_found = 0;
  constexpr int Opens = 50000;
  flood(Opens);
  EXPECT_EQ(not_found.load(), Opens);
  EXPECT_LE(nwtest::fd_count(loader), start + 8) << "from " << start;
  EXPECT_TRUE(serves_a_client(tee.device()));
}

// Without descriptors the device cannot take a client; it waits and goes
// on taking them once there are some again.
TEST(HostileClientAlone, TheDeviceOutlivesItsDescriptorLimit) {
  Running_tee nw(false);
  ASSERT_TRUE(nw.ok());
  ASSERT_TRUE(nwtest::eventually([&] { return nwtest::fd_count(nw.pid()) > 0; }));
  size_t start = nwtest::fd_count(nw.pid());
  rlimit lim{start + 8, start + 8};
  ASSERT_EQ(prlimit(nw.pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
  // More clients than it has descriptors for: the late ones wait unseen.
  std::vector<std::unique_ptr<Raw_client>> many;
  for (int i = 0; i < 32; ++i) {
    many.push_back(std::make_unique<Raw_client>(nw.device()));
    ASSERT_TRUE(many.back()->ok()) << i;
  }
  ASSERT_TRUE(nwtest::eventually([&] { return nwtest::fd_count(nw.pid()) >= start + 8; }));
  many.clear();
  // The device takes clients again: a garbage sender is seen and closed.
  Raw_client c(nw.device());
  ASSERT_TRUE(c.send_bytes("garbage!garbage!garbage!", 24));
  EXPECT_TRUE(c.ends());
  EXPECT_TRUE(nw.alive());
}

}  // namespace
