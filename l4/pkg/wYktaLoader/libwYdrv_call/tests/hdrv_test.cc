// Driver calls by driver id against the scripted "ta_mutex", "ta_manager"
// and driver TA of the TA-to-TA client's tests, in this process: what the
// driver receives, its answers as the caller sees them, and the sessions
// that stay or go.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hdrv.h"
#include "kern/caps.h"
#include "kern/kip.h"
#include "kta_manager_protocol.h"
#include "kta_runtime.h"
#include "ta_client.h"
#include "ta_client_fakes.h"
#include "test_support.h"
#include "wy_log.h"

using namespace Client_test;

// What the TA runtime's main would provide.
extern "C" {
TEE_UUID kta_uuid = {0xC11E0000, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 0x42}};
Tee_secure_info tee_secure_info;
}

namespace {

constexpr uint32_t Driver_id = 0x90999;
constexpr uint32_t Generic = 0xFFFF0000, Target_dead = 0xFFFF3024;
const TEE_UUID Driver = {0xD7000000, 1, 2, {3, 4, 5, 6, 7, 8, 9, 0x99}};

drv_param param_of(const Ta_event &e) {
  drv_param p{};
  EXPECT_EQ(e.ref0.size(), sizeof(p));
  if (e.ref0.size() == sizeof(p)) memcpy(&p, e.ref0.data(), sizeof(p));
  return p;
}

class Hdrv : public ::testing::Test {
 protected:
  void SetUp() override {
    kern::kip_set_log_threshold(WY_LOG_DEBUG);
    p.target.reset();
    p.manager.clear();
    p.manager.add_driver(Driver_id, Driver);
  }
  std::vector<Ta_event> invokes() {
    std::vector<Ta_event> v;
    for (const Ta_event &e : p.target.events())
      if (e.op == KTA_CTRL_INVOKE_COMMAND) v.push_back(e);
    return v;
  }
  Peers &p = peers();
};

// An open: the driver's UUID by its id, a session naming this TA, then
// DRV_CMD_OPEN with the parameter; then an ioctl and the close.
TEST_F(Hdrv, OpenIoctlCloseAsTheDriverSeesThem) {
  int h = hdrv_open(Driver_id, 0xABCD0001ull);
  ASSERT_GE(h, 0x10000) << "a handle";
  auto m = p.manager.events();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].op, KTA_MGR_QUERY_DRIVER_UUID);
  EXPECT_EQ(m[0].driver_id, Driver_id);
  EXPECT_EQ(m[1].op, KTA_MGR_OPEN_BRIDGE);
  EXPECT_EQ(memcmp(&m[1].target, &Driver, sizeof(Driver)), 0);
  auto ev = p.target.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].op, KTA_CTRL_OPEN_SESSION);
  EXPECT_EQ(ev[1].paramTypes, DRV_PARAM_TYPES);
  ASSERT_EQ(ev[1].ref0.size(), sizeof(TEE_UUID));
  EXPECT_EQ(memcmp(ev[1].ref0.data(), &kta_uuid, sizeof(TEE_UUID)), 0) << "the client names itself";
  EXPECT_EQ(ev[2].command, uint32_t(DRV_CMD_OPEN));
  EXPECT_EQ(ev[2].paramTypes, DRV_PARAM_TYPES);
  drv_param open = param_of(ev[2]);
  EXPECT_EQ(open.cmd, uint32_t(DRV_CMD_OPEN));
  EXPECT_EQ(open.arg, 0xABCD0001ull);

  EXPECT_EQ(hdrv_ioctl(h, 9, 0x5500000066ull), 0);
  drv_param io = param_of(invokes().back());
  EXPECT_EQ(invokes().back().command, uint32_t(DRV_CMD_IOCTL));
  EXPECT_EQ(io.arg, 0x5500000066ull);
  EXPECT_EQ(io.word, 9u);
  EXPECT_EQ(invokes().back().context, ev[1].context) << "the session's context";

  // The close's code is the driver's; the session goes anyway.
  p.target.command_answer(KTA_CTRL_INVOKE_COMMAND, DRV_CMD_CLOSE, Generic, 3);
  EXPECT_EQ(hdrv_close(h), 3);
  EXPECT_EQ(p.target.ops().back(), uint32_t(KTA_CTRL_CLOSE_SESSION));
  EXPECT_EQ(p.manager.events().back().op, KTA_MGR_CLOSE_BRIDGE);
  EXPECT_EQ(hdrv_ioctl(h, 9, 0), -1) << "a closed handle";
  EXPECT_EQ(Kta::listed_agents(), 0);
}

