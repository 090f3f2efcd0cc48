// The TEE client API end to end: an ordinary client program in a process of
// its own, and the device's own rules, against the driver and a scripted
// secure side.
#include "tee_client_api.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstring>

#include "fake_tee.h"
#include "fixtures.h"
#include "kta_msg.h"
#include "nw/normal_world.h"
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
