// A TA built outside the tree against the installed TA kit: the loader
// launches it as it launches every TA that is not one of its own test TAs,
// from the image the security manager hands out (here the tests' scripted
// "VSD"), and the normal world opens, invokes and closes a session.
//
// tools/kit-test.sh builds examples/ta and runs this program with
// WY_KIT_TA=<the image> and WY_KIT_TA_UUID=<its UUID, 32 hex digits>.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "launch_fixture.h"

using namespace kta_test;

namespace {

constexpr uint64_t P = Test_pool::Pool_pa;
constexpr uint64_t Greeting_at = P + 0x8000;
const std::string Greeting = "hello from a TA built outside the tree";

bool parse_uuid(const std::string &hex, TEE_UUID *u) {
  uint8_t o[16];
  if (hex.size() != 32) return false;
  for (unsigned i = 0; i < 16; ++i) o[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  u->timeLow = uint32_t(o[0]) << 24 | uint32_t(o[1]) << 16 | uint32_t(o[2]) << 8 | o[3];
  u->timeMid = uint16_t(o[4] << 8 | o[5]);
  u->timeHiAndVersion = uint16_t(o[6] << 8 | o[7]);
  memcpy(u->clockSeqAndNode, o + 8, 8);
  return true;
}

TEST(KitTa, LaunchedFromTheSecurityManagerAndServed) {
  const char *path = getenv("WY_KIT_TA"), *hex = getenv("WY_KIT_TA_UUID");
  if (!path || !hex) GTEST_SKIP() << "WY_KIT_TA and WY_KIT_TA_UUID name no image";
  TEE_UUID uuid;
  ASSERT_TRUE(parse_uuid(hex, &uuid)) << hex;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(image.empty()) << path;

  Launch_env &env = launch_setup({.vsd = true});
  env.vsd->add(hex, image);
  Kta_msg_arg o = open_session(uuid);
  ASSERT_EQ(o.ret, 0u) << "origin " << o.ret_origin;
  EXPECT_EQ(env.vsd->asked(), std::vector<std::string>{hex});

  Kta_msg_arg r = invoke_command(
      o.session, 1,
      {value_param(KTA_MSG_ATTR_TYPE_VALUE_INOUT, 20, 22),
       tmem_param(KTA_MSG_ATTR_TYPE_TMEM_OUTPUT, Greeting_at, 64)});
  EXPECT_EQ(r.ret, 0u) << "origin " << r.ret_origin;
  Kta_msg_param v = param(P + 0x1000, 0), m = param(P + 0x1000, 1);
  EXPECT_EQ(uint32_t(v.a), 42u);
  EXPECT_EQ(uint32_t(v.b), 440u);
  ASSERT_EQ(uint32_t(m.b), Greeting.size() + 1);
  EXPECT_STREQ(reinterpret_cast<const char *>(Test_pool::get().at(Greeting_at)), Greeting.c_str());
  EXPECT_EQ(close_session(o.session).ret, 0u);
}

}  // namespace
