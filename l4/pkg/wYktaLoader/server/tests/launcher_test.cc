// TAs launched from their images as processes of their own, driven by
// client requests that the test writes into the pool as the normal world
// does. The storage server, eSE server and security manager do not exist:
// their names are absent, and launches go on without them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app_model.h"
#include "drv_protocol.h"
#include "kern/task.h"
#include "kta_runtime.h"
#include "launch_fixture.h"
#include "loader.h"
#include "ta_name_space.h"
#include "tee_result.h"
#include "test_kta_cmds.h"
#include "test_support.h"

using namespace kta_test;

namespace {

constexpr uint64_t P = Test_pool::Pool_pa;
constexpr uint64_t Buf_in = P + 0x8000;
constexpr uint64_t Buf_out = P + 0x9000;

void put_bytes(uint64_t pa, const std::string &s) { memcpy(Test_pool::get().at(pa), s.data(), s.size()); }
std::string bytes(uint64_t pa, size_t n) { return std::string(reinterpret_cast<char *>(Test_pool::get().at(pa)), n); }

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override { launch_setup(); }
};

// One TA's whole life: launch at the first open, values and memory
// references both ways, and the teardown at the last close.
TEST_F(Launcher, SessionsOnALaunchedTaAndItsTeardown) {
  Kta_msg_arg o = open_session(Test_kta, {value_param(KTA_MSG_ATTR_TYPE_VALUE_INPUT, 0, 0),
                                          value_param(KTA_MSG_ATTR_TYPE_VALUE_OUTPUT, 0, 0)});
  ASSERT_EQ(o.ret, 0u);
  EXPECT_EQ(o.ret_origin, Tee_origin::Trusted_app);
  EXPECT_EQ(param(P + 0x1000, 3).a, 1u) << "the TA's first session";
  uint32_t session = o.session;
  KtaLoader::Task_ref task = running_task(Test_kta);
  ASSERT_TRUE(task);
  int pid = kern::task_pid(task->task_cap);
  EXPECT_TRUE(process_exists(pid));
  EXPECT_EQ(task->state(), KtaLoader::App_task::Running);
  EXPECT_EQ(KtaLoader::Ta_name_space::instance().listed(), 0) << "the TA took its image";

  // Values.
  Kta_msg_arg r = invoke_command(session, Test_kta_cmd::Add,
                                 {value_param(KTA_MSG_ATTR_TYPE_VALUE_INPUT, 6, 7),
                                  value_param(KTA_MSG_ATTR_TYPE_VALUE_OUTPUT, 0, 0),
                                  value_param(KTA_MSG_ATTR_TYPE_VALUE_INOUT, 10, 20)});
  ASSERT_EQ(r.ret, 0u);
  EXPECT_EQ(r.ret_origin, Tee_origin::Trusted_app);
  EXPECT_EQ(param(P + 0x1000, 1).a, 13u);
  EXPECT_EQ(param(P + 0x1000, 1).b, 42u);
  EXPECT_EQ(param(P + 0x1000, 2).a, 11u);
  EXPECT_EQ(param(P + 0x1000, 2).b, 21u);

  // Memory references: input to output, and in place.
  put_bytes(Buf_in, "launched");
  r = invoke_command(session, Test_kta_cmd::Reverse,
                     {tmem_param(KTA_MSG_ATTR_TYPE_TMEM_INPUT, Buf_in, 8),
                      tmem_param(KTA_MSG_ATTR_TYPE_TMEM_OUTPUT, Buf_out, 64)});
  ASSERT_EQ(r.ret, 0u);
  EXPECT_EQ(bytes(Buf_out, 8), "dehcnual");
  EXPECT_EQ(param(P + 0x1000, 1).b, 8u);
  put_bytes(Buf_in, "mixed Case");
  r = invoke_command(session, Test_kta_cmd::Upper, {tmem_param(KTA_MSG_ATTR_TYPE_TMEM_INOUT, Buf_in, 10)});
  ASSERT_EQ(r.ret, 0u);
  EXPECT_EQ(bytes(Buf_in, 10), "MIXED CASE");

  // A second session on the same process, closed first.
  Kta_msg_arg o2 = open_session(Test_kta, {}, P + 0x2000, 1);
  ASSERT_EQ(o2.ret, 0u);
  EXPECT_EQ(kern::task_pid(running_task(Test_kta)->task_cap), pid);
  EXPECT_EQ(close_session(o2.session).ret, 0u);
  EXPECT_EQ(task->state(), KtaLoader::App_task::Running);

  // The last close tears the TA down: its buffer is released, then it
  // quits (its own exit value), and the process is gone.
  EXPECT_EQ(close_session(session).ret, 0u);
  EXPECT_EQ(task->state(), KtaLoader::App_task::Exited);
  EXPECT_EQ(task->exit_value(), uint64_t(Kta_exit_quit));
  EXPECT_TRUE(task->terminated());
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(running_task(Test_kta));
}

