// System calls of family 6 and the device access control switches.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "api_fake.h"

namespace {

using api_test::Api_fake;

// Runs the family 6 wrappers against a fake kernel and compares returned codes, log text and the
// bytes of each record. A handler given to k.on plays the kernel by writing into the record or
// returning an error; operations without one take the value of all_fail. Records are stored as
// they were sent, before a handler changes them, so a test can check the request and the answer
// separately. Every test makes its own fake, which lets it address ioctls by index from 0.
TEST(Rtc, OpenGivesSixWithoutTheKernel) {
  Api_fake k;
  uint32_t h = 0;
  EXPECT_EQ(HTEE_OpenRTC(&h), 0u);
  EXPECT_EQ(h, 6u);
  EXPECT_EQ(HTEE_CloseRTC(h), 0u);
  EXPECT_EQ(k.ioctl_count(), 0);
  k.on(6, HTEE_SYS_READ_RTC, [](void *r) {
    static_cast<htee_rtc_time *>(r)->year = 2026;
    return 0;
  });
  htee_rtc_time t{};
  EXPECT_EQ(HTEE_ReadRTC(h, &t), 0u);
  EXPECT_EQ(t.year, 2026u);
  k.on(6, HTEE_SYS_WRITE_RTC, [](void *) { return -8; });
  EXPECT_EQ(HTEE_WriteRTC(h, &t), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("[HTEE SYS API] error"));
  EXPECT_TRUE(k.logged("ioctl write rtc failed. rc = -8"));
}

// The op numbers are written out, so renumbering a constant breaks the matching rows. Each pair
// shares one op and differs in enable, and only the camera ISP rows carry an index other than 0.
TEST(Devapc, EachSwitchItsOpAndRecord) {
  struct Case {
    std::function<TZ_RESULT()> call;
    uint32_t op, enable, index;
    const char *label;
  } cases[] = {
      {HTEE_EnableImgsensorProtection, 14, 1, 0, "enable imgsensor protection"},
      {HTEE_DisableImgsensorProtection, 14, 0, 0, "disable imgsensor protection"},
      {[] { return HTEE_EnableCameraIspProtection(2); }, 15, 1, 2, "enable camera isp protection"},
      {[] { return HTEE_DisableCameraIspProtection(1); }, 15, 0, 1, "disable camera isp protection"},
      {HTEE_EnableVdecProtection, 16, 1, 0, "enable vdec protection"},
      {HTEE_DisableVdecProtection, 16, 0, 0, "disable vdec protection"},
      {HTEE_EnableVencProtection, 17, 1, 0, "enable venc protection"},
      {HTEE_DisableVencProtection, 17, 0, 0, "disable venc protection"},
      {HTEE_EnableM4uProtection, 18, 1, 0, "enable m4u protection"},
      {HTEE_DisableM4uProtection, 18, 0, 0, "disable m4u protection"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // A new fake for each row keeps ioctls[0] the record of that row's call.
    Api_fake k;
    EXPECT_EQ(c.call(), 0u);
    ASSERT_EQ(k.ioctls.size(), 1u);
    EXPECT_EQ(k.ioctls[0].family, 6u);
    EXPECT_EQ(k.ioctls[0].op, c.op);
    htee_devapc_req r;
    memcpy(&r, k.ioctls[0].record.data(), sizeof r);
    EXPECT_EQ(r.enable, c.enable);
    EXPECT_EQ(r.index, c.index);
    // Comes after the record checks because the second call adds another ioctl. The -3 is visible
    // only in the log; the caller gets the generic code.
    k.all_fail = -3;
    EXPECT_EQ(c.call(), 0xFFFF0000u);
    EXPECT_TRUE(k.logged(std::string("[HTEE DEVAPC API] error")));
    EXPECT_TRUE(k.logged(std::string("ioctl ") + c.label + " failed. rc = -3"));
  }
}

TEST(NamedAreas, TheRecordCarriesAddressSizeAndName) {
  Api_fake k;
  k.on(6, HTEE_SYS_ACQUIRE_NAMED_SHM, [](void *r) {
    auto *q = static_cast<htee_named_shm_req *>(r);
    q->va = 0x40300000;
    q->size = 256;
    return 0;
  });
  uint64_t va = 0;
  uint32_t size = 300;
  // Size is used in both directions: 300 is asked for and 256 is granted.
  EXPECT_EQ(HTEE_AcquireNamedSharedMem(&va, &size, "for-ut-test1"), 0);
  EXPECT_EQ(va, 0x40300000u);
  EXPECT_EQ(size, 256u);
  htee_named_shm_req r;
  memcpy(&r, k.ioctls[0].record.data(), sizeof r);
  EXPECT_STREQ(r.name, "for-ut-test1");
  // Still 300, although the handler wrote 256, because the stored copy shows the request.
  EXPECT_EQ(r.size, 300u);
  // A name of 16 or more characters is cut to 15 and terminated.
  HTEE_ReleaseNamedSharedMem(&va, &size, "0123456789abcdefgh");
  memcpy(&r, k.ioctls[1].record.data(), sizeof r);
  EXPECT_EQ(std::string(r.name), "0123456789abcde");
  // Only operations without a handler are affected, which is why the release is used here and not
  // the acquire.
  k.all_fail = -2;
  EXPECT_EQ(HTEE_ReleaseNamedSharedMem(&va, &size, "x"), -1);
  EXPECT_TRUE(k.logged("rc=-2"));
}

TEST(Version, TheKernelFillsTheBuffer) {
  Api_fake k;
  k.on(6, HTEE_SYS_GET_VERSION, [](void *r) {
    strcpy(static_cast<char *>(r), "v1");
    return 0;
  });
  // The wrapper passes no length to the kernel, so the buffer is given the largest size a version
  // may need.
  char v[fwk::Version_max] = {};
  EXPECT_EQ(HTEE_GetVersion(v), 0u);
  EXPECT_STREQ(v, "v1");
  EXPECT_EQ(HTEE_SetUART(1), 0u);
  uint32_t on;
  // The record of this call is just the 32-bit switch, second in the list after the version query.
  memcpy(&on, k.ioctls[1].record.data(), 4);
  EXPECT_EQ(on, 1u);
  EXPECT_EQ(HTEE_DumpAppMMU(), 0u);
  EXPECT_EQ(HTEE_DumpKernelHeap(), 0u);
  EXPECT_EQ(HTEE_DumpRAMUsage(), 0u);
  EXPECT_EQ(k.ioctls.back().op, uint32_t(HTEE_SYS_DUMP_RAM_USAGE));
}

}  // namespace

namespace {

// The flag travels as a bare 32-bit integer with no record around it.
TEST(Efuse, TheSecureBootQueryAndAFailedOne) {
  api_test::Api_fake k;
  k.on(6, HTEE_SYS_EFUSE_SBC_ENABLED, [](void *r) {
    *static_cast<uint32_t *>(r) = 1;
    return 0;
  });
  EXPECT_EQ(HTEE_EfuseSbcEnabled(), 1u);
  // A failed call writes no answer: the wrapper says so, never "on".
  k.on(6, HTEE_SYS_EFUSE_SBC_ENABLED, [](void *) { return -1; });
  EXPECT_EQ(HTEE_EfuseSbcEnabled(), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("ioctl efuse sbc enabled failed. rc = -1"));
}

TEST(Efuse, TheHashIsSentZeroFilledAfterItsBytes) {
  api_test::Api_fake k;
  const uint8_t hash[32] = {1, 2, 3};
  EXPECT_EQ(HTEE_EfusePubkHashCmp(hash, 3), 0u);
  ASSERT_EQ(k.ioctls.size(), 1u);
  htee_efuse_hash_req r;
  memcpy(&r, k.ioctls[0].record.data(), sizeof r);
  EXPECT_EQ(r.len, 3u);
  EXPECT_EQ(r.hash[2], 3u);
  // The bytes after the given length are zero in the record, so the kernel receives no leftovers
  // from the stack.
  for (int i = 3; i < 32; ++i) EXPECT_EQ(r.hash[i], 0u);
  EXPECT_EQ(HTEE_EfusePubkHashCmp(hash, 33), 0xFFFF0006u);
  // The count is still 1, so the length of 33 was refused before any ioctl.
  EXPECT_EQ(k.ioctls.size(), 1u);
  // With the full length of 32 accepted, the result comes from the kernel, and its -10 is reduced
  // to the generic error.
  k.on(6, HTEE_SYS_EFUSE_PUBK_HASH_CMP, [](void *) { return -10; });
  EXPECT_EQ(HTEE_EfusePubkHashCmp(hash, 32), 0xFFFF0000u);
}

}  // namespace
