// The memory-map service in process, over this process's own root pager and
// physical map: what each request is answered, which requests are refused,
// and what MAP_OP_FREE frees.
#include "tz_memory_server.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/mem.h"
#include "test_support.h"

using namespace wymap;
namespace Fpage = kern::Fpage;

namespace {

// Test memory beside the default regions of the physical map.
constexpr uint64_t Nw_base = 0xA0000000, Nw_size = 8 << 20;
// Ends at 0x48400000, so a 2 MiB block at Sec_base + 0x200000 just fits, while an 8 MiB block at
// Sec_base does not.
constexpr uint64_t Sec_base = 0x48000000, Sec_size = 4 << 20;
constexpr uint64_t Dev_base = 0x4C000000, Dev_size = 1 << 20;

// Shares the added physical regions and one sigma0 capability among the tests. Each test builds
// its own servers on that capability, so granted_regions() starts at 0 and counts only what the
// test itself mapped.
class Memory_server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const kern::Phys_region &r :
         {kern::Phys_region{"t_nw", Nw_base, Nw_size, kern::Phys_kind::Normal_world},
          kern::Phys_region{"t_sec", Sec_base, Sec_size, kern::Phys_kind::Secure},
          kern::Phys_region{"t_dev", Dev_base, Dev_size, kern::Phys_kind::Device}}) {
      // Err::Exist counts as success, so setup still passes when the region is already in the map,
      // as on a repeated run within one process.
      long r2 = kern::phys_add_region(r);
      ASSERT_TRUE(r2 == 0 || r2 == kern::Err::Exist) << r.name;
    }
    sigma0_ = kern::cap_alloc();
    ASSERT_EQ(kern::create_sigma0(sigma0_), 0);
  }

  // Copies of what the reply left in the message registers, taken because the next request clears
  // them. The three addresses stay 0 when the reply carries no word or no item, as a refusal does.
  struct Reply {
    int64_t label;
    unsigned words, items;
    uint64_t region, snd_base, fpage;
  };

  // Runs one request through dispatch, as the registry would.
  static Reply request(TZ_memory_server &s, const map_request &req,
                       unsigned words = Map_request_words) {
    kern::Utcb *u = kern::utcb();
    // Clears the words of the previous request or reply, so nothing stale can pass for part of
    // this one.
    memset(u->mr, 0, sizeof(u->mr));
    map_request_store(req, u->mr);
    // The whole request is stored in any case. This count alone makes a message short: with 3, the
    // stream and the tag announce three words although more are in the registers.
    kern::Ipc_stream ios(words);
    kern::Msg_tag t = s.dispatch(0, kern::Msg_tag(0, words), ios);
    Reply r{t.label, t.words, t.items, 0, 0, 0};
    if (t.words) r.region = u->mr[0];
    if (t.items) {
      // Items follow the plain words. With one word in the reply, the item's two words are at
      // index 1 and 2.
      r.snd_base = u->mr[t.words];
      r.fpage = u->mr[t.words + 1];
    }
    return r;
  }

  static map_request map_req(uint64_t pa, uint64_t attr, uint64_t order) {
    return {MAP_OP_MAP, 0, pa, attr, order};
  }

  static kern::Cap_idx sigma0_;
};

kern::Cap_idx Memory_server::sigma0_ = kern::Cap_invalid;

