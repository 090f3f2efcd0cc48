// The TEE client API end to end: an ordinary client program in a process of
// its own, and the device's own rules, against the driver and a scripted
// secure side.
#include "tee_client_api.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "fake_tee.h"
#include "fixtures.h"
#include "kta_msg.h"
#include "nw/normal_world.h"
#include "running_tee.h"
#include "tee_dev_path.h"
#include "tee_device.h"

extern char **environ;

namespace {

const TEEC_UUID echo = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};

class TeecTest : public ::testing::Test {
 protected:
  TeecTest() : world(nwtest::config_in(tmp)) {
    world.publish_names();
    tee = std::make_unique<nwtest::Fake_tee>();
    world.driver().wait_state(nw::Driver::State::Started);
  }
  nwtest::Temp_dir tmp;
  nw::Normal_world world;
  std::unique_ptr<nwtest::Fake_tee> tee;
};

TEST_F(TeecTest, AnOrdinaryClientProgramRunsUnchanged) {
  std::string prog = std::string(getenv("WY_BUILD_DIR") ? getenv("WY_BUILD_DIR") : ".") +
                     "/bin/teec_example";
  std::string env_dev = "WY_TEE_DEVICE=" + world.config().device;
  std::vector<char *> envp;
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "WY_TEE_DEVICE=", 14) != 0) envp.push_back(*e);
  envp.push_back(env_dev.data());
  envp.push_back(nullptr);
  char *argv[] = {prog.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data()), 0) << prog;
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(tee->closed_sessions(), (std::vector<uint32_t>{0x100}));
}

