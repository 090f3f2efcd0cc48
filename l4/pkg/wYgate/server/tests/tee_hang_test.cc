// A client of the TEE client API never waits for ever: one row per way the
// TEE can fail it, each call ending with TEEC_ERROR_COMMUNICATION from
// TEEC_ORIGIN_COMMS within the driver's bound (Config::tee_wait_ms of the
// scaled clock), and a session whose TA is gone keeping the TEE's own
// answer. A call that the TEE works on waits while the normal world holds
// its answer (test_kta's commands that ask the normal world's time), so
// each fault strikes while the call is certainly in flight.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kern/kip.h"
#include "nq_cmd.h"
#include "tee_client_api.h"
#include "tee_system.h"
#include "test_kta_cmds.h"

namespace {

using Clock = std::chrono::steady_clock;

const TEEC_UUID Test_kta = {0x01020304, 0x0506, 0x0708,
                            {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
constexpr double Time_scale = 0.1;

// The bound in real time, and what a busy machine may add to it.
std::chrono::milliseconds bound() {
  return std::chrono::milliseconds(kern::real_ms(nw::Config::Default_tee_wait_ms));
}
constexpr std::chrono::milliseconds Slack{5000};

enum class Tee { None, Boot_fails, Running };
enum class Fault { None, Kill_gateway, Kill_loader, Kill_ta, Stop_normal_world };

struct Row {
  const char *what;
  Tee tee;
  bool open;    // the call that waits is an open (else an invoke)
  Fault fault;  // what happens while it waits
  uint32_t result, origin;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.what; }

const Row Rows[] = {
    {"device_without_a_booted_TEE", Tee::None, true, Fault::None, TEEC_ERROR_COMMUNICATION,
     TEEC_ORIGIN_COMMS},
    {"TEE_boot_failed", Tee::Boot_fails, true, Fault::None, TEEC_ERROR_COMMUNICATION,
     TEEC_ORIGIN_COMMS},
    {"gateway_killed_during_an_invoke", Tee::Running, false, Fault::Kill_gateway,
     TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS},
    {"loader_killed_during_an_open", Tee::Running, true, Fault::Kill_loader,
     TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS},
    {"normal_world_stopped_during_an_invoke", Tee::Running, false, Fault::Stop_normal_world,
     TEEC_ERROR_COMMUNICATION, TEEC_ORIGIN_COMMS},
    // The session's TA is gone: the TEE's own answer comes back.
    {"TA_killed_during_an_invoke", Tee::Running, false, Fault::Kill_ta, TEEC_ERROR_COMMUNICATION,
     TEEC_ORIGIN_TEE},
    // Nothing fails: held by the normal world for longer than the bound,
    // the call still ends with the TA's answer.
    {"held_longer_than_the_bound", Tee::Running, false, Fault::None, TEEC_SUCCESS,
     TEEC_ORIGIN_TRUSTED_APP},
};

// The start-up description of the build with the gateway's "ned_goon_signal"
// left out: its start fails and it reports T_BOOT_FAILED.
std::string failing_description(const nwtest::Temp_dir &dir) {
  std::ifstream in(teetest::build_dir() + "/etc/tee.cfg");
  std::stringstream out;
  for (std::string line; std::getline(in, line);)
    if (line.find("cap ned_goon_signal") == std::string::npos) out << line << "\n";
  std::string path = dir / "boot_fails.cfg";
  std::ofstream(path) << out.str();
  return path;
}

class Hang : public ::testing::TestWithParam<Row> {
 protected:
  static void SetUpTestSuite() { kern::set_time_scale(Time_scale); }

  TEEC_Result open(TEEC_Context *ctx, TEEC_Session *s, uint32_t *origin, bool ask_time) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].value.a = ask_time ? Test_kta_ask_time : 0;
    return TEEC_OpenSession(ctx, s, &Test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, origin);
  }
  TEEC_Result ree_time(TEEC_Session *s, uint32_t *origin) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    return TEEC_InvokeCommand(s, Test_kta_cmd::Ree_time, &op, origin);
  }
};

