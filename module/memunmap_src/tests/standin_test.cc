// The built module under the hypervisor stand-in, its hypercalls issued by
// another process that writes the tables into the normal world's memory.
#include "hyp_fixture.h"

namespace {

using hyp::Api;
using hyp::Config;
using hyp::Fault;
using hyp::Range_set;
using hyp::test::Dram;
using hyp::test::Dram_size;
using hyp::test::Standin;

const Range_set All({{Dram, Dram + Dram_size}});

// Works on a copy of All. Holes are half-open address pairs, so a block given as
// 0x48100000:0x100000 on the command line becomes {0x48100000, 0x48200000} here.
Range_set without(std::vector<hyp::Range> holes) {
  Range_set s = All;
  for (const hyp::Range &r : holes) s.remove(r.lo, r.hi);
  return s;
}

// As the normal world issues them at start: the reserved blocks, a query,
// then the protection regions, which the shared flag refuses.
TEST(MemunmapStandin, NormalWorldStartUp) {
  Standin s;
  // Each block reads start:size:map flag:name. They cover a page-aligned block, one that begins
  // and ends inside a page, one that flag 1 keeps mapped, and a name that isn't listed, which
  // stays mapped although its flag is 0.
  std::vector<std::string> blocks = {
      "0x48100000:0x100000:0:tee-reserved", "0x48200800:0x3000:0:vq-tee-static-shm",
      "0x48300000:0x10000:1:atf-reserved", "0x48310000:0x1000:0:ramoops"};
  std::vector<std::string> args = {"mblock", "--dump", "6", "0x48001000"};
  args.insert(args.end(), blocks.begin(), blocks.end());
  hyp::test::Run r = s.call(args);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "answer {0x0, 0x0, 0x0, 0x0}\n");

  // The second block runs from 0x48200800 to 0x48203800. Its start rounds up to 0x48201000 and its
  // end down to 0x48203000, so the partly covered pages at both ends stay mapped.
  Range_set unmapped = without({{0x48100000, 0x48200000}, {0x48201000, 0x48203000}});
  EXPECT_EQ(s.hv().s2(0), unmapped);
  EXPECT_EQ(s.hv().s1(), unmapped);
  EXPECT_EQ(s.hv().s2(1), All) << "the lk table is not touched";
  // "vq-tee-static-shm" is unmapped for "vq" and again for its own prefix;
  // the second time its pages are already gone.
  std::vector<uint64_t> absent;
  for (const hyp::Api_call &c : s.hv().calls())
    if (c.fn == Api::vq_vmmap_unmap_region) absent.push_back(c.absent);
  EXPECT_EQ(absent, (std::vector<uint64_t>{0, 0, 0x2000}));
  // The total of 6 is one pass for tee-reserved and two for vq-tee-static-shm, each counted in
  // stage 2 and in stage 1; the repeated pass still counts as a success.
  for (const char *l : {"   unmapping el1s2 [0x48100000][0x100000][name:tee-reserved]",
                        "   unmapping el2s1 [0x48201000][0x2000][name:vq-tee-static-shm]",
                        "   no unmap        [0x48300000][0x10000][name:atf-reserved][map:1]",
                        "   Total num of memunmap: 6",
                        "el1s2 map (vm 0, kernel): [0x48000000, 0x48100000) [0x48200000, "
                        "0x48201000) [0x48203000, 0x48400000)"})
    EXPECT_TRUE(s.logged(l)) << l;

  args = {"query-mblock", "0x48001000", "0x48150000"};
  args.insert(args.end(), blocks.begin(), blocks.end());
  EXPECT_EQ(s.call(args).out, "answer {0x0, 0x1, 0x0, 0x0}\n");
  EXPECT_TRUE(s.logged("0x48150000 in tee-reserved"));

  // The block walk and the first query have each used up their one turn. Regions share the walk's
  // turn, so this call is refused with 0x84000001, and a second query with 0x84000002.
  EXPECT_EQ(s.call({"emi", "0x48002000", "1:1:0x48380000:0x48390000"}).out,
            "answer {0x1, 0x84000001, 0x0, 0x0}\n");
  EXPECT_EQ(s.call({"query-mblock", "0x48001000", "0x48150000"}).out,
            "answer {0x1, 0x84000002, 0x0, 0x0}\n");
  EXPECT_EQ(s.hv().s2(0), unmapped);
}

