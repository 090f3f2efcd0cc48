/*
 * Checks a set of half-open address ranges through its edits and its queries. The first two tests
 * run tables: each row builds a set, applies one add or remove, and compares both the returned
 * byte count and the ranges left, so a wrong count and a wrong merge or split show up apart. The
 * last test only queries one fixed set.
 */
#include <gtest/gtest.h>

#include "hyp/range_set.h"

namespace hyp {
namespace {

// The count covers only bytes not present before: adding [0, 0x8000) over two ranges of 0x1000
// each gives 0x8000 - 0x2000 = 0x6000. An empty range adds nothing and leaves no entry.
TEST(RangeSet, AddMergesAndCountsNewBytes) {
  struct {
    std::vector<Range> start;
    Range add;
    uint64_t added;
    std::vector<Range> after;
  } cases[] = {
      {{}, {0x1000, 0x3000}, 0x2000, {{0x1000, 0x3000}}},
      {{{0x1000, 0x3000}}, {0x3000, 0x4000}, 0x1000, {{0x1000, 0x4000}}},  // touching merges
      {{{0x1000, 0x3000}}, {0x2000, 0x5000}, 0x2000, {{0x1000, 0x5000}}},
      {{{0x1000, 0x2000}, {0x3000, 0x4000}}, {0, 0x8000}, 0x6000, {{0, 0x8000}}},
      {{{0x1000, 0x3000}}, {0x1000, 0x2000}, 0, {{0x1000, 0x3000}}},
      {{{0x1000, 0x3000}}, {0x5000, 0x6000}, 0x1000, {{0x1000, 0x3000}, {0x5000, 0x6000}}},
      {{}, {0x3000, 0x3000}, 0, {}},
  };
  for (auto &c : cases) {
    Range_set s(c.start);
    EXPECT_EQ(s.add(c.add.lo, c.add.hi), c.added) << std::hex << c.add.lo;
    EXPECT_EQ(s.ranges(), c.after) << std::hex << c.add.lo;
  }
}

// Gaps are not counted: removing [0x1800, 0x3800) takes 0x800 from each range, 0x1000 in all.
TEST(RangeSet, RemoveSplitsAndCountsPresentBytes) {
  struct {
    std::vector<Range> start;
    Range rm;
    uint64_t removed;
    std::vector<Range> after;
  } cases[] = {
      {{{0x1000, 0x5000}}, {0x2000, 0x3000}, 0x1000, {{0x1000, 0x2000}, {0x3000, 0x5000}}},
      {{{0x1000, 0x5000}}, {0, 0x2000}, 0x1000, {{0x2000, 0x5000}}},
      {{{0x1000, 0x5000}}, {0x4000, 0x9000}, 0x1000, {{0x1000, 0x4000}}},
      {{{0x1000, 0x2000}, {0x3000, 0x4000}}, {0x1800, 0x3800}, 0x1000,
       {{0x1000, 0x1800}, {0x3800, 0x4000}}},
      {{{0x1000, 0x2000}}, {0x2000, 0x3000}, 0, {{0x1000, 0x2000}}},  // already absent
      {{{0x1000, 0x2000}}, {0x1000, 0x2000}, 0x1000, {}},
  };
  for (auto &c : cases) {
    Range_set s(c.start);
    EXPECT_EQ(s.remove(c.rm.lo, c.rm.hi), c.removed) << std::hex << c.rm.lo;
    EXPECT_EQ(s.ranges(), c.after) << std::hex << c.rm.lo;
  }
}

TEST(RangeSet, OverlapContainsAndText) {
  Range_set s({{0x1000, 0x2000}, {0x3000, 0x5000}});
  EXPECT_EQ(s.overlap(0, ~0ull), 0x3000u);
  // 0x800 bytes from the tail of the first range and 0x800 from the head of the second.
  EXPECT_EQ(s.overlap(0x1800, 0x3800), 0x1000u);
  EXPECT_TRUE(s.contains(0x1fff));
  EXPECT_FALSE(s.contains(0x2000));
  EXPECT_EQ(s.bytes(), 0x3000u);
  EXPECT_EQ(s.str(), "[0x1000, 0x2000) [0x3000, 0x5000)");
  EXPECT_EQ(Range_set().str(), "empty");
}

}  // namespace
}  // namespace hyp