// A TA that faults answers the pending request as dead; the session stays
// dead until it is closed; the next open starts a fresh process.
TEST_F(Launcher, ACrashedTaAnswersTargetDeadUntilClosed) {
  Kta_msg_arg o = open_session(Test_kta);
  ASSERT_EQ(o.ret, 0u);
  int pid = kern::task_pid(running_task(Test_kta)->task_cap);

  Kta_msg_arg r = invoke_command(o.session, Test_kta_cmd::Crash, {});
  EXPECT_EQ(r.ret, Tee_result::Target_dead);
  EXPECT_EQ(r.ret_origin, Tee_origin::Tee);
  r = invoke_command(o.session, Test_kta_cmd::Add, {value_param(KTA_MSG_ATTR_TYPE_VALUE_INPUT, 1, 1)});
  EXPECT_EQ(r.ret, Tee_result::Target_dead);
  EXPECT_EQ(r.ret_origin, Tee_origin::Tee);

  EXPECT_EQ(close_session(o.session).ret, 0u);
  EXPECT_FALSE(process_exists(pid));

  Kta_msg_arg again = open_session(Test_kta);
  ASSERT_EQ(again.ret, 0u);
  int fresh = kern::task_pid(running_task(Test_kta)->task_cap);
  EXPECT_NE(fresh, pid);
  r = invoke_command(again.session, Test_kta_cmd::Stats,
                     {value_param(KTA_MSG_ATTR_TYPE_VALUE_OUTPUT, 0, 0),
                      value_param(KTA_MSG_ATTR_TYPE_VALUE_OUTPUT, 0, 0)});
  ASSERT_EQ(r.ret, 0u);
  EXPECT_EQ(param(P + 0x1000, 0).b, 1u) << "a fresh instance: one session opened";
  EXPECT_EQ(close_session(again.session).ret, 0u);
  EXPECT_FALSE(process_exists(fresh));
}

// Each image is answered to its own task, and the namespace's release of an
// answered image does not take it from that task: a TA keeps running after
// the images of later launches have been answered and released.
TEST_F(Launcher, EarlierTasksKeepTheirImagesWhileOthersLaunch) {
  Kta_msg_arg a = open_session(Test_kta);
  ASSERT_EQ(a.ret, 0u);
  Kta_msg_arg b = open_session(Test_kta_client, {}, P + 0x2000, 1);
  ASSERT_EQ(b.ret, 0u);
  Kta_msg_arg d = open_session(Test_driver, {}, P + 0x3000, 2);
  ASSERT_EQ(d.ret, 0u);
  EXPECT_EQ(d.ret_origin, 0u) << "a driver TA gets no open message";

  for (int round = 0; round < 2; ++round) {
    Kta_msg_arg r = invoke_command(a.session, Test_kta_cmd::Add,
                                   {value_param(KTA_MSG_ATTR_TYPE_VALUE_INPUT, 2, 3),
                                    value_param(KTA_MSG_ATTR_TYPE_VALUE_OUTPUT, 0, 0),
                                    value_param(KTA_MSG_ATTR_TYPE_VALUE_INOUT, 0, 0)});
    ASSERT_EQ(r.ret, 0u) << "round " << round;
    EXPECT_EQ(param(P + 0x1000, 1).a, 5u);
    r = invoke_command(b.session, Test_ta_cmd_increment, {value_param(KTA_MSG_ATTR_TYPE_VALUE_INOUT, 40, 50)},
                       P + 0x2000);
    ASSERT_EQ(r.ret, 0u);
    EXPECT_EQ(param(P + 0x2000, 0).a, 41u);
    // The driver's first driver command, its drv_param in the pool.
    drv_param get_id{DRV_CMD_GET_DRIVER_ID, 0, 0, 0, 0};
    memcpy(Test_pool::get().at(P + 0x3800), &get_id, sizeof(get_id));
    r = invoke_command(d.session, DRV_CMD_GET_DRIVER_ID,
                       {tmem_param(KTA_MSG_ATTR_TYPE_TMEM_INPUT, P + 0x3800, sizeof(get_id)),
                        value_param(KTA_MSG_ATTR_TYPE_VALUE_OUTPUT, 9, 9)},
                       P + 0x3000, 2);
    ASSERT_EQ(r.ret, 0u);
    EXPECT_EQ(param(P + 0x3000, 1).a, 1u) << "test_driver's driver id";
  }
  for (uint32_t s : {a.session, b.session, d.session}) EXPECT_EQ(close_session(s).ret, 0u);
}

// The loader's one child that waits as a prepared runtime.
std::vector<pid_t> one_waiting_runtime() {
  std::vector<pid_t> w;
  for (int i = 0; i < 10000 && (w = kern::test::children_named(kern::Waiting_comm)).size() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return w;
}

// Each launch hands its task to the runtime that waits for it and leaves
// the next one waiting; what the TA does is the same as after a start from
// nothing.
TEST_F(Launcher, ALaunchTakesTheWaitingRuntimeAndPreparesTheNext) {
  KtaLoader::prepare_runtime();
  std::vector<pid_t> w = one_waiting_runtime();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(KtaLoader::Ta_name_space::instance().listed(), 0) << "the waiting runtime took no image";
  for (int round = 0; round < 2; ++round) {
    Kta_msg_arg o = open_session(Test_kta);
    ASSERT_EQ(o.ret, 0u);
    int pid = kern::task_pid(running_task(Test_kta)->task_cap);
    EXPECT_EQ(pid, w[0]) << "round " << round;
    Kta_msg_arg r = invoke_command(o.session, Test_kta_cmd::Add,
                                   {value_param(KTA_MSG_ATTR_TYPE_VALUE_INPUT, 2, 3),
                                    value_param(KTA_MSG_ATTR_TYPE_VALUE_OUTPUT, 0, 0),
                                    value_param(KTA_MSG_ATTR_TYPE_VALUE_INOUT, 0, 0)});
    ASSERT_EQ(r.ret, 0u);
    EXPECT_EQ(param(P + 0x1000, 1).a, 5u);
    w = one_waiting_runtime();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0], pid);
    EXPECT_EQ(close_session(o.session).ret, 0u);
    EXPECT_FALSE(process_exists(pid));
  }
}

}  // namespace