TEST_F(TeecTest, ContextsAndLogins) {
  TEEC_Context ctx;
  EXPECT_EQ(TEEC_InitializeContext((tmp / "no-such-device").c_str(), &ctx),
            TEEC_ERROR_ITEM_NOT_FOUND);
  ASSERT_EQ(TEEC_InitializeContext(world.config().device.c_str(), &ctx), TEEC_SUCCESS);

  TEEC_Session s;
  uint32_t origin = 0;
  // The driver fills the identity: the TEE sees the login the client chose.
  EXPECT_EQ(TEEC_OpenSession(&ctx, &s, &echo, TEEC_LOGIN_USER, nullptr, nullptr, &origin),
            TEEC_SUCCESS);
  EXPECT_EQ(tee->last_login(), KTA_MSG_LOGIN_USER);
  TEEC_CloseSession(&s);

  // A group login for a group the process is in, and for one it is not.
  uint32_t mine = uint32_t(getgid());
  EXPECT_EQ(TEEC_OpenSession(&ctx, &s, &echo, TEEC_LOGIN_GROUP, &mine, nullptr, &origin),
            TEEC_SUCCESS);
  TEEC_CloseSession(&s);
  uint32_t other = 4242420;
  EXPECT_EQ(TEEC_OpenSession(&ctx, &s, &echo, TEEC_LOGIN_GROUP, &other, nullptr, &origin),
            TEEC_ERROR_ACCESS_DENIED);
  EXPECT_EQ(origin, TEEC_ORIGIN_COMMS);
  EXPECT_EQ(tee->last_login(), KTA_MSG_LOGIN_GROUP);  // the refused one never got there

  // Logins the API does not know, and connection data where none belongs.
  EXPECT_EQ(TEEC_OpenSession(&ctx, &s, &echo, 3, nullptr, nullptr, &origin),
            TEEC_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(origin, TEEC_ORIGIN_API);
  EXPECT_EQ(TEEC_OpenSession(&ctx, &s, &echo, TEEC_LOGIN_GROUP, nullptr, nullptr, &origin),
            TEEC_ERROR_BAD_PARAMETERS);
  EXPECT_EQ(TEEC_OpenSession(&ctx, &s, &echo, TEEC_LOGIN_PUBLIC, &mine, nullptr, &origin),
            TEEC_ERROR_BAD_PARAMETERS);
  TEEC_FinalizeContext(&ctx);
}

TEST_F(TeecTest, ConcurrentCallsOfOneContextAndSessionsLeftOpen) {
  {
    TEEC_Context ctx;
    ASSERT_EQ(TEEC_InitializeContext(world.config().device.c_str(), &ctx), TEEC_SUCCESS);
    TEEC_Session s;
    ASSERT_EQ(TEEC_OpenSession(&ctx, &s, &echo, TEEC_LOGIN_PUBLIC, nullptr, nullptr, nullptr),
              TEEC_SUCCESS);
    std::vector<std::thread> ts;
    std::atomic<int> good{0};
    for (unsigned t = 0; t < 8; ++t)
      ts.emplace_back([&, t] {
        for (uint32_t i = 0; i < 20; ++i) {
          TEEC_Operation op{};
          op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
          op.params[0].value.a = t * 1000 + i;
          if (TEEC_InvokeCommand(&s, nwtest::Echo_add, &op, nullptr) == TEEC_SUCCESS &&
              op.params[0].value.a == t * 1000 + i + 1)
            good++;
        }
      });
    for (auto &t : ts) t.join();
    EXPECT_EQ(good.load(), 160);
    // The context ends with its session open.
    TEEC_FinalizeContext(&ctx);
  }
  // The driver closes what the client left open.
  for (int i = 0; i < 100000 && tee->closed_sessions().empty(); ++i) std::this_thread::yield();
  EXPECT_EQ(tee->closed_sessions(), (std::vector<uint32_t>{0x100}));
}

// Environment variables set for one test and put back after it.
class Env_scope {
 public:
  Env_scope(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~Env_scope() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char *name_;
  bool had_;
  std::string old_;
};

TEST(TeeDevicePath, DefaultLocationOfTheDevice) {
  const std::string uid_dir = "/tmp/wytee-" + std::to_string(getuid());
  struct Case {
    const char *device, *runtime;
    std::string path, dir;
  } cases[] = {
      {"/somewhere/tee.sock", "/run/user/7", "/somewhere/tee.sock", ""},
      {"", "/run/user/7", "/run/user/7/wytee0.sock", "/run/user/7"},
      {nullptr, "/run/user/7", "/run/user/7/wytee0.sock", "/run/user/7"},
      {nullptr, nullptr, uid_dir + "/wytee0.sock", uid_dir},
      {nullptr, "relative/dir", uid_dir + "/wytee0.sock", uid_dir},
  };
  for (const Case &c : cases) {
    Env_scope d("WY_TEE_DEVICE", c.device), r("XDG_RUNTIME_DIR", c.runtime);
    nw::dev::Default_device got = nw::dev::default_device();
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.dir, c.dir);
  }
}

TEST(TeeDevicePath, OnlyAPrivateDirectoryOfThisUserCounts) {
  nwtest::Temp_dir tmp;
  std::string why;
  const std::string dir = tmp / "run";
  EXPECT_FALSE(nw::dev::private_dir(dir, &why)) << "missing";
  ASSERT_TRUE(nw::dev::make_private_dir(dir, &why)) << why;
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(nw::dev::make_private_dir(dir, &why)) << "an existing private one is kept";

  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(nw::dev::private_dir(dir, &why));
  EXPECT_NE(why.find("open to other users"), std::string::npos) << why;
  EXPECT_FALSE(nw::dev::make_private_dir(dir, &why)) << "not made private behind the user's back";
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);

  const std::string link = tmp / "link";
  ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
  EXPECT_FALSE(nw::dev::private_dir(link, &why)) << "a link is not the directory";
  const std::string file = tmp / "file";
  nwtest::write_file(file, "x");
  EXPECT_FALSE(nw::dev::private_dir(file, &why));
  EXPECT_NE(why.find("not a directory"), std::string::npos) << why;
}

