// The walks of 0x84000001 and 0x84000003 and the searches of 0x84000002.
#include "fake_api.h"

namespace memunmap_test {
namespace {

// --- 0x84000001 ---------------------------------------------------------------------

// Only whole pages inside a block are unmapped, never past its end.
TEST_F(Module, BlockRangesAreWholePagesInside) {
  // The start is rounded up to a page and the end down. 0x40000800 + 0x3000 ends at 0x40003800,
  // which leaves 0x40001000 to 0x40003000. With size 0x1000 both ends meet at 0x40001000, so
  // nothing is left to unmap and the call still succeeds.
  struct {
    uint64_t start, size;
    std::vector<Call> want;
  } cases[] = {
      {0x40001000, 0x3800, {{"unmap", 0x40001000, 0x3000}, {"remove", 0x40001000, 0x3000}}},
      {0x40000800, 0x3000, {{"unmap", 0x40001000, 0x2000}, {"remove", 0x40001000, 0x2000}}},
      {0x40000000, 0x2000, {{"unmap", 0x40000000, 0x2000}, {"remove", 0x40000000, 0x2000}}},
      {0x40000800, 0x1000, {}},  // no whole page inside
      {0x40000000, 0xFFF, {}},
      {0xFFFFFFFFFFFFF800, 0x7FF, {}},  // rounding up would wrap
  };
  for (auto &c : cases) {
    // One unmapping call is accepted per initialisation, so each case initialises the module
    // again. The recorded calls are cleared so that only this case's are compared.
    ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
    api.calls.clear();
    EXPECT_EQ(x(unmap_mblock({block(c.start, c.size, "tee-reserved")})), (Answer{0, 0, 0, 0}));
    EXPECT_EQ(api.unmaps(), c.want) << std::hex << c.start << " " << c.size;
  }
}

TEST_F(Module, NamesAreMatchedByPrefix) {
  // A block is handled once for each listed name that its own name begins with: vq-tee-static-shm
  // begins with vq and with its full name, hence 2. A name shorter than the listed one, such as
  // tee, doesn't match, nor does one in other letter case.
  struct {
    const char *name;
    size_t times;  // how often the block is unmapped
  } cases[] = {
      {"tee-reserved", 1},       {"tee-reserved-ext", 1}, {"tee", 0},
      {"vq", 1},                 {"vq-tee-static-shm", 2}, {"vq-tee-static-shm@1", 2},
      {"HKP_NS", 2},             {"mm_ccu_reserved", 1},  {"md_mem_usage", 1},
      {"", 0},                   {"TEE-reserved", 0},     {"xvq", 0},
  };
  for (auto &c : cases) {
    ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
    api.calls.clear();
    // The log has to go as well, or a total left by the case before could satisfy the check below:
    // the first two cases expect the same line.
    api.log.clear();
    EXPECT_EQ(x(unmap_mblock({block(0x40000000, 0x1000, c.name)})), (Answer{0, 0, 0, 0}));
    // Each match makes one stage-2 and one stage-1 call, and the total counts calls, not blocks.
    EXPECT_EQ(api.unmaps().size(), 2 * c.times) << c.name;
    EXPECT_TRUE(api.logged("   Total num of memunmap: " + std::to_string(2 * c.times))) << c.name;
  }
}

// Entries are handled in table order; the log names each step.
TEST_F(Module, BlocksAreUnmappedFromStage2ThenStage1) {
  EXPECT_EQ(x(unmap_mblock({block(0x40000000, 0x2000, "tee-reserved"),
                            block(0x50000000, 0x1000, "not-listed"),
                            block(0x48000000, 0x1000, "atf-reserved")})),
            (Answer{0, 0, 0, 0}));
  EXPECT_EQ(api.unmaps(), (std::vector<Call>{{"unmap", 0x40000000, 0x2000},
                                             {"remove", 0x40000000, 0x2000},
                                             {"unmap", 0x48000000, 0x1000},
                                             {"remove", 0x48000000, 0x1000}}));
  // The reserved count takes in all three entries, listed or not, while the total of 4 is two
  // blocks in two tables.
  for (const char *l : {" -=#( Hello VQ MEMUNMAP v2.3 )#=-", " mblock reserved num: 3",
                        "   mblock reserved mapping ok...",
                        "   unmapping el1s2 [0x40000000][0x2000][name:tee-reserved]",
                        "   unmapping el2s1 [0x40000000][0x2000][name:tee-reserved]",
                        "   unmapping el1s2 [0x48000000][0x1000][name:atf-reserved]",
                        "   Total num of memunmap: 4"})
    EXPECT_TRUE(api.logged(l)) << l;
}

TEST_F(Module, MappedBlocksStayMapped) {
  EXPECT_EQ(x(unmap_mblock({block(0x40000000, 0x2000, "tee-reserved", 1)})), (Answer{0, 0, 0, 0}));
  EXPECT_TRUE(api.unmaps().empty());
  EXPECT_TRUE(api.logged("   no unmap        [0x40000000][0x2000][name:tee-reserved][map:1]"));
  EXPECT_TRUE(api.logged("   Total num of memunmap: 0"));
  // The query still finds the block.
  EXPECT_EQ(x(query_mblock({block(0x40000000, 0x2000, "tee-reserved", 1)}, 0x40001fff)),
            (Answer{0, 1, 0, 0}));
}

TEST_F(Module, BlockUnmapFailuresAreCountedAndTheWalkGoesOn) {
  // A rule fails the named call at the given start address. The first block fails in stage 2, the
  // second in stage 1 and the third not at all, which gives 2 failures. For blocks the last two
  // answer values stay 0.
  api.fails = {{"unmap", 0x40000000}, {"remove", 0x48000000}};
  EXPECT_EQ(x(unmap_mblock({block(0x40000000, 0x1000, "tee-reserved"),
                            block(0x48000000, 0x1000, "tee-secmem"),
                            block(0x4c000000, 0x1000, "HKP")})),
            (Answer{4, 2, 0, 0}));
  // A block whose stage-2 unmap fails keeps its stage-1 mapping.
  EXPECT_EQ(api.unmaps(), (std::vector<Call>{{"unmap", 0x40000000, 0x1000},
                                             {"unmap", 0x48000000, 0x1000},
                                             {"remove", 0x48000000, 0x1000},
                                             {"unmap", 0x4c000000, 0x1000},
                                             {"remove", 0x4c000000, 0x1000}}));
  EXPECT_TRUE(api.logged(
      "unable unmap el1s2 [0x40000000][0x1000][name:tee-reserved][map:0] ipa:40000000, size:1000"));
  EXPECT_TRUE(api.logged(
      "unable unmap el2s1 [0x48000000][0x1000][name:tee-secmem][map:0] ipa:48000000, size:1000"));
  EXPECT_TRUE(api.logged("   unmapping failed...(2 errors)"));
  // Of the five calls made, two failed; the total counts only those that succeeded.
  EXPECT_TRUE(api.logged("   Total num of memunmap: 3"));
}

TEST_F(Module, WrappingBlockIsLoggedAndSkipped) {
  // 0xfffffffffffff000 + 0x2000 passes the top of the address space and ends at 0x1000. Such a
  // block isn't counted as a failure: the answer is all zeros and the next block is still handled.
  EXPECT_EQ(x(unmap_mblock({block(0xFFFFFFFFFFFFF000, 0x2000, "tee-reserved"),
                            block(0x40000000, 0x1000, "tee-reserved")})),
            (Answer{0, 0, 0, 0}));
  EXPECT_EQ(api.unmaps(), (std::vector<Call>{{"unmap", 0x40000000, 0x1000},
                                             {"remove", 0x40000000, 0x1000}}));
  EXPECT_TRUE(
      api.logged("   range wraps     [0xfffffffffffff000][0x2000][name:tee-reserved]"));
}

// A name that fills its 128 bytes without a NUL is read, compared and
// printed within them: the entry ends where the readable memory ends.
TEST_F(Module, NameWithoutNulStaysInsideItsEntry) {
  Pages p(2, 1);
  reserved_t e = block(0x40000000, 0x1000, "");
  // tee-reserved has 12 characters, and 116 more fill the 128 bytes exactly, so the copy below
  // leaves no terminator.
  std::string name = "tee-reserved" + std::string(116, 'x');
  memcpy(e.name, name.data(), 128);
  uint64_t at = p.addr(4096 - sizeof(reserved_t));
  memcpy(p.at(4096 - sizeof(reserved_t)), &e, sizeof(e));
  // This must follow the copy of the entry, which would overwrite it. With non-zero padding, a
  // print that ran past the name would put a y before the closing bracket, and the log check would
  // fail.
  memset(p.at(4096 - 4), 'y', 4);  // the entry's padding, after the name
  EXPECT_EQ(x(hvc(0x84000001, 1, at, p.addr(), sizeof(e), 4096)), (Answer{0, 0, 0, 0}));
  EXPECT_TRUE(api.logged("   unmapping el1s2 [0x40000000][0x1000][name:" + name + "]"));
  EXPECT_EQ(x(hvc(0x84000002, 1, at, p.addr(), sizeof(e), 4096, 0x40000000, 0)),
            (Answer{0, 1, 0, 0}));
  EXPECT_TRUE(api.logged("0x40000000 in " + name));
}

// --- 0x84000003 ---------------------------------------------------------------------

TEST_F(Module, LaterRegionIsUnmappedFirstAndItsSubsetsSkipped) {
  // The arguments of region are its number, start and end. The walk runs from the last entry to
  // the first, so region 5 is unmapped first, and region 3, wholly inside it, needs no calls of
  // its own.
  EXPECT_EQ(x(unmap_emi({region(3, 0x100000, 0x200000), region(5, 0x80000, 0x300000)})),
            (Answer{0, 0, 0, 0}));
  EXPECT_EQ(api.unmaps(), (std::vector<Call>{{"unmap", 0x80000, 0x280000},
                                             {"plus", 0x80000, 0x280000, 0, 1},
                                             {"remove", 0x80000, 0x280000}}));
  for (const char *l : {"   [SR:05] subset> [SR:03][100000][200000]",
                        "unmapping kr-el1s2 [SR:05][80000][300000][ipa:80000][size:0x280000]",
                        "unmapping lk-el1s2 [SR:05][80000][300000][ipa:80000][size:0x280000]",
                        "unmapping vq-el2s1 [SR:05][80000][300000][ipa:80000][size:0x280000]",
                        "   Total num of memunmap: 3"})
    EXPECT_TRUE(api.logged(l)) << l;
}

TEST_F(Module, SubsetNeedsBothEnabledAndALaterCover) {
  // A region is skipped only when an enabled entry later in the table contains it; region numbers
  // don't matter, as the case with 5 before 3 shows. Equal ranges count as contained, but since
  // only later entries are looked at, the last of them is still unmapped. With three regions the
  // cover is the middle entry, so comparing with the last one alone wouldn't do.
  struct {
    const char *what;
    std::vector<unmap_region> table;
    std::vector<uint64_t> unmapped;  // ipas of kernel stage-2 unmaps, in order
  } cases[] = {
      {"cover disabled", {region(3, 0x100000, 0x200000), region(5, 0x80000, 0x300000, 0)},
       {0x100000}},
      {"cover earlier", {region(5, 0x80000, 0x300000), region(3, 0x100000, 0x200000)},
       {0x100000, 0x80000}},
      {"not inside", {region(3, 0x100000, 0x400000), region(5, 0x80000, 0x300000)},
       {0x80000, 0x100000}},
      {"equal ranges", {region(3, 0x100000, 0x200000), region(5, 0x100000, 0x200000)},
       {0x100000}},
      {"three, middle covers first", {region(1, 0x1000, 0x2000), region(2, 0, 0x10000),
                                      region(3, 0x20000, 0x30000)},
       {0x20000, 0}},
  };
  for (auto &c : cases) {
    ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
    api.calls.clear();
    EXPECT_EQ(x(unmap_emi(c.table)), (Answer{0, 0, 0, 0})) << c.what;
    std::vector<uint64_t> got;
    // Each region that isn't skipped calls three tables at the same address; keeping only the
    // unmap calls leaves one address per region.
    for (const Call &k : api.unmaps())
      if (k.fn == "unmap") got.push_back(k.a);
    EXPECT_EQ(got, c.unmapped) << c.what;
  }
}

TEST_F(Module, DisabledWrappingAndPagelessRegionsAreSkipped) {
  // Region 4 has flag 2, which doesn't count as enabled, but its range is still worked out for the
  // log: 0x8800 to 0xa800 holds one whole page, at 0x9000. Region 2 ends below its start, and both
  // ends of region 3 round to 0x7000. None of these is a failure.
  EXPECT_EQ(x(unmap_emi({region(1, 0x1000, 0x3000, 0), region(2, 0x5000, 0x4000),
                         region(3, 0x6800, 0x7000), region(4, 0x8800, 0xA800, 2)})),
            (Answer{0, 0, 0, 0}));
  EXPECT_TRUE(api.unmaps().empty());
  for (const char *l : {"       not enabled [SR:01][1000][3000][ipa:1000][size:0x2000]",
                        "       not enabled [SR:04][8800][a800][ipa:9000][size:0x1000]",
                        "       range wraps [SR:02][5000][4000]",
                        "     no whole page [SR:03][6800][7000][ipa:7000][size:0x0]"})
    EXPECT_TRUE(api.logged(l)) << l;
}

// The answer names the first failure: its region and its table (1 the
// kernel's stage 2, 2 either other), also when that region is 0.
TEST_F(Module, FirstFailureIsKept) {
  struct {
    const char *what;
    std::vector<Fail_rule> fails;
    Answer want;
    // A failed kernel stage 2 skips the other two tables of that region, so a case with one makes
    // 1 + 3 = 4 calls. A failed lk unmap doesn't stop stage 1, so those cases make all 6.
    size_t calls;
  } cases[] = {
      // Walked last to first: region 7 (0x7000), then region 0 (0x0000).
      {"kernel stage 2 of region 7", {{"unmap", 0x7000}}, {4, 1, 7, 1}, 4},
      {"lk stage 2 of region 7, then kernel of 0", {{"plus", 0x7000}, {"unmap", 0x0}},
       {4, 2, 7, 2}, 4},
      {"stage 1 of region 7, then kernel of 0", {{"remove", 0x7000}, {"unmap", 0x0}},
       {4, 2, 7, 2}, 4},
      {"only region 0", {{"unmap", 0x0}}, {4, 1, 0, 1}, 4},
      {"lk and stage 1 of region 0", {{"plus", 0x0}, {"remove", 0x0}}, {4, 2, 0, 2}, 6},
      {"lk and stage 1 of region 7", {{"plus", 0x7000}, {"remove", 0x7000}}, {4, 2, 7, 2}, 6},
  };
  for (auto &c : cases) {
    ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
    api.calls.clear();
    // An address of 0x0 in a rule means address 0, where region 0 lies, not any address.
    api.fails = c.fails;
    EXPECT_EQ(x(unmap_emi({region(0, 0x0, 0x1000), region(7, 0x7000, 0x8000)})), c.want)
        << c.what;
    EXPECT_EQ(api.unmaps().size(), c.calls) << c.what;
  }
}

// Region 0 failing first, then region 9 failing: the answer keeps region 0.
TEST_F(Module, FailingRegion0IsNotReplacedByALaterFailure) {
  // Region 0 stands last in the table and so is walked first. Its number is 0, so the number alone
  // can't tell whether a failure has been kept.
  api.fails = {{"plus", 0x1000}, {"unmap", 0x9000}};
  EXPECT_EQ(x(unmap_emi({region(9, 0x9000, 0xA000), region(0, 0x1000, 0x2000)})),
            (Answer{4, 2, 0, 2}));
  EXPECT_TRUE(
      api.logged("unmap lk-el1s2 err [SR:00][1000][2000][ipa:1000][size:0x1000]"));
  EXPECT_TRUE(
      api.logged("unmap kr-el1s2 err [SR:09][9000][a000][ipa:9000][size:0x1000]"));
  EXPECT_TRUE(api.logged("   unmapping failed...(2 errors)"));
  // Region 0 succeeds in the kernel's stage 2 and in stage 1; region 9 stops at its failed first
  // call and adds nothing.
  EXPECT_TRUE(api.logged("   Total num of memunmap: 2"));
}

// --- 0x84000002 ---------------------------------------------------------------------

TEST_F(Module, QueryOverBlocks) {
  // The query compares with the block as given, not with its whole pages: the first block,
  // 0x40000800 to 0x40001800, holds no whole page to unmap, yet its bytes are found. The last
  // entry wraps and matches nothing, not even an address above its start.
  std::vector<reserved_t> table = {block(0x40000800, 0x1000, "tee-reserved"),
                                   block(0x48000000, 0x1000, "not-listed"),
                                   block(0x50000000, 0x1000, "vq", 1),
                                   block(0xFFFFFFFFFFFFF000, 0x2000, "tee-secmem")};
  struct {
    uint64_t addr;
    Answer want;
    const char *line;
  } cases[] = {
      {0x40000800, {0, 1, 0, 0}, "0x40000800 in tee-reserved"},  // raw start, not rounded
      {0x400017ff, {0, 1, 0, 0}, "0x400017ff in tee-reserved"},
      {0x40001800, {5, 0, 0, 0}, "0x40001800 not in any region"},
      {0x48000000, {5, 0, 0, 0}, "0x48000000 not in any region"},  // name not listed
      {0x50000fff, {0, 1, 0, 0}, "0x50000fff in vq"},              // whatever its mapping
      {0xFFFFFFFFFFFFF800, {5, 0, 0, 0}, "0xfffffffffffff800 not in any region"},
  };
  for (auto &c : cases) {
    // A query, too, is accepted once per initialisation.
    ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
    api.log.clear();
    EXPECT_EQ(x(query_mblock(table, c.addr)), c.want) << std::hex << c.addr;
    EXPECT_TRUE(api.logged(c.line)) << c.line;
    EXPECT_TRUE(api.unmaps().empty()) << "a query unmaps nothing";
  }
}

TEST_F(Module, QueryOverRegionsUsesWholePagesOfEnabledRegions) {
  // Region 1 holds the whole pages 0x11000 to 0x13000 and lies inside region 4. The search runs
  // from first to last and doesn't skip subsets, so 0x11000 is found in region 1, while 0x10800,
  // in its partial first page, falls through to region 4. Ends are exclusive: 0x3ffff is in region
  // 3 and 0x40000 isn't.
  std::vector<unmap_region> table = {region(1, 0x10800, 0x13800), region(2, 0x20000, 0x30000, 0),
                                     region(3, 0x30000, 0x40000), region(4, 0x10000, 0x20000)};
  struct {
    uint64_t addr;
    Answer want;
    const char *line;
  } cases[] = {
      {0x11000, {0, 1, 0, 0}, "0x11000 in [SR:1][10800][13800][ipa:11000][size:2000]"},
      {0x10800, {0, 1, 0, 0}, "0x10800 in [SR:4][10000][20000][ipa:10000][size:10000]"},
      {0x25000, {5, 0, 0, 0}, "0x25000 not in any region"},  // disabled
      {0x3ffff, {0, 1, 0, 0}, "0x3ffff in [SR:3][30000][40000][ipa:30000][size:10000]"},
      {0x40000, {5, 0, 0, 0}, "0x40000 not in any region"},
  };
  for (auto &c : cases) {
    ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
    api.log.clear();
    EXPECT_EQ(x(query_emi(table, c.addr)), c.want) << std::hex << c.addr;
    // The query prints SR:1 and size:2000 where the walk prints SR:01 and size:0x2000, so the
    // expected texts can't be shared.
    EXPECT_TRUE(api.logged(c.line)) << c.line;
  }
}

}  // namespace
}  // namespace memunmap_test