TEST_F(Memory_server, RequestsAreAnsweredOrRefusedByServiceRangeAndOrder) {
  // Every range the client may not have is answered -13, whichever check
  // refused it; the line names the check.
  struct Case {
    const char *what;
    bool ns_service;
    // A block is 2^order bytes: 12 is 0x1000, 13 is 0x2000, 21 is 0x200000. 0xA0001000 is a
    // multiple of 0x1000 but not of 0x2000, hence the alignment refusal. Order 23 is 0x800000,
    // twice the size of the secure region.
    uint64_t pa, attr, order;
    int64_t label;
    // A part of the log text that must appear in the captured output; null where only the answer
    // matters. It tells apart refusals that share the label Access.
    const char *line;
  } cases[] = {
      {"non-secure on wymap_map_ns", true, Nw_base, 0x46, 12, 0, nullptr},
      {"secure on wymap_map", false, Sec_base, 0x06, 12, 0, nullptr},
      {"device uncached on wymap_map", false, Dev_base, 0x86, 12, 0, nullptr},
      {"normal-world memory on wymap_map", false, Nw_base + 0x200000, 0xC6, 21, 0, nullptr},
      {"secure memory on wymap_map_ns", true, Sec_base, 0x46, 12, kern::Err::Access,
       "secure mapping of 0x48000000+0x1000 refused on wymap_map_ns"},
      {"device memory on wymap_map_ns", true, Dev_base, 0xC6, 12, kern::Err::Access,
       "secure mapping of 0x4c000000+0x1000 refused on wymap_map_ns"},
      {"secure request for normal-world memory on wymap_map_ns", true, Nw_base, 0x06, 12,
       kern::Err::Access, "refused on wymap_map_ns"},
      {"pa not aligned to the order", false, Nw_base + 0x1000, 0x46, 13, kern::Err::Access,
       "physical addr 0xa0001000 is not aligned to its block size 0x2000"},
      {"pa outside the map", false, 0x10000000, 0x06, 12, kern::Err::Access,
       "physical range 0x10000000+0x1000 is not in the physical map"},
      {"block larger than its region", false, Sec_base, 0x06, 23, kern::Err::Access,
       "physical range 0x48000000+0x800000 is not in the physical map"},
      {"16-byte block", false, Sec_base, 0x06, 4, kern::Err::Access, "map memory failed! err=-1"},
      {"region alignment beyond 2^31", false, Sec_base, 0x06, 0x2C, kern::Err::Nosys,
       "reserve area failed!"},
  };
  // The last two cases pin the order of the checks. The 16-byte block is aligned and in the map,
  // so it gets as far as the mapping itself. Order 0x2C (44) is answered Nosys although Sec_base
  // is not aligned to 2^44, so the area is reserved before the address is checked.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, so the counts of 0 and 1 below do not depend on the cases
    // before.
    TZ_memory_server s(sigma0_ipc(sigma0_), c.ns_service);
    Reply r;
    std::string out =
        kern::test::capture_stdout([&] { r = request(s, map_req(c.pa, c.attr, c.order)); });
    EXPECT_EQ(r.label, c.label);
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    if (c.label != 0) {
      // A refusal must hand out nothing and must also give back any area it had reserved.
      EXPECT_EQ(r.words + r.items, 0u);
      EXPECT_EQ(s.granted_regions(), 0u);
      continue;
    }
    EXPECT_EQ(s.granted_regions(), 1u);
    // The address from the reply is the key for the free. Without this step the region would
    // outlive its case, as the reply is never really sent.
    EXPECT_EQ(request(s, {MAP_OP_FREE, 0, r.region, c.order, c.order}).label, 0);
    EXPECT_EQ(s.granted_regions(), 0u);
  }
}

TEST_F(Memory_server, MappedRegionHoldsThePhysicalPagesAndIsGrantedWithoutExecute) {
  TZ_memory_server s(sigma0_ipc(sigma0_), false);
  // Aligned to 2 MiB, which order 21 demands, and ending exactly at the end of the secure region.
  const uint64_t pa = Sec_base + 0x200000;
  auto *phys = static_cast<volatile uint64_t *>(kern::phys_ptr(pa, 0x200000));
  ASSERT_NE(phys, nullptr);
  // Marks the first and the last 8-byte word of the block (0x200000 - 8 = 0x1FFFF8), so a mapping
  // that covers only part of it shows up below.
  phys[0] = 0x5EC0DE;
  phys[0x1FFFF8 / 8] = 0x7A11;

  // Read, write and execute asked for, uncached.
  Reply r = request(s, map_req(pa, 0x87, 21));
  ASSERT_EQ(r.label, 0);
  ASSERT_EQ(r.words, 1u);
  ASSERT_EQ(r.items, 1u);
  EXPECT_EQ(r.region % 0x200000, 0u) << "aligned to its order";
  EXPECT_EQ(r.snd_base & 0xF, kern::Item::Map | kern::Item::Grant);
  EXPECT_EQ(r.snd_base & kern::Item::Attr_mask, kern::Item::Attr_uncached);
  EXPECT_TRUE(Fpage::is_mem(r.fpage));
  EXPECT_EQ(Fpage::addr(r.fpage), r.region);
  EXPECT_EQ(Fpage::order(r.fpage), 21u);
  EXPECT_EQ(Fpage::rights(r.fpage), kern::Mem_rights::RW) << "never the execute right";

  // Until the reply grants it away, the region is ours and shows the block.
  auto *v = reinterpret_cast<volatile uint64_t *>(r.region);
  EXPECT_EQ(v[0], 0x5EC0DEu);
  EXPECT_EQ(v[0x1FFFF8 / 8], 0x7A11u);
  uint64_t back = 0;
  // Checks a page other than the first, so the offset within the block has to carry over to the
  // physical address.
  ASSERT_EQ(kern::virt_to_phys(reinterpret_cast<void *>(r.region + 0x1000), &back), 0);
  EXPECT_EQ(back, pa + 0x1000);

  // A cached request is granted as cached memory.
  Reply c = request(s, map_req(Sec_base, 0x04, 12));
  ASSERT_EQ(c.label, 0);
  EXPECT_EQ(c.snd_base & kern::Item::Attr_mask, kern::Item::Attr_cached);
  EXPECT_EQ(Fpage::rights(c.fpage), kern::Mem_rights::R);

  // Freeing also drops pages that were never granted away.
  EXPECT_EQ(request(s, {MAP_OP_FREE, 0, r.region, 21, 21}).label, 0);
  EXPECT_EQ(request(s, {MAP_OP_FREE, 0, c.region, 12, 12}).label, 0);
  // A failed lookup shows that the page is gone from this address space, which the reply's label
  // cannot tell.
  EXPECT_NE(kern::virt_to_phys(reinterpret_cast<void *>(r.region + 0x1000), &back), 0);
}

