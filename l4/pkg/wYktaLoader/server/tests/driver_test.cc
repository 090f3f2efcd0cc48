// Driver TAs through the loader, end to end: the test, as the normal world,
// starts test_driver and has test_kta_client and test_kta_client2 call it
// by its driver id (libwYdrv_call): each client's own buffer reached
// through hsee_map_user, the driver's answers, a failed open, a dead
// driver. The loader runs in this process, the TAs as processes of their
// own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "globals.h"
#include "kta.h"
#include "launch_fixture.h"
#include "tee_result.h"
#include "test_driver_cmds.h"

using namespace kta_test;
namespace D = Test_client_drv;

namespace {

constexpr uint64_t P = Test_pool::Pool_pa;
constexpr uint64_t Vio = KTA_MSG_ATTR_TYPE_VALUE_INOUT, Vin = KTA_MSG_ATTR_TYPE_VALUE_INPUT,
                   Tout = KTA_MSG_ATTR_TYPE_TMEM_OUTPUT;
const TEE_UUID Test_kta_client2 = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x82}};

void setup() {
  Launch_env &env = launch_setup({.vsd = true});
  static bool added = vsd_add_rom(env, "test_kta_client2", Test_kta_client2);
  ASSERT_TRUE(added);
}

// A client TA opened by the normal world; its messages at pool address pa.
struct Client : Nw_session {
  using Nw_session::Nw_session;
  ~Client() { close_session(session, pa, h); }
  // A driver command of the client: p0 {a, b} in and out, p1 {c, d}.
  std::pair<uint32_t, uint32_t> cmd(uint32_t cmd, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    Kta_msg_arg r = invoke_command(session, cmd, {value_param(Vio, a, b), value_param(Vin, c, d)}, pa, h);
    EXPECT_EQ(r.ret, 0u);
    return {uint32_t(param(pa, 0).a), uint32_t(param(pa, 0).b)};
  }
  int open(uint64_t param = 0) { return int(cmd(D::Open, Test_driver_id, uint32_t(param)).first); }
  int ioctl(int handle, uint32_t c, uint32_t arg = 0) { return int(cmd(D::Ioctl, uint32_t(handle), c, arg).first); }
  // What the driver wrote into this client's buffer (the 32 bytes from
  // 0xFF0) and {ioctl result, bytes written outside its 16}.
  std::pair<int, uint32_t> user(int handle, std::vector<uint8_t> *shown) {
    Kta_msg_arg r = invoke_command(session, D::User,
                                   {value_param(Vio, uint32_t(handle), 0), tmem_param(Tout, pa + 0x800, 32)}, pa, h);
    EXPECT_EQ(r.ret, 0u);
    uint8_t *b = Test_pool::get().at(pa + 0x800);
    shown->assign(b, b + 32);
    return {int(param(pa, 0).a), uint32_t(param(pa, 0).b)};
  }
};

// The bridges from `source` to test_driver.
size_t bridges_to_driver(const TEE_UUID &source) {
  size_t n = 0;
  Global::kta_bridge_list.walk([&](KtaMgmt::Kta_bridge *b) {
    n += memcmp(&b->source->key, &source, sizeof(source)) == 0 &&
         memcmp(&b->target->key, &Test_driver_uuid, sizeof(TEE_UUID)) == 0;
    return true;
  });
  return n;
}

// The record test_driver writes at a client's address: {session, offset of
// the mapping in its page, marks}.
void expect_record(const std::vector<uint8_t> &shown, uint32_t *session) {
  ASSERT_EQ(shown.size(), 32u);
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(shown[i], 0) << "before 0xFF8";
  for (unsigned i = 24; i < 32; ++i) EXPECT_EQ(shown[i], 0) << "after its 16 bytes";
  uint32_t offset;
  memcpy(session, shown.data() + 8, 4);
  memcpy(&offset, shown.data() + 12, 4);
  EXPECT_EQ(offset, 0xFF8u) << "the attach address + 0xFF8";
  for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(shown[16 + i], test_driver_mark(*session, i)) << i;
}

