// The echo service's chunk-memory test against the booted TEE: fwkernel
// runs vq_echo and vq_sysmem, the normal world's client answers the proxy's
// requests with libteec on the device of a TEE booted for the test, whose
// loader runs the test TA from its ROM.
#include <gtest/gtest.h>

#include <cstring>

#include "echo_proto.h"
#include "fw_sysmem.h"
#include "fw_system.h"
#include "fw_tee.h"
#include "running_tee.h"

namespace {

using fwk::test::Fw_system;
using fwk::test::Program_line;
using Programs = std::vector<Program_line>;

constexpr uint32_t Long = 1000000;  // system ms: 10 real seconds at the tests' scale
const htee_teec_uuid Ta = {0x08040000, 0, 0, {0, 0, 0, 0, 0, 0, 0x34, 0x19}};

TEST(EchoBootedTee, TheTestTaChecksTheValuesItIsGiven) {
  nwtest::Running_tee tee;
  ASSERT_TRUE(tee.ok());
  auto b = fwc::libteec_backend(tee.device());
  void *ctx = nullptr, *s = nullptr;
  ASSERT_EQ(b->initialize("any name", &ctx), 0u);
  ASSERT_EQ(b->open(ctx, Ta, &s), 0u);
  struct Case {
    uint32_t pattern, flag, want;
  } cases[] = {{ECHO_CHM_TEE_PATTERN, 1, 0}, {ECHO_CHM_TEE_PATTERN + 1, 1, 1}, {ECHO_CHM_TEE_PATTERN, 0, 1}};
  for (const Case &c : cases) {
    htee_teec_operation op{};
    op.paramTypes = 0x2111;
    op.params[1].a = c.pattern;
    op.params[2].a = c.flag;
    op.params[3].a = 77;
    EXPECT_EQ(b->invoke(s, 1, &op), 0u);
    EXPECT_EQ(op.params[3].a, c.want) << std::hex << c.pattern << " " << c.flag;
  }
  htee_teec_operation other{};
  other.paramTypes = 0x2211;
  EXPECT_EQ(b->invoke(s, 1, &other), 0xFFFF0006u);
  b->close(s);
  b->finalize(ctx);
}

TEST(EchoBootedTee, ChunkMemoryTestReachesTheTaThroughTheNormalWorld) {
  nwtest::Running_tee tee;
  ASSERT_TRUE(tee.ok());
  Fw_system sys{Programs{{"sysmem", "vq_sysmem"}, {"echo", "vq_echo"}}};
  ASSERT_TRUE(sys.ok());
  auto mem = fwc::Sysmem::open(sys.nw(), Long);
  ASSERT_TRUE(mem);
  fwc::Pa_arena chunk = fwc::chunk_arena();
  uint32_t h = mem->chunk_memory(chunk, 0x1000);
  ASSERT_NE(h, 0u);

  fwc::Tee_proxy proxy(fwc::libteec_backend(tee.device()));
  auto ch = sys.connect(ECHO_PORT);
  ASSERT_TRUE(ch);
  ch->tee = &proxy;
  vq_msg m = fwc::request(1, TZCMD_ECHO_CHM_TEE_TEST, 0x020303);
  m.params[0].value = {h, 0x1000};
  m.params[1].value.a = 0x10000 + h;
  m.params[2].value.a = 77;
  vq_msg r;
  ASSERT_GE(ch->call(m, &r, Long), int(VQ_MSG_HEADER));
  EXPECT_EQ(r.params[2].value.a, 0u);
  EXPECT_TRUE(sys.wait_log("echo", "tee write check_result = 0"));
  EXPECT_EQ(proxy.contexts() + proxy.sessions(), 0u);
}

}  // namespace
