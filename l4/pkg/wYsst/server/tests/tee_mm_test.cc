// The range allocator: first fit from the top and from the bottom, exact
// reservations and their refusals, lookups, and frees of entries that are
// not in the pool.
#include <gtest/gtest.h>

#include <vector>

#include "kern/kip.h"
#include "tee_mm.h"
#include "test_support.h"

namespace {

constexpr uint32_t Shift = 8;
constexpr uint64_t G = 1 << Shift;

struct Pool {
  tee_mm_pool p{};
  Pool(uint64_t lo, uint64_t hi, uint32_t flags) { EXPECT_TRUE(tee_mm_init(&p, lo, hi, Shift, flags)); }
  ~Pool() { tee_mm_final(&p); }
};

TEST(TeeMm, TopDownFirstFitFromTheTop) {
  Pool pool(0x1000, 0x1000 + 16 * G, TEE_MM_POOL_HI_ALLOC);
  tee_mm_entry *a = tee_mm_alloc(&pool.p, 300);  // 2 granules at the top
  ASSERT_TRUE(a);
  EXPECT_EQ(tee_mm_get_smem(a), 0x1000 + 14 * G);
  EXPECT_EQ(tee_mm_get_bytes(a), 2 * G);
  tee_mm_entry *b = tee_mm_alloc(&pool.p, G);  // directly below
  ASSERT_TRUE(b);
  EXPECT_EQ(tee_mm_get_smem(b), 0x1000 + 13 * G);
  tee_mm_entry *c = tee_mm_alloc(&pool.p, 3 * G);
  ASSERT_TRUE(c);
  EXPECT_EQ(tee_mm_get_smem(c), 0x1000 + 10 * G);

  // A freed range is found again before anything lower.
  tee_mm_free(b);
  tee_mm_entry *d = tee_mm_alloc(&pool.p, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(tee_mm_get_smem(d), 0x1000 + 13 * G);
  // Too large for the gap at 13: goes below c.
  tee_mm_free(d);
  tee_mm_entry *e = tee_mm_alloc(&pool.p, 2 * G);
  ASSERT_TRUE(e);
  EXPECT_EQ(tee_mm_get_smem(e), 0x1000 + 8 * G);

  // The bottom: exactly what is left, then nothing.
  tee_mm_entry *f = tee_mm_alloc(&pool.p, 8 * G);
  ASSERT_TRUE(f);
  EXPECT_EQ(tee_mm_get_smem(f), 0x1000u);
  tee_mm_entry *g = tee_mm_alloc(&pool.p, G);  // the gap at 13
  ASSERT_TRUE(g);
  EXPECT_EQ(tee_mm_get_smem(g), 0x1000 + 13 * G);
  EXPECT_FALSE(tee_mm_alloc(&pool.p, 1));
  EXPECT_FALSE(tee_mm_alloc(&pool.p, 0));
}

TEST(TeeMm, BottomUpFirstFitFromTheBottom) {
  Pool pool(0, 8 * G, 0);
  tee_mm_entry *a = tee_mm_alloc(&pool.p, 2 * G);
  tee_mm_entry *b = tee_mm_alloc(&pool.p, G + 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tee_mm_get_smem(a), 0u);
  EXPECT_EQ(tee_mm_get_smem(b), 2 * G);
  tee_mm_free(a);
  tee_mm_entry *c = tee_mm_alloc(&pool.p, G);
  ASSERT_TRUE(c);
  EXPECT_EQ(tee_mm_get_smem(c), 0u);
  EXPECT_TRUE(tee_mm_alloc(&pool.p, 4 * G));
  EXPECT_FALSE(tee_mm_alloc(&pool.p, 2 * G));
  EXPECT_TRUE(tee_mm_alloc(&pool.p, G));
}

TEST(TeeMm, SetUpRoundsToTheGranuleAndRefusesHugePools) {
  tee_mm_pool p{};
  ASSERT_TRUE(tee_mm_init(&p, 2304 - 10, 2048 * G + 7, Shift, TEE_MM_POOL_HI_ALLOC));
  EXPECT_EQ(p.lo, 2304u);
  EXPECT_EQ(p.hi, 2048 * G);
  tee_mm_entry *top = tee_mm_alloc(&p, 1);
  ASSERT_TRUE(top);
  EXPECT_EQ(tee_mm_get_smem(top), 2047 * G);
  tee_mm_final(&p);
  EXPECT_FALSE(p.entry);

  EXPECT_FALSE(tee_mm_init(&p, 0, uint64_t(UINT32_MAX) << Shift, Shift, 0));  // 2^32 - 1 granules
  ASSERT_TRUE(tee_mm_init(&p, 0, uint64_t(UINT32_MAX - 1) << Shift, Shift, 0));
  tee_mm_final(&p);
  EXPECT_FALSE(tee_mm_init(&p, 0x2000, 0x1000, Shift, 0));
}

TEST(TeeMm, ExactReservationsAndTheirRefusals) {
  for (uint32_t flags : {TEE_MM_POOL_HI_ALLOC, 0u}) {
    SCOPED_TRACE(flags);
    Pool pool(0x1000, 0x1000 + 16 * G, flags);
    // The granules covering [lo + 100, lo + 300): 0 and 1.
    tee_mm_entry *a = tee_mm_alloc2(&pool.p, 0x1000 + 100, 200);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->offset, 0u);
    EXPECT_EQ(a->size, 2u);
    tee_mm_entry *b = tee_mm_alloc2(&pool.p, 0x1000 + 10 * G, 3 * G);
    ASSERT_TRUE(b);
    tee_mm_entry *top = tee_mm_alloc2(&pool.p, 0x1000 + 15 * G, G);
    ASSERT_TRUE(top);

    struct Case {
      uint64_t base;
      size_t size;
    } refused[] = {
        {0x1000 - 1, 2},                  // below lo
        {0x1000 + 15 * G + 1, G},         // past hi
        {UINT64_MAX - 10, 100},           // wraps
        {0x1000 + 12 * G, G + 1},         // into b
        {0x1000 + 9 * G, G + 1},          // into b from below
        {0x1000 + G, 10},                 // granule 1 is a's
        {0x1000 + 4 * G, 0},              // nothing
    };
    for (const Case &c : refused) EXPECT_FALSE(tee_mm_alloc2(&pool.p, c.base, c.size)) << c.base;
    // Between the reservations, and the allocator honours them.
    EXPECT_TRUE(tee_mm_alloc2(&pool.p, 0x1000 + 13 * G, 2 * G));
    tee_mm_entry *n = tee_mm_alloc(&pool.p, 7 * G);
    ASSERT_TRUE(n);
    EXPECT_EQ(tee_mm_get_smem(n), 0x1000 + (flags ? 3 : 2) * G);
    EXPECT_FALSE(tee_mm_alloc(&pool.p, 2 * G));
  }
}

TEST(TeeMm, FindCoversEachEntryAndNothingOutside) {
  Pool pool(0x1000, 0x1000 + 16 * G, TEE_MM_POOL_HI_ALLOC);
  tee_mm_entry *a = tee_mm_alloc(&pool.p, 2 * G);  // granules 14, 15
  tee_mm_entry *b = tee_mm_alloc2(&pool.p, 0x1000, G);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(tee_mm_find(&pool.p, 0x1000 + 14 * G), a);
  EXPECT_EQ(tee_mm_find(&pool.p, 0x1000 + 16 * G - 1), a);
  EXPECT_EQ(tee_mm_find(&pool.p, 0x1000), b);
  EXPECT_EQ(tee_mm_find(&pool.p, 0x1000 + G), nullptr);  // a gap
  EXPECT_EQ(tee_mm_find(&pool.p, 0x1000 - 1), nullptr);
  EXPECT_EQ(tee_mm_find(&pool.p, 0x1000 + 16 * G), nullptr);
  EXPECT_EQ(tee_mm_find(&pool.p, UINT64_MAX), nullptr);
}

TEST(TeeMm, FindBeyondSixteenBitGranuleNumbers) {
  // 2^17 granules: granule numbers do not fit 16 bits.
  Pool pool(0, (uint64_t(1) << 17) * G, TEE_MM_POOL_HI_ALLOC);
  tee_mm_entry *top = tee_mm_alloc(&pool.p, G);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->offset, (1u << 17) - 1);
  EXPECT_EQ(tee_mm_find(&pool.p, tee_mm_get_smem(top)), top);
  EXPECT_EQ(tee_mm_find(&pool.p, ((1u << 16) - 1) * G), nullptr);
}