TEST(DriverCalls, EachClientsBufferIsItsOwnAcrossAPageBoundary) {
  setup();
  Client c1(Test_kta_client, P + 0x1000, 0), c2(Test_kta_client2, P + 0x2000, 1);
  EXPECT_EQ(c1.open(), -1) << "no running driver of that id";

  // The normal world starts the driver; its keep-alive flag keeps it.
  Kta_msg_arg nw = open_session(Test_driver_uuid, {}, P + 0x3000, 2);
  ASSERT_EQ(nw.ret, 0u);
  ASSERT_EQ(close_session(nw.session, P + 0x3000, 2).ret, 0u);
  ASSERT_TRUE(running_task(Test_driver_uuid));

  int h1 = c1.open(), h2 = c2.open();
  ASSERT_GE(h1, 0x10000);
  ASSERT_GE(h2, 0x10000);
  std::vector<uint8_t> b1, b2;
  uint32_t s1 = 0, s2 = 0;
  EXPECT_EQ(c1.user(h1, &b1), (std::pair<int, uint32_t>{0, 0}));
  expect_record(b1, &s1);
  EXPECT_EQ(c2.user(h2, &b2), (std::pair<int, uint32_t>{0, 0}));
  expect_record(b2, &s2);
  EXPECT_NE(s1, s2) << "two sessions";
  EXPECT_EQ(c1.user(h1, &b1).first, 0) << "again, and c1's buffer is c1's alone";
  expect_record(b1, &s1);

  // After its close the handle names nothing; the other client goes on.
  EXPECT_EQ(int(c1.cmd(D::Close, uint32_t(h1)).first), 0);
  EXPECT_EQ(c1.user(h1, &b1).first, -1);
  EXPECT_EQ(bridges_to_driver(Test_kta_client), 0u);
  EXPECT_EQ(c2.user(h2, &b2).first, 0);
  expect_record(b2, &s2);
  EXPECT_EQ(int(c2.cmd(D::Close, uint32_t(h2)).first), 0);
}

TEST(DriverCalls, TheDriversAnswersAFailedOpenAndADeadDriver) {
  setup();
  Kta_msg_arg nw = open_session(Test_driver_uuid, {}, P + 0x3000, 2);
  ASSERT_EQ(nw.ret, 0u);
  Client c(Test_kta_client, P + 0x1000, 0);
  EXPECT_EQ(int(c.cmd(D::Open, 0x7777, 0).first), -1) << "an unknown driver id";

  // A refused open: the driver's code, and no session of the client stays.
  EXPECT_EQ(c.open(Test_driver_refuse | 9), 9);
  EXPECT_EQ(bridges_to_driver(Test_kta_client), 0u);

  int h = c.open();
  ASSERT_GE(h, 0x10000);
  EXPECT_EQ(bridges_to_driver(Test_kta_client), 1u);
  EXPECT_EQ(c.ioctl(h, Test_ioctl::Code, 5), 5);
  EXPECT_EQ(c.ioctl(h, Test_ioctl::Code, 0), 0);
  EXPECT_EQ(c.ioctl(h, Test_ioctl::Empty), 0);
  EXPECT_EQ(c.ioctl(h, 99), -1) << "a command the driver does not know";
  EXPECT_EQ(c.ioctl(h + 0x40, Test_ioctl::Empty), -1) << "a handle that names no session";

  // A driver that dies: -1 from then on.
  EXPECT_EQ(c.ioctl(h, Test_ioctl::Crash), -1);
  EXPECT_EQ(c.ioctl(h, Test_ioctl::Empty), -1);
  c.cmd(D::Close, uint32_t(h));
  close_session(nw.session, P + 0x3000, 2);
}

}  // namespace
