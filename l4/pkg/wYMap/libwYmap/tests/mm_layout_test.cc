// How libwYmap encodes a map call: attributes per family, the blocks that
// cover a range, the cache lines over a mapping, and the checked copy.
#include "mm_layout.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "wy_pf_mm.h"

using namespace wymap;

namespace {

// Runs fixed tables of inputs through mm_attributes, mm_cover and cache_lines and compares the
// results field by field, so no server or real mapping is involved. The ShamCpy test works on
// local buffers, and its last check expects a child process to abort. No test hands data to
// another, so they can run in any order.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

TEST(MmLayout, FlagsBecomeRequestAttributesPerFamily) {
  // Flag bit 0 becomes attribute bit 1 and flag bit 2 stays where it is, so 0x05 gives 0x06.
  // Nonsecure then adds 0x40 and drops 0x80, Secure passes 0x80 but drops 0x40, and Secure_drm
  // passes both: 0xC5 gives 0xC6.
  struct Case {
    Mm_family f;
    uint32_t flags;
    uint64_t attr;
  } cases[] = {
      {Mm_family::Nonsecure, 0x05, 0x46},   {Mm_family::Nonsecure, 0x04, 0x44},
      {Mm_family::Nonsecure, 0x01, 0x42},
      {Mm_family::Nonsecure, 0x85, 0x46},  // always cached
      {Mm_family::Secure, 0x85, 0x86},      {Mm_family::Secure, 0x05, 0x06},
      {Mm_family::Secure, 0x04, 0x04},
      {Mm_family::Secure, 0x45, 0x06},  // never non-secure
      {Mm_family::Secure_drm, 0xC5, 0xC6},  {Mm_family::Secure_drm, 0x45, 0x46},
      {Mm_family::Secure_drm, 0x05, 0x06},
      {Mm_family::Secure_drm, 0x0A, 0x00},  // bits 1 and 3 ignored
  };
  for (const Case &c : cases)
    EXPECT_EQ(mm_attributes(c.f, c.flags), c.attr)
        << "family " << int(c.f) << " flags 0x" << std::hex << c.flags;
}

TEST(MmLayout, BlocksCoverTheRange) {
  const uint64_t pa = 0xA0000000;  // 512 MiB aligned
  struct Case {
    const char *what;
    uint64_t pa;
    uint32_t size;
    unsigned order;
    uint64_t start, length, count;
  } cases[] = {
      {"one page", pa, 4 * KiB, 12, pa, 4 * KiB, 1},
      {"page straddling a page boundary", pa + 0x800, 4 * KiB, 13, pa, 8 * KiB, 1},
      {"straddling an 8 KiB boundary too", pa + 0x3800, 4 * KiB, 15, pa, 32 * KiB, 1},
      {"ceiling of log2", pa + 0x4000, 0x3000, 14, pa + 0x4000, 16 * KiB, 1},
      {"just above a power of two", pa, 4 * KiB + 1, 13, pa, 8 * KiB, 1},
      {"within the log2 tolerance", pa, 2 * MiB + 1, 21, pa, 4 * MiB, 2},
      {"exactly the largest block", pa, 32 * MiB, 25, pa, 32 * MiB, 1},
      {"40 MiB", pa, 40 * MiB, 25, pa, 64 * MiB, 2},
      {"40 MiB across a further boundary", pa + 30 * MiB, 40 * MiB, 25, pa, 96 * MiB, 3},
      {"largest size", pa, 0xFFFFFFFF, 25, pa, 4 * GiB, 128},
      {"one byte", pa + 5, 1, 0, pa + 5, 1, 1},
  };
  // With 4 KiB at pa + 0x3800 the range ends at pa + 0x4800 and crosses pa + 0x4000, a boundary
  // for orders 12 to 14; order 15 is the first whose single block holds both ends. 40 MiB at pa +
  // 30 MiB ends at 70 MiB, so 32 MiB blocks have to reach 96 MiB.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Mm_blocks b = mm_cover(c.pa, c.size);
    EXPECT_EQ(b.order, c.order);
    EXPECT_EQ(b.start, c.start);
    EXPECT_EQ(b.length, c.length);
    EXPECT_EQ(b.count, c.count);
    EXPECT_LE(b.start, c.pa);
    EXPECT_GE(b.start + b.length, c.pa + c.size);
  }
}

TEST(MmLayout, CacheLinesSpanTheMappingFromCtr) {
  struct Case {
    uint64_t va, size, ctr, first, end, line;
  } cases[] = {
      {0x1010, 0x20, 4 << 16, 0x1000, 0x1040, 64},
      {0x1000, 0x1000, 4 << 16, 0x1000, 0x2000, 64},
      {0x10F0, 0x20, 5 << 16, 0x1080, 0x1180, 128},
      {0x1004, 0x4, 0x8444C004, 0x1000, 0x1040, 64},  // other CTR fields do not matter
  };
  for (const Case &c : cases) {
    // Bits 16 to 19 of CTR give the line size as 4 << field bytes: 4 means 64, 5 means 128. With
    // 128, the range 0x10F0 to 0x1110 widens to 0x1080 to 0x1180.
    Cache_lines l = cache_lines(c.va, c.size, c.ctr);
    EXPECT_EQ(l.first, c.first) << std::hex << c.va;
    EXPECT_EQ(l.end, c.end) << std::hex << c.va;
    EXPECT_EQ(l.line, c.line) << std::hex << c.va;
  }
}

TEST(ShamCpy, CopiesChecksAndStopsOnAMismatch) {
  char src[64], dst[64];
  // Neither src[0] nor src[63] is zero, so a byte copied by mistake shows up against the zeroed
  // dst.
  for (int i = 0; i < 64; ++i) src[i] = char(i * 7 + 1);
  memset(dst, 0, sizeof(dst));
  EXPECT_EQ(ShamCpy(dst, src, 0), dst);
  EXPECT_EQ(dst[0], 0) << "nothing copied for n = 0";
  EXPECT_EQ(ShamCpy(dst, src, 63), dst);
  EXPECT_EQ(memcmp(dst, src, 63), 0);
  EXPECT_EQ(dst[63], 0);

  // Overlapping buffers leave a copy that does not match its source.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char buf[32];
        for (int i = 0; i < 32; ++i) buf[i] = char(i);
        ShamCpy(buf, buf + 1, 16);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
