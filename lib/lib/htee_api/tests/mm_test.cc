// Mapping, DMA, interrupts, time and threads.
#include <gtest/gtest.h>

#include <cstring>

#include "api_fake.h"

namespace {

using api_test::Api_fake;

// Checks what the wrappers refuse by themselves, seen in platform call counts that stay at zero,
// and how they translate platform and kernel results into their own codes. Each test creates its
// own Api_fake, so counts and logs start empty. Platform failures are injected by name through
// k.fail, kernel ones by a handler given to k.on, which stays until replaced. The DMA tests share
// this array, aligned to 4096 because HTEE_DmaMap refuses a buffer off a page boundary.
alignas(4096) uint8_t g_pages[5 * 4096];

TEST(DmaMap, RefusesWithoutCallingThePlatform) {
  Api_fake k;
  uint64_t list[4];
  // Buffer and size must both be whole pages: an offset of 16 or a size of 4097 is refused, and so
  // is size 0.
  struct Case {
    const char *what;
    uint64_t *list;
    void *buf;
    uint32_t size;
  } cases[] = {{"no list", nullptr, g_pages, 4096},
               {"no buffer", list, nullptr, 4096},
               {"unaligned buffer", list, g_pages + 16, 4096},
               {"size 0", list, g_pages, 0},
               {"size 4097", list, g_pages, 4097}};
  for (const Case &c : cases) EXPECT_EQ(HTEE_DmaMap(c.list, c.buf, c.size, 1, 0), 0xFFFF0006u) << c.what;
  EXPECT_EQ(k.count("prepare_dma"), 0);
}

TEST(DmaMap, DirectionsBecomeThePlatformsFlags) {
  // Direction 0 gives 2, direction 1 gives 1, and 2 or 7 give 3. Mapping adds 4, and 0x10 more
  // when flag is 1, so direction 1 with flag 1 is 1 + 4 + 0x10 = 0x15. Unmapping uses the
  // direction bits alone.
  struct Case {
    uint32_t direction, flag, map_flags, unmap_flags;
  } cases[] = {{0, 0, 0x6, 0x2}, {1, 0, 0x5, 0x1}, {2, 0, 0x7, 0x3}, {7, 0, 0x7, 0x3}, {1, 1, 0x15, 0x1},
               {0, 1, 0x16, 0x2}, {1, 2, 0x5, 0x1}};
  for (const Case &c : cases) {
    Api_fake k;
    uint64_t list[1];
    ASSERT_EQ(HTEE_DmaMap(list, g_pages, 4096, c.direction, c.flag), 0u);
    ASSERT_EQ(HTEE_DmaUnmap(list, g_pages, 4096, c.direction), 0u);
    // The last two recorded calls are the mapping and then the unmapping.
    EXPECT_EQ(k.calls[k.calls.size() - 2].args[2], c.map_flags) << c.direction << "/" << c.flag;
    EXPECT_EQ(k.calls.back().args[2], c.unmap_flags) << c.direction;
  }
}

TEST(DmaMap, SixteenKilobytesFillExactlyFourAddresses) {
  Api_fake k;
  k.on_prepare_dma = [](void *, uint32_t size, uint32_t, fwk::dma_pmem *e) {
    // Addresses 0x3000 apart cannot be mistaken for one contiguous run: entry 3 is 0x41000000 +
    // 0x9000.
    for (uint32_t i = 0; i < size / 4096; ++i) e[i] = {0x41000000ull + i * 0x3000, 4096};
    return int(size / 4096);
  };
  // The fifth element is a guard that shows a write beyond four pages.
  uint64_t list[5] = {0, 0, 0, 0, 0xEEEE};
  ASSERT_EQ(HTEE_DmaMap(list, g_pages, 16384, 1, 0), 0u);
  EXPECT_EQ(list[0], 0x41000000u);
  EXPECT_EQ(list[3], 0x41009000u);
  EXPECT_EQ(list[4], 0xEEEEu);
  // A negative count is the platform's error and ends up in the log.
  k.on_prepare_dma = [](void *, uint32_t, uint32_t, fwk::dma_pmem *) { return -5; };
  EXPECT_EQ(HTEE_DmaMap(list, g_pages, 4096, 1, 0), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("prepare dma err: -5"));
}

TEST(DmaUnmap, RefusalsAndFailure) {
  Api_fake k;
  uint64_t list[1];
  EXPECT_EQ(HTEE_DmaUnmap(nullptr, g_pages, 4096, 1), 0xFFFF0006u);
  EXPECT_EQ(HTEE_DmaUnmap(list, nullptr, 4096, 1), 0xFFFF0006u);
  EXPECT_EQ(HTEE_DmaUnmap(list, g_pages, 0, 1), 0xFFFF0006u);
  EXPECT_EQ(k.count("finish_dma"), 0);
  k.fail["finish_dma"] = -2;
  EXPECT_EQ(HTEE_DmaUnmap(list, g_pages, 4096, 1), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("finish dma err: -2"));
}

TEST(Irq, LinesUpTo1019) {
  Api_fake k;
  EXPECT_EQ(HTEE_RequestIrq(1020, 0), 0xFFFF0006u);
  EXPECT_EQ(HTEE_ReleaseIrq(1020), 0xFFFF0006u);
  EXPECT_EQ(k.count("request_irq") + k.count("release_irq"), 0);
  EXPECT_EQ(HTEE_RequestIrq(1019, 0), 0u);
  EXPECT_EQ(k.count("request_irq"), 1);
  // A positive result also counts as failure.
  k.fail["request_irq"] = 1;
  EXPECT_EQ(HTEE_RequestIrq(26, 0), 0xFFFF0000u);
  // A line never requested: the platform says no, the wrapper says 0.
  EXPECT_EQ(HTEE_ReleaseIrq(235), 0u);
  // The first wait gets the injected 0 and the second times out; the wrapper passes both on
  // unchanged.
  k.fail["wait_irq"] = 0;
  EXPECT_EQ(HTEE_WaitIrq(100), 0);
  EXPECT_EQ(HTEE_WaitIrq(100), fwk::Err::Timed_out);
}

TEST(Time, SystemTimeSleepAndDelay) {
  Api_fake k;
  // This is 5 s, 7 ms and 123 ns; the part below a millisecond is dropped.
  k.now_ns = 5007000123;
  htee_system_time t{};
  ASSERT_EQ(HTEE_GetSystemTime(&t), 0u);
  EXPECT_EQ(t.seconds, 5u);
  EXPECT_EQ(t.milliseconds, 7u);
  k.fail["gettime"] = -1;
  EXPECT_EQ(HTEE_GetSystemTime(&t), 0xFFFF0000u);
  EXPECT_EQ(HTEE_USleep(30), 0);
  // Microseconds become nanoseconds for the platform: 30 is sent as 30000.
  EXPECT_EQ(k.calls.back().args[0], 30000);
  int before = k.count("gettime");
  HTEE_UDelay(0);
  EXPECT_EQ(k.count("gettime"), before);
  HTEE_UDelay(5);  // the fake's clock moves 1 us per reading
  // One reading sets the start and five more pass until 5 us have gone by.
  EXPECT_EQ(k.count("gettime"), before + 6);
}

TEST(Threads, CreateThenResume) {
  Api_fake k;
  // Without a place for the handle nothing is created, whereas a null function is passed on
  // further down.
  EXPECT_EQ(HTEE_CreateThread(nullptr, nullptr, nullptr, 0), 0xFFFF0006u);
  EXPECT_EQ(k.count("user_thread_create"), 0);
  uint64_t t = 0;
  EXPECT_EQ(HTEE_CreateThread(&t, [](void *) -> void * { return nullptr; }, nullptr, 0), 0u);
  EXPECT_EQ(k.count("user_thread_resume"), 1);
  EXPECT_EQ(t, 77u);
  k.fail["user_thread_create"] = -5;
  EXPECT_EQ(HTEE_CreateThread(&t, nullptr, nullptr, 16), 0xFFFF0000u);
  // A thread that cannot be resumed is reported like one that cannot be created.
  k.fail["user_thread_resume"] = -7;
  EXPECT_EQ(HTEE_CreateThread(&t, nullptr, nullptr, 0), 0xFFFF0000u);
}

TEST(Mapping, RecordsAndFailures) {
  Api_fake k;
  k.on(7, HTEE_MM_MMAP_REGION, [](void *r) {
    static_cast<htee_mm_req *>(r)->va = 0x40200000;
    return 0;
  });
  uint64_t va = 0;
  ASSERT_EQ(HTEE_MmapRegion(0x10008000, &va, 4096, 0x83), 0u);
  EXPECT_EQ(va, 0x40200000u);
  htee_mm_req r;
  // The fake keeps the record as raw bytes, so it is copied into a typed one before its fields are
  // read.
  memcpy(&r, k.ioctls[0].record.data(), sizeof r);
  EXPECT_EQ(r.pa, 0x10008000u);
  EXPECT_EQ(r.size, 4096u);
  EXPECT_EQ(r.flags, 0x83u);
  k.on(7, HTEE_MM_MMAP_REGION, [](void *) { return -8; });
  EXPECT_EQ(HTEE_MmapRegion(0x10008000, &va, 4096, 0x83), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("failed (-8) to mmap region, pa=0x10008000 size=0x1000 flags=0x83"));
  k.on(7, HTEE_MM_VA_TO_PA, [](void *) { return -2; });
  uint64_t pa = 0x1234;
  // Unlike the mapping calls, this one returns the kernel's own code, and the output keeps its old
  // value.
  EXPECT_EQ(HTEE_VAToPA(0x40000000, &pa), -2);
  EXPECT_EQ(pa, 0x1234u);
  k.on(7, HTEE_MM_CLEAN_DCACHE_RANGE, [](void *) { return -1; });
  HTEE_CleanDcacheRange(0x1000, 0x20);
  EXPECT_TRUE(k.logged("[HTEE_CleanDcacheRange] rc (-1), addr 0x1000, size 0x20"));
  k.on(7, HTEE_MM_UNMAP_REGION, [](void *) { return -2; });
  EXPECT_EQ(HTEE_UnmapRegion(0x40200000, 4096), 0xFFFF0000u);
  EXPECT_TRUE(k.logged("failed (-2) to unmap region, va=0x40200000 size=0x1000"));
}

}  // namespace
