// The module's entry, its string functions, the handler's dispatch, the
// run-once flags, the table checks and the dumps.
#include "fake_api.h"

namespace memunmap_test {
namespace {

// --- Entry --------------------------------------------------------------------

TEST(MemunmapInit, TooFewSlotsRegistersNothing) {
  // 40 is one slot short, so together with the 41 accepted in the next test this pins the limit
  // exactly.
  for (uint32_t cnt : {0u, 40u}) {
    Fake_api api;
    EXPECT_EQ(memunmap_init(api.table.data(), cnt, 0), -1) << cnt;
    EXPECT_EQ(api.sm_registrations, 0);
    EXPECT_EQ(api.registrations, 0);
    EXPECT_TRUE(api.log.empty());
  }
}

TEST(MemunmapInit, RegistersTheHandlerForOwner4) {
  // The fake's table does not grow for 64; that works because the module reads only the slots it
  // knows.
  for (uint32_t cnt : {41u, 64u}) {
    Fake_api api;
    api.register_answer = 0x55;  // logged, not acted on
    EXPECT_EQ(memunmap_init(api.table.data(), cnt, 1), 0) << cnt;
    EXPECT_EQ(api.sm_class, SM_CLTYPE_HKP);
    EXPECT_EQ(api.sm_name, "memunmap");
    EXPECT_EQ(api.registrations, 1);
    EXPECT_EQ(api.reg_client, 7u);
    EXPECT_EQ(api.reg_owner, 4u);
    EXPECT_EQ(api.handler, &mblock_hvc);
    // The whole log is compared, so the order of the lines counts too. 7 is the fake's client_id.
    EXPECT_EQ(api.log, (std::vector<std::string>{
                           "Hello VQ MEMUNMAP!", " is_ddr_reserve_mode = 1 ",
                           " vq_sm_register, clientID = 7 ", " vq_eh_hvc_register ret = 0x55",
                           "Hello VQ MEMUNMAP(init done)!"}));
  }
}

// The entry clears the state: a second entry makes the spent flags fresh.
TEST_F(Module, EntryClearsTheState) {
  // An empty table is a successful unmap, while for the query it answers 5, not in any region. The
  // third call shows the flag is spent, and x1 holds 0x84000001 although 0x84000003 was issued.
  EXPECT_EQ(x(unmap_mblock({})), (Answer{0, 0, 0, 0}));
  EXPECT_EQ(x(query_mblock({}, 0)), (Answer{5, 0, 0, 0}));
  EXPECT_EQ(x(unmap_emi({})), (Answer{1, 0x84000001, 0, 0}));
  ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
  EXPECT_EQ(x(unmap_emi({})), (Answer{0, 0, 0, 0}));
  EXPECT_EQ(x(query_mblock({}, 0)), (Answer{5, 0, 0, 0}));
}

// --- Strings ------------------------------------------------------------------------

TEST(VqString, Strlen) {
  // A positive maxlen is the cap and 0 caps at 30. name_matches depends on that cap to stay inside
  // an entry's name.
  struct {
    const char *s;
    int maxlen, want;
  } cases[] = {
      {"", 0, 0},          {"abc", 0, 3},  {"abc", 2, 2},
      {"abc", -1, 3},      {"abc", 10, 3},
      {"0123456789012345678901234567890123456789", 0, 30},  // 0 means 30
      {"0123456789012345678901234567890123456789", 35, 35},
  };
  for (auto &c : cases) EXPECT_EQ(vq_strlen(c.s, c.maxlen), c.want) << c.s << " " << c.maxlen;
}

TEST(VqString, Strncmp) {
  // The result is the difference of the first unequal bytes. "a" against "ab" compares NUL with
  // 'b' and gives -98; 0x01 - 0xff is -254, which is 2 in signed 8 bits. A count of 0 or below
  // compares nothing and answers 0.
  struct {
    const char *a, *b;
    int n, want;
  } cases[] = {
      {"abc", "abc", 3, 0},   {"abc", "abd", 3, -1},  {"abd", "abc", 3, 1},
      {"abc", "abd", 2, 0},   {"abc", "xyz", 0, 0},   {"abc", "xyz", -4, 0},
      {"ab", "ab", 10, 0},    // stops after the common NUL
      {"a", "ab", 5, -'b'},   {"\x80", "\x01", 1, int8_t(0x7f)},
      {"\x01", "\xff", 1, 2},  // the difference as a signed 8-bit value
  };
  for (auto &c : cases) EXPECT_EQ(vq_strncmp(c.a, c.b, c.n), c.want) << c.a << " " << c.b;
}

// --- Dispatch -------------------------------------------------------------------------

TEST_F(Module, UnknownIdsAnswerStatus2WithTheId) {
  // 0xC4000001 differs from a known id only in bit 30, so this also shows that the full 32 bits
  // are compared.
  for (uint64_t id : {0ull, 0x84000000ull, 0x84000004ull, 0xC4000001ull, 0x84000101ull}) {
    EXPECT_EQ(x(hvc(id, 1, 2, 3)), (Answer{2, intptr_t(id), 0, 0})) << std::hex << id;
  }
  // The table arguments were nonzero, yet nothing was mapped: dispatch fails before any table is
  // touched.
  EXPECT_TRUE(api.calls.empty());
}

TEST_F(Module, UnmapRequestsShareOneRunOnceFlag) {
  struct {
    uint32_t first, second;
  } orders[] = {{0x84000001, 0x84000003}, {0x84000003, 0x84000001},
                {0x84000001, 0x84000001}, {0x84000003, 0x84000003}};
  // Each order starts from a fresh entry, since the previous round spent the flags.
  for (auto &o : orders) {
    ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
    // An empty vector of either entry type gives the same registers, so one type serves both ids.
    EXPECT_EQ(x(call(o.first, std::vector<unmap_region>{})), (Answer{0, 0, 0, 0}));
    api.calls.clear();
    // The second request carries an entry that would be unmapped if the flag let it through, which
    // gives the empty call list below its meaning.
    auto again = o.second == 0x84000001
                     ? unmap_mblock({block(0x40000000, 0x1000, "tee-reserved")})
                     : unmap_emi({region(1, 0x40000000, 0x40001000)});
    EXPECT_EQ(x(again), (Answer{1, 0x84000001, 0, 0})) << std::hex << o.first << " " << o.second;
    EXPECT_TRUE(api.calls.empty()) << "nothing mapped or unmapped";
    // The query keeps its own flag.
    EXPECT_EQ(x(query_emi({}, 0)), (Answer{5, 0, 0, 0}));
  }
}

TEST_F(Module, QueryIsAnsweredOnce) {
  EXPECT_EQ(x(query_mblock({block(0x40000000, 0x1000, "tee-reserved")}, 0x40000000)),
            (Answer{0, 1, 0, 0}));
  // After this, any recorded call would come from the refused queries.
  api.calls.clear();
  EXPECT_EQ(x(query_mblock({block(0x40000000, 0x1000, "tee-reserved")}, 0x40000000)),
            (Answer{1, 0x84000002, 0, 0}));
  // The other kind of query is refused as well, because the flag belongs to the hypercall and not
  // to the kind of table.
  EXPECT_EQ(x(query_emi({}, 0)), (Answer{1, 0x84000002, 0, 0}));
  EXPECT_TRUE(api.calls.empty());
  // The unmap requests keep theirs.
  EXPECT_EQ(x(unmap_mblock({})), (Answer{0, 0, 0, 0}));
}

// A table that cannot be mapped spends the flag all the same.
TEST_F(Module, MappingFailureAnswers3AndSpendsTheFlag) {
  // The address of the table is not known until it is allocated, so the rule matches any address.
  api.fails.push_back({"add", 0, -12, true});
  EXPECT_EQ(x(unmap_emi({region(1, 0x40000000, 0x40001000)})), (Answer{3, -12, 0, 0}));
  EXPECT_TRUE(api.logged(" unmap_region mapping failed...(error:-12)"));
  EXPECT_TRUE(api.unmaps().empty());
  // With the rule gone mapping would succeed, so the refusal that follows can only come from the
  // spent flag.
  api.fails.clear();
  EXPECT_EQ(x(unmap_mblock({block(0x40000000, 0x1000, "tee-reserved")})),
            (Answer{1, 0x84000001, 0, 0}));
}

TEST_F(Module, QueryMappingFailures) {
  api.fails.push_back({"add", 0, -7, true});
  EXPECT_EQ(x(query_mblock({block(0x40000000, 0x1000, "tee-reserved")}, 0x40000000)),
            (Answer{3, -7, 0, 0}));
  EXPECT_TRUE(api.logged("is_addr_in_mblock_region: mblock reserved mapping failed...(error:-7)"));

  // The failed query spent its flag; entering again allows a second one in the same test.
  ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
  api.fails = {{"remove", 0, -9, true}};
  // The address does lie in the region, but a failed removal takes precedence over the search
  // result.
  EXPECT_EQ(x(query_emi({region(1, 0x40000000, 0x40001000)}, 0x40000000)), (Answer{3, -9, 0, 0}));
  EXPECT_TRUE(
      api.logged("is_addr_in_emimpu_region: unmap_region_info unmapping failed...(error:-9)"));
}

// --- The caller's table ------------------------------------------------------------------

TEST_F(Module, TableIsMappedAsTheCallerNamesIt) {
  EXPECT_EQ(x(unmap_mblock({block(0x40000000, 0x1000, "tee-reserved")})), (Answer{0, 0, 0, 0}));
  uint64_t t = last_table();
  ASSERT_GE(api.calls.size(), 2u);
  // The fields are physical address, size, requested address and attributes. The address appears
  // twice because the module asks for an identity mapping.
  EXPECT_EQ(api.calls.front(), (Call{"add", t, 4096, t, 0x2a}));
  EXPECT_EQ(api.calls.back(), (Call{"remove", t, 4096}));
}

// A table outside the range given to map is refused before any entry is
// read: the entries sit in a page without access, so a read would fault.
TEST_F(Module, TableOutsideTheMappedRangeIsRefusedUnread) {
  // A stray read in pages 1 or 2 kills the test instead of passing unnoticed.
  Pages p(3, 1);  // page 0 readable; pages 1 and 2 without access
  uint64_t mapped = p.addr(0), size = 4096;
  // The second case starts 20 bytes before the end of the page, too few for one entry. In the
  // fourth, a count of 2^61 - 1 times an entry of more than 8 bytes exceeds 64 bits. In the last,
  // base plus size wraps, so no end of the mapping can be computed.
  struct Case {
    const char *what;
    uint64_t count, addr, base, map_size;
  } cases[] = {
      {"table in the next page", 1, p.addr(4096), mapped, size},
      {"table runs past the range", 1, p.addr(4096 - 20), mapped, size},
      {"table before the range", 1, mapped - 4096, mapped, size},
      {"entry count overflows the extent", ~0ull / 8, mapped, mapped, size},
      {"extent wraps", 2, ~0ull - 100, mapped, size},
      {"mapped range wraps", 1, p.addr(4096), mapped, ~0ull - 10},
  };
  for (uint32_t id : {0x84000001u, 0x84000003u, 0x84000002u}) {
    for (const Case &c : cases) {
      ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
      api.calls.clear();
      // x6 = 7 asks an unmap request for all three dumps, so the count of two calls below also
      // proves that a refused table runs none.
      hvc_retval_t r = hvc(id, c.count, c.addr, c.base, 152, c.map_size, 7, 0);
      // -22 is the module's own code for a table outside its mapping, not an error from a slot.
      EXPECT_EQ(x(r), (Answer{3, -22, 0, 0})) << std::hex << id << " " << c.what;
      ASSERT_EQ(api.calls.size(), 2u) << c.what;
      EXPECT_EQ(api.calls[0].fn, "add");
      EXPECT_EQ(api.calls[1], (Call{"remove", c.base, c.map_size})) << "mapping removed";
    }
  }
}

TEST_F(Module, EmptyTableIsMappedAndUnmapped) {
  EXPECT_EQ(x(unmap_mblock({})), (Answer{0, 0, 0, 0}));
  // Zero entries pass the range check, so the mapping is still made and removed, with nothing in
  // between.
  EXPECT_EQ(api.calls.size(), 2u);
  EXPECT_TRUE(api.logged("   Total num of memunmap: 0"));
  EXPECT_TRUE(api.logged(" mblock reserved num: 0"));

  ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
  api.calls.clear();
  EXPECT_EQ(x(unmap_emi({})), (Answer{0, 0, 0, 0}));
  EXPECT_EQ(api.calls.size(), 2u);
  EXPECT_TRUE(api.logged("   Total num of memunmap: 0"));
}

// --- Dumps --------------------------------------------------------------------------------

TEST_F(Module, DumpsRunInTheOrderOfBits1_2_0) {
  // Bit 1 is "el1", bit 2 "el2" and bit 0 "vm". Flags 5 therefore gives "el2" before "vm", and the
  // bits in 0xF8 select nothing.
  struct {
    uint64_t flags;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}},
      {1, {"vm"}},
      {2, {"el1"}},
      {4, {"el2"}},
      {7, {"el1", "el2", "vm"}},
      {5, {"el2", "vm"}},
      {0xF8, {}},
  };
  for (uint32_t id : {0x84000001u, 0x84000003u}) {
    for (auto &c : cases) {
      ASSERT_EQ(memunmap_init(api.table.data(), VQ_API_IDX_MAX, 0), 0);
      api.calls.clear();
      call(id, std::vector<unmap_region>{}, c.flags);
      std::vector<std::string> got;
      for (const Call &k : api.calls)
        if (k.fn == "el1" || k.fn == "el2" || k.fn == "vm") got.push_back(k.fn);
      EXPECT_EQ(got, c.want) << std::hex << id << " " << c.flags;
      // With no dump requested, the removal of the table is the last call; otherwise the last dump
      // is.
      EXPECT_EQ(api.calls.back().fn, c.want.empty() ? "remove" : c.want.back())
          << "dumps after the table's removal";
      for (const Call &k : api.calls) {
        if (k.fn == "vm") {
          // The VM dump takes fixed arguments that do not depend on the flags.
          EXPECT_EQ(k, (Call{"vm", 0, 1}));
        }
      }
    }
  }
}

}  // namespace
}  // namespace memunmap_test
