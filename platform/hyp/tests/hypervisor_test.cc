// The stand-in's dispatch, its API functions as the module calls them, and
// its configuration.
#include <sys/mman.h>

#include "hyp_fixture.h"
#include "memunmap_hvc.h"

namespace hyp {
namespace {

using test::Dram;
using test::Standin;

// Zero-initialising the entry supplies the bytes after the name, since the copy leaves out the
// terminator. The name must fit the field, as the copy has no limit of its own.
reserved_t block(uint64_t start, uint64_t size, const char *name, uint32_t mapping = 0) {
  reserved_t r{};
  r.start = start;
  r.size = size;
  r.mapping = mapping;
  memcpy(r.name, name, strlen(name));
  return r;
}

// Picks the first four result registers, so that a whole answer can be compared with one expected
// vector.
std::vector<uint64_t> answer(const Hvc_answer &a) { return {a.x[0], a.x[1], a.x[2], a.x[3]}; }
constexpr uint64_t U = Hvc_unknown_function;

// --- Dispatch -----------------------------------------------------------------------------

TEST(HypDispatch, FastCallsOfOwner4ReachTheModule) {
  Standin s;
  ASSERT_TRUE(s.hv().has_handler(4));
  // In the calling convention bit 31 marks a fast call, bit 30 the 64-bit form and bits 24 to 29
  // the owner, so 0x84000004 is fast, 32-bit, owner 4, function 4. The two refusals differ: the
  // module answers 2 and echoes the function number in x1, while the dispatcher answers U with
  // zeros. That shows who handled a call.
  struct {
    uint64_t x0;
    std::vector<uint64_t> want;
  } cases[] = {
      {0x84000004, {2, 0x84000004, 0, 0}},  // the module's own "unknown"
      {0xC4000001, {2, 0xC4000001, 0, 0}},  // 64-bit convention, owner 4
      {0x04000001, {U, 0, 0, 0}},           // not a fast call
      {0x83000001, {U, 0, 0, 0}},           // owner 3: nobody
      {0x85000001, {U, 0, 0, 0}},           // owner 5
      {0x0, {U, 0, 0, 0}},
  };
  for (auto &c : cases)
    EXPECT_EQ(answer(s.hv().hvc({{c.x0, 1, 2, 3, 4, 5, 6, 7}})), c.want) << std::hex << c.x0;
}

TEST(HypDispatch, ModuleRegistersThroughTheTable) {
  Config c;
  // An unusual client number makes it visible that the module passes on the value it got from
  // vq_sm_register when it registers its handler.
  c.first_client_id = 9;
  c.ddr_reserve_mode = 1;
  Standin s(c);
  EXPECT_TRUE(s.logged(" is_ddr_reserve_mode = 1 "));
  EXPECT_TRUE(s.logged(" vq_sm_register, clientID = 9 "));
  EXPECT_TRUE(s.logged(" vq_eh_hvc_register ret = 0x0"));
  std::vector<Api_call> calls = s.hv().calls();
  // An assertion that ends the test, because the lines below index the first two calls.
  ASSERT_GE(calls.size(), 2u);
  // The order matters: the client has to be registered first, as its number is an argument of the
  // handler's registration for owner 4.
  EXPECT_EQ(calls[0].fn, Api::vq_sm_register);
  EXPECT_EQ(calls[0].args[0], SM_CLTYPE_HKP);
  EXPECT_EQ(calls[1].fn, Api::vq_eh_hvc_register);
  EXPECT_EQ(calls[1].args[0], 9u);
  EXPECT_EQ(calls[1].args[1], 4u);
}

// No handler: every call gets the calling convention's "unknown".
TEST(HypDispatch, WithoutAHandlerEveryCallIsUnknown) {
  struct {
    const char *what;
    Config cfg;
    int entry;
    const char *line;
  } cases[] = {
      {"a table of 40 slots", [] { Config c; c.api_cnt = 40; return c; }(), -1, nullptr},
      {"registration refused",
       [] {
         Config c;
         // With call and range left at 0 the fault still hits the registration. The module logs -5
         // as its 32-bit pattern, 0xfffffffb.
         c.faults.push_back({Api::vq_eh_hvc_register, 0, 0, 0, -5});
         return c;
       }(),
       0, " vq_eh_hvc_register ret = 0xfffffffb"},
  };
  for (auto &c : cases) {
    Standin s(c.cfg);
    // The entry returns -1 for the short table but 0 when only the registration is refused, so a
    // zero result does not prove that a handler exists.
    EXPECT_EQ(s.entry_result(), c.entry) << c.what;
    EXPECT_FALSE(s.hv().has_handler(4)) << c.what;
    if (c.line) {
      EXPECT_TRUE(s.logged(c.line)) << c.what;
    }
    EXPECT_EQ(answer(s.hv().hvc({{0x84000001}})), (std::vector<uint64_t>{U, 0, 0, 0})) << c.what;
  }
}

// --- The API functions under the module -------------------------------------------------------

// The table is mapped at its physical address in this process while the
// module reads it, and gone afterwards; its pages stay in the stage-1 map
// they were in before.
TEST(HypApi, TableIsMappedIdentityForTheCall) {
  Standin s;
  // msync fails on an unmapped page, which lets the test probe the address without touching it and
  // crashing.
  EXPECT_EQ(msync(reinterpret_cast<void *>(Dram), 4096, MS_ASYNC), -1) << "not mapped before";
  // The table starts 0x100 into its page, and table_call rounds the base down, so the region to be
  // mapped begins at Dram itself.
  Hvc_answer a = s.hv().hvc(s.table_call(MEMUNMAP_HVC_UNMAP_MBLOCK, Dram + 0x100,
                                         std::vector<reserved_t>{block(Dram + 0x10000, 0x1000, "HKP")}));
  EXPECT_EQ(answer(a), (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_EQ(msync(reinterpret_cast<void *>(Dram), 4096, MS_ASYNC), -1) << "not mapped after";
  std::vector<Api_call> calls = s.hv().calls();
  auto add = std::find_if(calls.begin(), calls.end(),
                          [](const Api_call &c) { return c.fn == Api::vq_mmap_add_dynamic_region; });
  ASSERT_NE(add, calls.end());
  EXPECT_EQ(add->args[0], Dram);
  EXPECT_EQ(add->args[1], Dram) << "va = pa";
  EXPECT_EQ(add->args[3], 0x2au);
  EXPECT_TRUE(s.hv().s1().contains(Dram)) << "the table's page stays in the static map";
  EXPECT_FALSE(s.hv().s1().contains(Dram + 0x10000));
}

// Unmapping pages that are not mapped succeeds and is recorded.
TEST(HypApi, UnmappingUnmappedPagesSucceeds) {
  Config c;
  // The kernel's map ends one page into the block, which spans Dram + 0x10000 to Dram + 0x13000.
  // Of its 0x3000 bytes, 0x1000 are mapped and 0x2000 are absent.
  c.s2_kernel = std::vector<Range>{{Dram, Dram + 0x11000}};
  // A set that is present but empty starts the stage-1 map with nothing in it, unlike an unset
  // one, so all 0x3000 bytes of the block are absent there.
  c.s1 = std::vector<Range>{};
  Standin s(c);
  Hvc_answer a = s.hv().hvc(s.table_call(MEMUNMAP_HVC_UNMAP_MBLOCK, Dram,
                                         std::vector<reserved_t>{block(Dram + 0x10000, 0x3000, "HKP")}));
  EXPECT_EQ(answer(a), (std::vector<uint64_t>{0, 0, 0, 0}));
  uint64_t s2_absent = 0, s1_absent = 0;
  for (const Api_call &k : s.hv().calls()) {
    if (k.fn == Api::vq_vmmap_unmap_region) s2_absent = k.absent;
    // The address has to be checked as well, because the table's own region, at Dram, is taken
    // away through the same function.
    if (k.fn == Api::vq_mmap_remove_dynamic_region && k.args[0] == Dram + 0x10000) s1_absent = k.absent;
  }
  EXPECT_EQ(s2_absent, 0x2000u);
  EXPECT_EQ(s1_absent, 0x3000u);
  // Only the part of the block that had been mapped is gone: the old end, 0x48011000, has moved
  // down to 0x48010000.
  EXPECT_EQ(s.hv().s2(0).str(), "[0x48000000, 0x48010000)");
  EXPECT_TRUE(s.hv().s1().empty()) << "the table's page went with its region";
  // Removed: what was mapped at start only; the table's page, added and
  // taken away for the call, is not among it.
  EXPECT_EQ(s.hv().removed_lines(),
            (std::vector<std::string>{"removed from el1s2 map (vm 0, kernel): [0x48010000, 0x48011000)",
                                      "removed from el1s2 map (vm 1, lk): empty",
                                      "removed from el2s1 map: empty"}));
}

TEST(HypApi, TableMappingFailures) {
  struct {
    const char *what;
    uint64_t at;
    Config cfg;
    int64_t error;
  } cases[] = {
      {"outside physical memory", 0x60000000, {}, Hyp_efault},
      {"injected on the call", Dram,
       [] {
         Config c;
         // Call number 1 selects the first call of the function, whatever its address.
         c.faults.push_back({Api::vq_mmap_add_dynamic_region, 1, 0, 0, -12});
         return c;
       }(),
       -12},
      {"injected on the range", Dram + 0x5000,
       [] {
         Config c;
         // The call number is 0 here, so the fault is picked by address: the table's page is
         // exactly the range given.
         c.faults.push_back({Api::vq_mmap_add_dynamic_region, 0, Dram + 0x5000, Dram + 0x6000, -7});
         return c;
       }(),
       -7},
  };
  for (auto &c : cases) {
    Standin s(c.cfg);
    // The request is written by hand because table_call must store entries through the DRAM view,
    // which does not reach the first case's address. It announces no entries but still asks for
    // one page to be mapped.
    Hvc_request r{{MEMUNMAP_HVC_UNMAP_MBLOCK, 0, c.at, c.at, 0, 0x1000}};
    // Status 3 comes with the API's error in x1, sign-extended to 64 bits: -12 is expected as
    // 0xfffffffffffffff4.
    EXPECT_EQ(answer(s.hv().hvc(r)), (std::vector<uint64_t>{3, uint64_t(c.error), 0, 0})) << c.what;
  }
}

// A block that covers the caller's own table leaves the table readable until
// the module removes the table's mapping itself.
TEST(HypApi, BlockCoveringTheTableKeepsTheTableMappedUntilItsRemoval) {
  Standin s;
  // The table, at Dram + 0x800, lies inside the first block. The second block shows that its entry
  // was still acted on although the first one covers the page holding it.
  std::vector<reserved_t> t = {block(Dram, 0x10000, "tee-reserved"),
                               block(Dram + 0x20000, 0x1000, "HKP")};
  EXPECT_EQ(answer(s.hv().hvc(s.table_call(MEMUNMAP_HVC_UNMAP_MBLOCK, Dram + 0x800, t))),
            (std::vector<uint64_t>{0, 0, 0, 0}));
  EXPECT_TRUE(s.logged("   Total num of memunmap: 4"));
  // From the DRAM, 0x48000000 to 0x48400000, the first block takes the lowest 0x10000 bytes and
  // the second a single page at 0x48020000, which leaves two ranges.
  EXPECT_EQ(s.hv().s2(0).str(), "[0x48010000, 0x48020000) [0x48021000, 0x48400000)");
}

// --- Configuration ---------------------------------------------------------------------------

TEST(HypConfig, Faults) {
  // Parts left out of the text take defaults: any call, no range and error -5. Refused are a
  // function that cannot be made to fail, a reversed range, an error of 0, which would mean
  // success, and an unknown key.
  struct {
    const char *text;
    bool ok;
    Fault want;
  } cases[] = {
      {"vq_vmmap_unmap_region", true, {Api::vq_vmmap_unmap_region, 0, 0, 0, -5}},
      {"vq_vmmap_unmap_region_plus:call=2:error=-12", true,
       {Api::vq_vmmap_unmap_region_plus, 2, 0, 0, -12}},
      {"vq_mmap_remove_dynamic_region:range=0x1000-0x2000", true,
       {Api::vq_mmap_remove_dynamic_region, 0, 0x1000, 0x2000, -5}},
      {"hkp_printf", false, {}},
      {"vq_vmmap_unmap_region:range=0x2000-0x1000", false, {}},
      {"vq_vmmap_unmap_region:error=0", false, {}},
      {"vq_vmmap_unmap_region:when=1", false, {}},
  };
  for (auto &c : cases) {
    Fault f{};
    std::string err;
    EXPECT_EQ(parse_fault(c.text, &f, &err), c.ok) << c.text;
    // After a refusal only the return value counts, so the output is not compared.
    if (!c.ok) continue;
    EXPECT_EQ(f.fn, c.want.fn) << c.text;
    EXPECT_EQ(f.call, c.want.call) << c.text;
    EXPECT_EQ(f.lo, c.want.lo) << c.text;
    EXPECT_EQ(f.hi, c.want.hi) << c.text;
    EXPECT_EQ(f.error, c.want.error) << c.text;
  }
}

TEST(HypConfig, MemoryRegions) {
  // The good cases cover a file, a descriptor, neither of them, and a path with a colon. The bad
  // ones have a PA off by 0x800, a zero size, an end that wraps round to 0x1000, no size, and a
  // descriptor that is not a number.
  struct {
    const char *text;
    bool ok;
    uint64_t pa, size;
    const char *path;
    int fd;
  } cases[] = {
      {"0x48000000:0x100000:/tmp/dram", true, 0x48000000, 0x100000, "/tmp/dram", -1},
      {"0x48000000:0x100000:fd:5", true, 0x48000000, 0x100000, "", 5},
      {"0x48000000:0x100000", true, 0x48000000, 0x100000, "", -1},
      {"0x48000000:0x100000:/a:b", true, 0x48000000, 0x100000, "/a:b", -1},
      {"0x48000800:0x100000:/tmp/x", false, 0, 0, "", -1},
      {"0x48000000:0:/tmp/x", false, 0, 0, "", -1},
      {"0xfffffffffffff000:0x2000:/x", false, 0, 0, "", -1},
      {"0x48000000", false, 0, 0, "", -1},
      {"0x48000000:0x1000:fd:x", false, 0, 0, "", -1},
  };
  for (auto &c : cases) {
    // A fresh spec for each case lets the expected -1 show that the parser leaves the descriptor
    // unset when the text names none.
    Phys_region_spec s;
    std::string err;
    EXPECT_EQ(parse_phys_region(c.text, &s, &err), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(s.pa, c.pa);
    EXPECT_EQ(s.size, c.size);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.fd, c.fd);
  }
}

}  // namespace
}  // namespace hyp