// A client that names no device finds the normal world in its runtime
// directory; a directory that others may enter is refused.
TEST(TeeDevicePath, ContextWithoutADeviceName) {
  nwtest::Temp_dir tmp;
  const std::string run = tmp / "run";
  std::string why;
  ASSERT_TRUE(nw::dev::make_private_dir(run, &why)) << why;
  Env_scope d("WY_TEE_DEVICE", nullptr), r("XDG_RUNTIME_DIR", run.c_str());
  nw::Config cfg = nwtest::config_in(tmp);
  cfg.device = nw::dev::default_device().path;
  nw::Normal_world world(cfg);
  ASSERT_TRUE(world.ok());

  TEEC_Context ctx;
  ASSERT_EQ(TEEC_InitializeContext(nullptr, &ctx), TEEC_SUCCESS);
  TEEC_FinalizeContext(&ctx);
  ASSERT_EQ(chmod(run.c_str(), 0711), 0);
  EXPECT_EQ(TEEC_InitializeContext(nullptr, &ctx), TEEC_ERROR_ACCESS_DENIED);
  ASSERT_EQ(chmod(run.c_str(), 0700), 0);
  {
    Env_scope other("WY_TEE_DEVICE", (tmp / "elsewhere.sock").c_str());
    EXPECT_EQ(TEEC_InitializeContext(nullptr, &ctx), TEEC_ERROR_ITEM_NOT_FOUND);
  }

  // A second normal world does not take the device of a running one.
  nwtest::Temp_dir tmp2;
  nw::Config cfg2 = nwtest::config_in(tmp2);
  cfg2.device = cfg.device;
  {
    nw::Normal_world second(cfg2);
    EXPECT_FALSE(second.ok());
  }
  ASSERT_EQ(TEEC_InitializeContext(nullptr, &ctx), TEEC_SUCCESS) << "still the first one's";
  TEEC_FinalizeContext(&ctx);
}

// --- slices of the pool ------------------------------------------------------

// Two slices: two contexts get one each, a third copies through the head.
class TeecSlices : public ::testing::Test {
 protected:
  TeecSlices() : world(two_slices(tmp)) {
    world.publish_names();
    tee = std::make_unique<nwtest::Fake_tee>();
    world.driver().wait_state(nw::Driver::State::Started);
  }
  static nw::Config two_slices(const nwtest::Temp_dir &d) {
    nw::Config c = nwtest::config_in(d);
    c.layout.pool_slices = 2;
    c.layout.pool_size = c.layout.pool_head + 2 * TEEC_CONFIG_SHAREDMEM_MAX_SIZE;
    return c;
  }
  const nw::Layout &layout() { return world.config().layout; }
  // Which slice holds `p` in physical memory (by its bytes), or -1.
  int slice_holding(const void *p, size_t n) {
    for (unsigned i = 0; i < layout().pool_slices; ++i) {
      auto *s = static_cast<const uint8_t *>(kern::phys_ptr(layout().slice_pa(i), layout().slice_size()));
      if (memmem(s, layout().slice_size(), p, n)) return int(i);
    }
    return -1;
  }
  void open(TEEC_Context &ctx, TEEC_Session &s) {
    ASSERT_EQ(TEEC_InitializeContext(world.config().device.c_str(), &ctx), TEEC_SUCCESS);
    ASSERT_EQ(TEEC_OpenSession(&ctx, &s, &echo, TEEC_LOGIN_PUBLIC, nullptr, nullptr, nullptr),
              TEEC_SUCCESS);
  }
  // Shared memory of `size` bytes in `ctx`, its first 16 bytes `bytes`.
  static void alloc_with(TEEC_Context &ctx, TEEC_SharedMemory &m, const char *bytes,
                         size_t size = 16) {
    m = TEEC_SharedMemory{};
    m.size = size;
    m.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
    ASSERT_EQ(TEEC_AllocateSharedMemory(&ctx, &m), TEEC_SUCCESS);
    memcpy(m.buffer, bytes, 16);
  }
  static TEEC_Result reverse(TEEC_Session &s, TEEC_SharedMemory *shm, size_t off, size_t n,
                             uint32_t *origin) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_PARTIAL_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].memref = {shm, n, off};
    return TEEC_InvokeCommand(&s, nwtest::Echo_reverse, &op, origin);
  }
  nwtest::Temp_dir tmp;
  nw::Normal_world world;
  std::unique_ptr<nwtest::Fake_tee> tee;
};