TEST_F(Hdrv, TheDriversAnswersAsTheCallerSeesThem) {
  int h = hdrv_open(Driver_id, 0);
  ASSERT_GE(h, 0x10000);
  struct Case {
    const char *what;
    int64_t label;  // the target's reply label (-2: it has crashed)
    uint32_t result, a;
    int expect;
  } cases[] = {{"success", 0, 0, 0, 0},
               {"success, a code left", 0, 0, 4, 0},
               {"code 5", 0, Generic, 5, 5},
               {"a negative code", 0, Generic, uint32_t(-7), -7},
               {"failure with code 0", 0, Generic, 0, -1},
               {"a refusal of the framework", 0, 0xFFFF0006, uint32_t(-1), -1},
               {"a dead driver", -2, 0, 5, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    p.target.command_answer(KTA_CTRL_INVOKE_COMMAND, DRV_CMD_IOCTL, c.result, c.a);
    p.target.script(KTA_CTRL_INVOKE_COMMAND, c.label, 0);
    int r = 0;
    std::string out = kern::test::capture_stdout([&] { r = hdrv_ioctl(h, 1, 0); });
    EXPECT_EQ(r, c.expect);
    uint32_t seen = c.label ? Target_dead : c.result;
    EXPECT_EQ(out.find("failed to invoke driver") != std::string::npos, seen != 0) << out;
    if (seen) {
      char res[32];
      snprintf(res, sizeof(res), "res 0x%x", seen);
      EXPECT_NE(out.find(res), std::string::npos) << out;
    }
  }
  p.target.script(KTA_CTRL_INVOKE_COMMAND, 0, 0);
  hdrv_close(h);
}

TEST_F(Hdrv, FailedOpens) {
  // No running driver of that id, no "ta_manager": nothing is opened.
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(hdrv_open(0x1234, 0), -1); });
  EXPECT_NE(out.find("Failed to get driver UUID: driver_id 0x1234"), std::string::npos) << out;
  EXPECT_EQ(p.manager.events().size(), 1u) << "no bridge";
  // (The name stands on the manager's own slot: a copy brings it back.)
  kern::Cap_idx keep = kern::cap_alloc();
  ASSERT_TRUE(kern::cap_copy(keep, p.manager.gate()));
  kern::cap_make_empty(p.manager.gate());
  out = kern::test::capture_stdout([&] { EXPECT_EQ(hdrv_open(Driver_id, 0), -1); });
  EXPECT_NE(out.find("Failed to get cap 'ta_manager'"), std::string::npos) << out;
  ASSERT_TRUE(kern::cap_copy(p.manager.gate(), keep));

  // The session or the driver's DRV_CMD_OPEN refused: the driver's code,
  // or -1 without one; no session of this TA stays with the driver.
  struct Case {
    const char *what;
    uint32_t op, command, a;
    int expect;
  } cases[] = {{"session refused", KTA_CTRL_OPEN_SESSION, 0, uint32_t(-1), -1},
               {"session refused without a code", KTA_CTRL_OPEN_SESSION, 0, 0, -1},
               {"session refused with a code", KTA_CTRL_OPEN_SESSION, 0, 12, 12},
               {"DRV_CMD_OPEN refused", KTA_CTRL_INVOKE_COMMAND, DRV_CMD_OPEN, 7, 7},
               {"DRV_CMD_OPEN refused without a code", KTA_CTRL_INVOKE_COMMAND, DRV_CMD_OPEN, 0, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    p.target.reset();
    p.manager.clear();
    p.target.command_answer(c.op, c.command, Generic, c.a);
    EXPECT_EQ(hdrv_open(Driver_id, 0), c.expect);
    EXPECT_EQ(Kta::listed_agents(), 0) << "no session, no bridge";
    auto ops = p.target.ops();
    if (c.op == KTA_CTRL_INVOKE_COMMAND) {
      ASSERT_GE(ops.size(), 2u);
      EXPECT_EQ(ops.back(), uint32_t(KTA_CTRL_CLOSE_SESSION)) << "the session opened is closed";
    }
    auto m = p.manager.events();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().op, KTA_MGR_CLOSE_BRIDGE);
  }
}

TEST_F(Hdrv, TheTasLineAndTimer) {
  kern::kip_set_log_threshold(7);
  std::string out = kern::test::capture_stdout([] { hsee_ta_printf_va("a %s line\n", "driver"); });
  EXPECT_EQ(out, "a driver line\n") << "no level threshold";
  EXPECT_EQ(hsee_ta_get_cntfrq(), kern::Counter_freq);
  uint64_t c = hsee_ta_get_cntvct();
  EXPECT_GE(hsee_ta_get_cntvct(), c);
}

}  // namespace