TEST(MemunmapStandin, ProtectionRegionsLeaveAllThreeTables) {
  Standin s;
  // A region reads number:enabled:start:end, with an end where a block has a size.
  hyp::test::Run r = s.call({"emi", "--dump", "1", "0x48001000", "3:1:0x48100000:0x48200000",
                             "5:1:0x48080000:0x48300000", "6:0:0x48380000:0x48390000"});
  EXPECT_EQ(r.out, "answer {0x0, 0x0, 0x0, 0x0}\n");
  // Region 5 alone makes this hole: region 3 lies inside it, and region 6 is disabled, so its
  // pages stay. The total of 3 below is that one region in three tables.
  Range_set unmapped = without({{0x48080000, 0x48300000}});
  EXPECT_EQ(s.hv().s2(0), unmapped);
  EXPECT_EQ(s.hv().s2(1), unmapped);
  EXPECT_EQ(s.hv().s1(), unmapped);
  for (const char *l : {"   [SR:05] subset> [SR:03][48100000][48200000]",
                        "       not enabled [SR:06][48380000][48390000][ipa:48380000][size:0x10000]",
                        "   Total num of memunmap: 3",
                        "el1s2 map (vm 1, lk): [0x48000000, 0x48080000) [0x48300000, 0x48400000)"})
    EXPECT_TRUE(s.logged(l)) << l;
  // Blocks are refused after a region walk too, while the query still has its own turn.
  EXPECT_EQ(s.call({"mblock", "0x48001000", "0x48100000:0x1000:0:HKP"}).out,
            "answer {0x1, 0x84000001, 0x0, 0x0}\n");
  EXPECT_EQ(s.call({"query-emi", "0x48001000", "0x48090000", "5:1:0x48080000:0x48300000"}).out,
            "answer {0x0, 0x1, 0x0, 0x0}\n");
}

TEST(MemunmapStandin, InjectedFailures) {
  const std::vector<std::string> regions = {"emi", "0x48001000", "0:1:0x48010000:0x48020000",
                                            "2:1:0x48100000:0x48110000",
                                            "5:1:0x48200000:0x48210000"};
  const std::vector<std::string> blocks = {"mblock", "0x48001000", "0x48100000:0x1000:0:HKP",
                                           "0x48200000:0x1000:0:tee-secmem"};
  // A fault gives the call, which matching call fails (0 for every one), an address range (0, 0
  // for any) and the error returned. A region answer holds the number of failures, then the first
  // failing region and its table: with every lk unmap failing for regions 5, 2 and 0, and stage 1
  // for region 0, that is 4 failures, the first at region 5, table 2. A table that can't be mapped
  // answers 3 and the error itself, -12 as -0xc.
  struct {
    const char *what;
    std::vector<Fault> faults;
    const std::vector<std::string> &call;
    const char *answer;
  } cases[] = {
      // Regions are walked 5, 2, 0.
      {"kernel stage 2 of region 5", {{Api::vq_vmmap_unmap_region, 0, 0x48200000, 0x48201000, -5}},
       regions, "answer {0x4, 0x1, 0x5, 0x1}\n"},
      {"second lk unmap (region 2)", {{Api::vq_vmmap_unmap_region_plus, 2, 0, 0, -9}}, regions,
       "answer {0x4, 0x1, 0x2, 0x2}\n"},
      {"stage 1 of region 0, then every lk unmap",
       {{Api::vq_mmap_remove_dynamic_region, 0, 0x48010000, 0x48011000, -9},
        {Api::vq_vmmap_unmap_region_plus, 0, 0, 0, -9}},
       regions, "answer {0x4, 0x4, 0x5, 0x2}\n"},
      {"region 0 alone", {{Api::vq_mmap_remove_dynamic_region, 0, 0x48010000, 0x48011000, -9}},
       regions, "answer {0x4, 0x1, 0x0, 0x2}\n"},
      {"first block's stage 2", {{Api::vq_vmmap_unmap_region, 1, 0, 0, -5}}, blocks,
       "answer {0x4, 0x1, 0x0, 0x0}\n"},
      {"table not mappable (blocks)", {{Api::vq_mmap_add_dynamic_region, 0, 0, 0, -12}}, blocks,
       "answer {0x3, -0xc, 0x0, 0x0}\n"},
      {"table not mappable (regions)", {{Api::vq_mmap_add_dynamic_region, 0, 0, 0, -12}}, regions,
       "answer {0x3, -0xc, 0x0, 0x0}\n"},
  };
  for (auto &c : cases) {
    Config cfg;
    cfg.faults = c.faults;
    Standin s(cfg);
    EXPECT_EQ(s.call(c.call).out, c.answer) << c.what;
  }
}