// The rows without a running TEE: the call fails within the bound.
void row_without_tee(const Row &r) {
  nwtest::Temp_dir dir;
  std::unique_ptr<nw::Normal_world> world;
  std::unique_ptr<teetest::Tee_system> tee;
  std::string device;
  if (r.tee == Tee::None) {
    world = std::make_unique<nw::Normal_world>(nwtest::config_in(dir));
    ASSERT_TRUE(world->ok());
    device = world->config().device;
  } else {
    tee = std::make_unique<teetest::Tee_system>(failing_description(dir));
    ASSERT_FALSE(tee->started());
    ASSERT_EQ(tee->world().driver().state(), nw::Driver::State::Failed);
    device = tee->device();
  }
  TEEC_Context ctx;
  ASSERT_EQ(TEEC_InitializeContext(device.c_str(), &ctx), TEEC_SUCCESS);
  TEEC_Session s;
  TEEC_Operation op{};
  uint32_t origin = 0;
  auto t0 = Clock::now();
  EXPECT_EQ(TEEC_OpenSession(&ctx, &s, &Test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin),
            r.result);
  auto took = Clock::now() - t0;
  EXPECT_EQ(origin, r.origin);
  EXPECT_LT(took, bound() + Slack);
  if (r.tee == Tee::None) {
    EXPECT_GE(took, bound()) << "it waited for the TEE to start";
  }
  TEEC_FinalizeContext(&ctx);
}

TEST_P(Hang, CallEndsWithinTheBound) {
  const Row &r = GetParam();
  if (r.tee != Tee::Running) return row_without_tee(r);

  teetest::Tee_system tee;
  ASSERT_TRUE(tee.started()) << tee.error();
  nw::Driver &driver = tee.world().driver();
  TEEC_Context ctx;
  ASSERT_EQ(TEEC_InitializeContext(tee.device().c_str(), &ctx), TEEC_SUCCESS);
  TEEC_Session s, s2;
  uint32_t origin = 0;
  ASSERT_EQ(open(&ctx, &s, &origin, false), TEEC_SUCCESS);

  // (1) The call, held by the normal world: it asks the normal world's
  // time and the answer is held until (3).
  driver.hold_answers(true);
  auto time_requests = [&] {
    size_t n = 0;
    for (const nq_entry &e : driver.tee_requests()) n += e.type == NQ_TYPE_REETIME;
    return n;
  };
  const size_t before = time_requests();
  TEEC_Result result = 0;
  uint32_t call_origin = 0;
  std::thread call([&] {
    result = r.open ? open(&ctx, &s2, &call_origin, true) : ree_time(&s, &call_origin);
  });
  auto end = Clock::now() + std::chrono::seconds(30);
  while (time_requests() == before && Clock::now() < end) std::this_thread::yield();
  ASSERT_GT(time_requests(), before) << "the call did not reach the TA";

  // (2) The fault, while the call waits in the TEE.
  auto t0 = Clock::now();
  switch (r.fault) {
    case Fault::Kill_gateway: ASSERT_EQ(kill(tee.init().pid("wYgate"), SIGKILL), 0); break;
    case Fault::Kill_loader: ASSERT_EQ(kill(tee.init().pid("wYktaLoader"), SIGKILL), 0); break;
    case Fault::Kill_ta: {
      std::vector<pid_t> tas = nwtest::ta_processes(tee.init().pid("wYktaLoader"), 1);
      ASSERT_EQ(tas.size(), 1u);
      ASSERT_EQ(kill(tas[0], SIGKILL), 0);
      break;
    }
    case Fault::Stop_normal_world: tee.world().stop(); break;
    case Fault::None:
      // (3) Held past the bound, then answered.
      kern::sleep_ms(2 * nw::Config::Default_tee_wait_ms);
      driver.hold_answers(false);
      break;
  }
  call.join();
  auto took = Clock::now() - t0;
  EXPECT_EQ(result, r.result);
  EXPECT_EQ(call_origin, r.origin);
  EXPECT_LT(took, (r.fault == Fault::None ? 3 * bound() : bound()) + Slack);
  if (r.fault == Fault::None) {
    EXPECT_GE(took, 2 * bound()) << "held for twice the bound";
    TEEC_CloseSession(&s);
  }
  TEEC_FinalizeContext(&ctx);
}

INSTANTIATE_TEST_SUITE_P(Rows, Hang, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Row> &i) { return i.param.what; });

}  // namespace