// Allocated shared memory is memory of the context's slice, which the TA
// works on in place; temporary and registered references are copied
// through a block of the slice and back.
TEST_F(TeecSlices, SharedMemoryLivesInTheSlice) {
  TEEC_Context ctx;
  TEEC_Session s;
  open(ctx, s);
  TEEC_SharedMemory shm;
  const char pattern[] = "slice:0123456789";
  ASSERT_NO_FATAL_FAILURE(alloc_with(ctx, shm, pattern, 64));
  ASSERT_GE(slice_holding(pattern, 16), 0) << "the buffer is not memory of a slice";
  uint32_t origin = 0;
  ASSERT_EQ(reverse(s, &shm, 0, 16, &origin), TEEC_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char *>(shm.buffer), 16), "9876543210:ecils");
  EXPECT_EQ(reverse(s, &shm, 8, 8, &origin), TEEC_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char *>(shm.buffer), 16), "98765432slice:01");

  // A temporary reference, and a short buffer: the size the TA needs.
  char in[] = "hello", out[16] = {};
  TEEC_Operation op{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE,
                                   TEEC_NONE);
  op.params[0].tmpref = {in, 5};
  op.params[1].tmpref = {out, sizeof(out)};
  ASSERT_EQ(TEEC_InvokeCommand(&s, nwtest::Echo_upper, &op, &origin), TEEC_SUCCESS);
  EXPECT_EQ(std::string(out, op.params[1].tmpref.size), "HELLO");
  op.params[1].tmpref = {out, 2};
  EXPECT_EQ(TEEC_InvokeCommand(&s, nwtest::Echo_upper, &op, &origin), TEEC_ERROR_SHORT_BUFFER);
  EXPECT_EQ(op.params[1].tmpref.size, 5u);

  // Registered memory: copied in and back.
  char reg[] = "abcdef";
  TEEC_SharedMemory r{};
  r.buffer = reg;
  r.size = 6;
  r.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
  ASSERT_EQ(TEEC_RegisterSharedMemory(&ctx, &r), TEEC_SUCCESS);
  EXPECT_EQ(reverse(s, &r, 1, 4, &origin), TEEC_SUCCESS);
  EXPECT_STREQ(reg, "aedcbf");
  TEEC_ReleaseSharedMemory(&r);
  TEEC_ReleaseSharedMemory(&shm);
  TEEC_CloseSession(&s);
  TEEC_FinalizeContext(&ctx);
}

