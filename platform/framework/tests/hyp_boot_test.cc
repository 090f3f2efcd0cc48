// The normal world's start on the hypervisor across processes: fwkernel
// starts hyp_standin with the unmap module over the normal world's DRAM,
// and the fw_client program reads the board's reserved memory and issues
// the three start-up hypercalls.
#include <gtest/gtest.h>

#include "fw_hyp_boot.h"
#include "fw_system.h"
#include "process.h"

namespace {

using fwk::test::Fw_system;

const std::string Hypervisor = "hypervisor hyp_standin ../hyp/memunmap.elf";

hyp::test::Run hyp_boot(Fw_system &sys) {
  return hyp::test::run(hyp::test::program("fw_client"), {"--dir", sys.dir(), "hyp-boot"});
}

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Blocks of every form: a region, a named area, an unaligned block of the
// normal world's DRAM that two prefixes match ("vq" and its own), one that
// stays mapped, and one whose name the module does not unmap.
TEST(HypBoot, NormalWorldStartRemovesTheReservedBlocks) {
  Fw_system sys({}, 0.01,
                {Hypervisor, "area htee_shm 0x2000", "reserved tee-secmem chunk",
                 "reserved sapu-htee-shm htee_shm", "reserved vq-tee-static-shm 0x2f000800 0x3000",
                 "reserved atf-reserved 0x2f100000 0x10000 keep", "reserved ramoops 0x2f200000 0x10000"});
  ASSERT_TRUE(sys.ok());

  std::vector<fwc::Reserved_block> blocks;
  std::string err;
  ASSERT_TRUE(fwc::read_reserved_memory(sys.dir(), &blocks, &err)) << err;
  ASSERT_EQ(blocks.size(), 5u);
  const uint64_t area = blocks[1].pa;
  struct Want {
    const char *name;
    uint64_t pa, size;
    uint32_t mapping;
  } want[] = {{"tee-secmem", 0x60000000, 0x8000000, 0},
              {"sapu-htee-shm", area, 0x2000, 0},
              {"vq-tee-static-shm", 0x2f000800, 0x3000, 0},
              {"atf-reserved", 0x2f100000, 0x10000, 1},
              {"ramoops", 0x2f200000, 0x10000, 0}};
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(blocks[i].name, want[i].name);
    EXPECT_EQ(blocks[i].pa, want[i].pa);
    EXPECT_EQ(blocks[i].size, want[i].size);
    EXPECT_EQ(blocks[i].mapping, want[i].mapping);
  }
  EXPECT_TRUE(area >= 0x40000000 && area < 0x50000000) << "the area lies in secure memory";

  hyp::test::Run r = hyp_boot(sys);
  ASSERT_EQ(r.status, 0) << r.out;
  // The query asks for the middle of the first block.
  for (const char *line : {"fw_client: 0x84000001 unmap the reserved blocks: answer {0x0, 0x0, 0x0, 0x0}",
                           "fw_client: 0x84000002 is 0x64000000 in a reserved block: answer {0x0, 0x1, 0x0, 0x0}",
                           "fw_client: 0x84000003 unmap the protection regions: answer {0x1, 0x84000001, 0x0, 0x0}"})
    EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;

  ASSERT_EQ(sys.ctl("hyp-stop"), "stopped");
  std::string log = sys.ctl("hyp-log");
  char removed[160];
  snprintf(removed, sizeof removed, "[0x2f001000, 0x2f003000) [0x%llx, 0x%llx) [0x60000000, 0x68000000)",
           static_cast<unsigned long long>(area), static_cast<unsigned long long>(area + 0x2000));
  for (const std::string &line :
       {std::string(" mblock reserved address: 0x2fff0000, size 0x2f8"),  // the table fw_client wrote
        std::string("   unmapping el1s2 [0x2f001000][0x2000][name:vq-tee-static-shm]"),
        std::string("   no unmap        [0x2f100000][0x10000][name:atf-reserved][map:1]"),
        std::string("   Total num of memunmap: 8"),
        "[hyp] removed from el1s2 map (vm 0, kernel): " + std::string(removed),
        std::string("[hyp] removed from el1s2 map (vm 1, lk): empty"),
        "[hyp] removed from el2s1 map: " + std::string(removed)})
    EXPECT_TRUE(has_line(log, line)) << line << "\n" << log;
}

// The configuration's options reach the hypervisor: a failing unmap is
// answered as such, and nothing is removed.
TEST(HypBoot, HypervisorOptionsAndItsAbsence) {
  {
    Fw_system sys({}, 0.01,
                  {Hypervisor + " --fail vq_vmmap_unmap_region:call=1", "reserved HKP 0x2f000000 0x1000"});
    ASSERT_TRUE(sys.ok());
    hyp::test::Run r = hyp_boot(sys);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has_line(r.out, "fw_client: 0x84000001 unmap the reserved blocks: answer {0x4, 0x1, 0x0, 0x0}"))
        << r.out;
    ASSERT_EQ(sys.ctl("hyp-stop"), "stopped");
    EXPECT_TRUE(has_line(sys.ctl("hyp-log"), "[hyp] removed from el1s2 map (vm 0, kernel): empty"));
  }
  {
    Fw_system sys({}, 0.01, {"reserved HKP 0x2f000000 0x1000"});
    ASSERT_TRUE(sys.ok());
    EXPECT_EQ(sys.ctl("reserved-memory"), "HKP 0x2f000000 0x1000 0\n");
    EXPECT_EQ(hyp_boot(sys).status, 1) << "no hypervisor to call";
    EXPECT_EQ(sys.ctl("hyp-stop"), "error: no hypervisor");
  }
}

TEST(HypBoot, ConfigurationErrorsStopTheKernel) {
  struct {
    const char *what;
    std::vector<std::string> config;
  } cases[] = {
      {"no such region or area", {"reserved tee-secmem nowhere"}},
      {"a block outside the physical map", {"reserved vq 0x90000000 0x1000"}},
      {"a block across two regions",
       {"reserved vq 0x2ffff000 0x2000", "region probe_dev device 0x30000000 0x1000"}},
      {"a block without size", {"reserved vq 0x2f000000"}},
      {"a last word other than keep", {"reserved vq secure mapped"}},
      {"a name too long for reserved_t", {"reserved " + std::string(128, 'v') + " secure"}},
      {"a name with a blank", {"reserved \"vq x\" secure"}},
      {"a hypervisor without module", {"hypervisor hyp_standin"}},
      {"two hypervisors", {Hypervisor, Hypervisor}},
      {"a hypervisor that does not start", {"hypervisor hyp_standin ../hyp/missing.elf"}},
  };
  for (auto &c : cases) {
    Fw_system sys({}, 0.01, c.config);
    EXPECT_FALSE(sys.ok()) << c.what;
  }
}

}  // namespace