TEST(MemunmapStandin, QueryTableRemovalFailure) {
  Config cfg;
  // A region query unmaps no region, so the first stage-1 removal is that of the table's own
  // mapping. Its failure replaces the result: the same query answers {0x0, 0x1, 0x0, 0x0} when the
  // removal works.
  cfg.faults = {{Api::vq_mmap_remove_dynamic_region, 1, 0, 0, -9}};
  Standin s(cfg);
  EXPECT_EQ(s.call({"query-emi", "0x48001000", "0x48090000", "5:1:0x48080000:0x48300000"}).out,
            "answer {0x3, -0x9, 0x0, 0x0}\n");
  EXPECT_TRUE(
      s.logged("is_addr_in_emimpu_region: unmap_region_info unmapping failed...(error:-9)"));
}

// A table that does not lie in the pages the caller names is refused unread.
TEST(MemunmapStandin, TableOutsideTheNamedPagesIsRefused) {
  Standin s;
  // The caller names only the page at 0x48000000, but the table lies at 0x48003000. HKP is a
  // listed name, so acting on the table would have cost the kernel's map a page.
  EXPECT_EQ(s.call({"--map", "0x48000000:0x1000", "mblock", "0x48003000",
                    "0x48100000:0x1000:0:HKP"})
                .out,
            "answer {0x3, -0x16, 0x0, 0x0}\n");
  EXPECT_EQ(s.hv().s2(0), All);
  EXPECT_TRUE(s.logged("   mblock reserved table outside the mapped range..."));
}

// The program: configured on its command line, its log on standard output,
// the models printed when it is stopped.
TEST(MemunmapStandin, Program) {
  hyp::test::Tmp_dir d;
  std::string sock = d.path() + "/hyp.sock", mem = hyp::test::dram_spec(d);
  hyp::test::Process p(hyp::test::program("hyp_standin"),
                       {"--module", hyp::test::module_path(), "--socket", sock, "--memory", mem,
                        "--s2-lk", "0x48000000-0x48200000", "--fail",
                        "vq_vmmap_unmap_region_plus:range=0x48100000-0x48101000:error=-9",
                        "--ddr-reserve-mode", "1"});
  ASSERT_TRUE(p.wait_for("[hyp] serving hypercalls on "));
  auto call = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"--socket", sock, "--memory", mem};
    all.insert(all.end(), args.begin(), args.end());
    return hyp::test::run(hyp::test::program("hyp_call"), all).out;
  };
  // Region 8 goes first and lies outside lk's map, which isn't an error. Region 7 then fails in
  // lk's table only, so the kernel loses both ranges and lk's map stays whole.
  EXPECT_EQ(call({"emi", "0x48001000", "7:1:0x48100000:0x48110000", "8:1:0x48300000:0x48301000"}),
            "answer {0x4, 0x1, 0x7, 0x2}\n");
  EXPECT_EQ(call({"raw", "0x12345678"}), "answer {-0x1, 0x0, 0x0, 0x0}\n");
  EXPECT_EQ(p.stop(SIGTERM), 0);
  const std::string &out = p.output();
  for (const char *l : {"\n is_ddr_reserve_mode = 1 \n",
                        "\nunmap lk-el1s2 err [SR:07][48100000][48110000][ipa:48100000][size:0x10000]\n",
                        "\n   unmapping failed...(1 errors)\n",
                        "\n[hyp] el1s2 map (vm 0, kernel): [0x48000000, 0x48100000) [0x48110000, "
                        "0x48300000) [0x48301000, 0x48400000)\n",
                        "\n[hyp] el1s2 map (vm 1, lk): [0x48000000, 0x48200000)\n",
                        "\n[hyp] stopped\n"})
    EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
}

}  // namespace