// A context reaches its own slice only: another context's allocated
// memory is refused in its requests before anything reaches the TEE. A
// context that finds no free slice copies through the pool's head; a slice
// handed to the next context is wiped.
TEST_F(TeecSlices, AContextReachesOnlyItsOwnSlice) {
  TEEC_Context a, b, c;
  TEEC_Session sa, sb, sc;
  open(a, sa);
  open(b, sb);
  TEEC_SharedMemory ma, mb;
  ASSERT_NO_FATAL_FAILURE(alloc_with(a, ma, "secret of a.....", 4096));
  ASSERT_NO_FATAL_FAILURE(alloc_with(b, mb, "bytes of b......", 4096));
  int slice_a = slice_holding("secret of a.....", 16), slice_b = slice_holding("bytes of b......", 16);
  ASSERT_GE(slice_a, 0);
  ASSERT_GE(slice_b, 0);
  EXPECT_NE(slice_a, slice_b);

  size_t seen = tee->commands().size();
  uint32_t origin = 0;
  for (auto [off, n] : {std::pair<size_t, size_t>{0, 16}, {0, 4096}, {4095, 1}}) {
    EXPECT_EQ(reverse(sb, &ma, off, n, &origin), TEEC_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(origin, TEEC_ORIGIN_COMMS);
  }
  EXPECT_EQ(tee->commands().size(), seen) << "a request with another context's memory reached the TEE";
  EXPECT_EQ(std::string(static_cast<char *>(ma.buffer), 16), "secret of a.....");
  EXPECT_EQ(reverse(sb, &mb, 0, 16, &origin), TEEC_SUCCESS) << "b's own memory still works";

  // No slice left: c's memory is its own and goes through the head.
  open(c, sc);
  TEEC_SharedMemory mc;
  ASSERT_NO_FATAL_FAILURE(alloc_with(c, mc, "0123456789abcdef"));
  EXPECT_EQ(reverse(sc, &mc, 0, 16, &origin), TEEC_SUCCESS);
  EXPECT_EQ(std::string(static_cast<char *>(mc.buffer), 16), "fedcba9876543210");
  EXPECT_EQ(slice_holding("fedcba9876543210", 16), -1);
  EXPECT_EQ(reverse(sc, &ma, 0, 16, &origin), TEEC_ERROR_BAD_PARAMETERS) << "c has no slice";
  TEEC_ReleaseSharedMemory(&mc);
  TEEC_CloseSession(&sc);
  TEEC_FinalizeContext(&c);

  // a ends (its memory not released, its session left open): its slice
  // goes to the next context that asks, wiped.
  TEEC_FinalizeContext(&a);
  ASSERT_TRUE(nwtest::eventually([&] { return world.device_clients() == 1; }));
  TEEC_Context d;
  TEEC_Session sd;
  open(d, sd);
  TEEC_SharedMemory md;
  ASSERT_NO_FATAL_FAILURE(alloc_with(d, md, "d's own bytes..."));
  EXPECT_EQ(slice_holding("d's own bytes...", 16), slice_a);
  EXPECT_EQ(slice_holding("secret of a.....", 16), -1) << "the slice was not wiped";
  TEEC_ReleaseSharedMemory(&md);
  TEEC_CloseSession(&sd);
  TEEC_FinalizeContext(&d);
  TEEC_ReleaseSharedMemory(&mb);
  TEEC_CloseSession(&sb);
  TEEC_FinalizeContext(&b);
}

// A slice, once handed out, goes only to connections of the same user:
// its last holder may still map it. Another user gets a slice never handed
// out, else none.
TEST_F(TeecSlices, ASliceStaysWithItsFirstUser) {
  std::atomic<uid_t> as{1001};
  world.device()->set_peer_hook([&](uid_t) { return as.load(); });
  TEEC_Context a;
  TEEC_Session sa;
  open(a, sa);
  TEEC_SharedMemory ma;
  alloc_with(a, ma, "bytes of 1001...");
  int first = slice_holding("bytes of 1001...", 16);
  ASSERT_GE(first, 0);
  TEEC_FinalizeContext(&a);  // its memory and session left as they are
  ASSERT_TRUE(nwtest::eventually([&] { return world.device_clients() == 0; }));

  // Another user: the slice never handed out, then none.
  as = 1002;
  TEEC_Context b, b2;
  TEEC_Session sb, sb2;
  open(b, sb);
  open(b2, sb2);
  TEEC_SharedMemory mb, mb2;
  alloc_with(b, mb, "bytes of 1002...");
  alloc_with(b2, mb2, "more of 1002....");
  int second = slice_holding("bytes of 1002...", 16);
  EXPECT_GE(second, 0);
  EXPECT_NE(second, first) << "a slice of user 1001 went to user 1002";
  EXPECT_EQ(slice_holding("more of 1002....", 16), -1) << "a slice of user 1001 went to user 1002";
  uint32_t origin = 0;
  EXPECT_EQ(reverse(sb2, &mb2, 0, 16, &origin), TEEC_SUCCESS) << "without a slice, through the head";
  EXPECT_EQ(std::string(static_cast<char *>(mb2.buffer), 16), "....2001 fo erom");

  // The first user again: its own slice, wiped.
  as = 1001;
  TEEC_Context a2;
  TEEC_Session sa2;
  open(a2, sa2);
  TEEC_SharedMemory ma2;
  alloc_with(a2, ma2, "1001 once more..");
  EXPECT_EQ(slice_holding("1001 once more..", 16), first);
  EXPECT_EQ(slice_holding("bytes of 1001...", 16), -1) << "the slice was not wiped";
  for (TEEC_SharedMemory *m : {&ma2, &mb2, &mb}) TEEC_ReleaseSharedMemory(m);
  for (TEEC_Session *ss : {&sa2, &sb2, &sb}) TEEC_CloseSession(ss);
  for (TEEC_Context *ctx : {&a2, &b2, &b}) TEEC_FinalizeContext(ctx);
}

TEST(TeeDevice, IdentityComesFromTheCredentials) {
  uint8_t id[16];
  ASSERT_TRUE(nw::Tee_device::identity(KTA_MSG_LOGIN_PUBLIC, 0, getpid(), 1000, 100, id));
  for (uint8_t b : id) EXPECT_EQ(b, 0);
  ASSERT_TRUE(nw::Tee_device::identity(KTA_MSG_LOGIN_USER, 0, getpid(), 0x01020304, 100, id));
  EXPECT_EQ(id[0], 1);
  EXPECT_EQ(id[3], 4);
  EXPECT_EQ(id[8], KTA_MSG_LOGIN_USER);
  EXPECT_TRUE(nw::Tee_device::identity(KTA_MSG_LOGIN_GROUP, 100, getpid(), 1000, 100, id));
  EXPECT_FALSE(nw::Tee_device::identity(KTA_MSG_LOGIN_APPLICATION_GROUP, 4242420, getpid(), 1000,
                                        100, id));
}

}  // namespace
