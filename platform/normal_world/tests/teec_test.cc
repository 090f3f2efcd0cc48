// The TEE client API end to end: an ordinary client program in a process of
// its own, and the device's own rules, against the driver and a scripted
// secure side.
#include "tee_client_api.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "fake_tee.h"
#include "fixtures.h"
#include "kta_msg.h"
#include "nw/normal_world.h"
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