// Two servers in one address space, each with one granted page. Both regions are real, so only a
// server's own record can tell them apart.
TEST_F(Memory_server, FreeReleasesOnlyRegionsThisServiceGranted) {
  TZ_memory_server s(sigma0_ipc(sigma0_), true);
  TZ_memory_server other(sigma0_ipc(sigma0_), false);
  Reply a = request(s, map_req(Nw_base, 0x46, 12));
  Reply b = request(other, map_req(Nw_base + 0x1000, 0x46, 12));
  ASSERT_EQ(a.label, 0);
  ASSERT_EQ(b.label, 0);

  struct Case {
    const char *what;
    uint64_t addr;
    // Regions left in `s` after the step. The cases run in order on one server: the first three
    // leave its region alone, the fourth frees it, and the fifth finds nothing more to free.
    size_t left;
  } cases[] = {
      {"not a region", 0x1234000, 1},
      {"inside the granted region", a.region + 0x800, 1},
      {"a region of the other service", b.region, 1},
      {"the granted region", a.region, 0},
      {"the same region again", a.region, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The label is the same whether or not something was freed, so the count after it is the real
    // check.
    EXPECT_EQ(request(s, {MAP_OP_FREE, 0, c.addr, 12, 12}).label, 0) << "always answered 0";
    EXPECT_EQ(s.granted_regions(), c.left);
  }
  // The other service's region (never granted away here) still holds its page.
  EXPECT_EQ(other.granted_regions(), 1u);
  // The count shows only the other server's bookkeeping; the lookup shows that its page is still
  // mapped, and to the right physical address.
  uint64_t pa = 0;
  ASSERT_EQ(kern::virt_to_phys(reinterpret_cast<void *>(b.region), &pa), 0);
  EXPECT_EQ(pa, Nw_base + 0x1000);
  EXPECT_EQ(request(other, {MAP_OP_FREE, 0, b.region, 12, 12}).label, 0);
  EXPECT_NE(kern::virt_to_phys(reinterpret_cast<void *>(b.region), &pa), 0);
}

TEST_F(Memory_server, OtherOperationsShortMessagesAndMissingSigma0Fail) {
  TZ_memory_server s(sigma0_ipc(sigma0_), false);
  // The range and order would be accepted for a map, so the refusal comes from the operation
  // number alone.
  EXPECT_EQ(request(s, {2, 0, Sec_base, 0x06, 12}).label, kern::Err::Nosys);
  // Only the low half of word 0 is the operation.
  EXPECT_EQ(request(s, {MAP_OP_FREE, 0xFFFFFFFF, 0x1000, 12, 12}).label, 0);
  // Fewer than four words read as all zero: a map of physical address 0.
  EXPECT_EQ(request(s, map_req(Sec_base, 0x06, 12), 3).label, kern::Err::Access);
  EXPECT_EQ(s.granted_regions(), 0u);

  TZ_memory_server no_sigma0(sigma0_ipc(kern::Cap_invalid), false);
  // The same request succeeds in the first test with a valid sigma0, so the missing pager is what
  // fails it. The server can still be built without one; the map request is what reports the
  // failure.
  EXPECT_EQ(request(no_sigma0, map_req(Sec_base, 0x06, 12)).label, kern::Err::Access);
  EXPECT_EQ(no_sigma0.granted_regions(), 0u);
}

}  // namespace