TEST(TeeMm, FreeOfAnEntryNotInItsPoolChangesNothing) {
  kern::kip_set_log_threshold(2);
  Pool pool(0, 16 * G, TEE_MM_POOL_HI_ALLOC);
  Pool other(0, 16 * G, TEE_MM_POOL_HI_ALLOC);
  tee_mm_entry *a = tee_mm_alloc(&pool.p, G);
  ASSERT_TRUE(a);
  tee_mm_entry copy = *a;  // looks like a's, but lies in no list
  std::string out = kern::test::capture_stdout([&] { tee_mm_free(&copy); });
  EXPECT_NE(out.find("<err>panic invalid mm_entry\n"), std::string::npos) << out;
  EXPECT_EQ(tee_mm_find(&pool.p, tee_mm_get_smem(a)), a);
  // An entry that names the other pool is not in that pool's list either.
  copy.pool = &other.p;
  out = kern::test::capture_stdout([&] { tee_mm_free(&copy); });
  EXPECT_NE(out.find("panic invalid mm_entry"), std::string::npos);
  EXPECT_EQ(tee_mm_find(&pool.p, tee_mm_get_smem(a)), a);
  tee_mm_free(a);
  EXPECT_EQ(tee_mm_find(&pool.p, 15 * G), nullptr);
}

}  // namespace
