// vq_sysmem across processes: fwkernel runs the service, the normal world's
// driver (fw_client) talks to it, and the kernel's object table shows what
// each command made or released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "fw_system.h"
#include "fw_sysmem.h"
#include "probe.h"

namespace {

using fwc::pa_entry;
using fwk::test::Fw_system;
using fwk::test::Program_line;
using Programs = std::vector<Program_line>;
using Runs = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint32_t Long = 1000000;  // system ms: 10 real seconds at the tests' scale
// Put into answer fields before sending, so that a reply the service left alone can be told from
// one where it wrote 0.
constexpr uint32_t Unset = 0x1234567;
// A marker that send replaces with mem->session(), because a default argument cannot name the
// member.
constexpr uint32_t Own = 0xFFFFFFFF;  // the driver's own session

// Each test gets its own system with two programs: the service, and a probe that runs under
// another identity. Members are destroyed in reverse order, so the channels in probe_ and mem go
// before sys, which they talk to.
struct Sysmem : ::testing::Test {
  Fw_system sys{Programs{{"sysmem", "vq_sysmem"}, {"probe", "fw_probe", {"com.halvorn.velquin.probe"}}}};
  std::unique_ptr<fwc::Sysmem> mem;
  fwc::Pa_arena dram, chunk = fwc::chunk_arena();

  void SetUp() override {
    ASSERT_TRUE(sys.ok());
    // The client opens its own session here, which is why the tests that count sessions include
    // one for it.
    mem = fwc::Sysmem::open(sys.nw(), Long);
    ASSERT_TRUE(mem);
    dram = fwc::dram_arena(sys.nw());
  }

  // The kernel's record of an object: its size and physical runs.
  bool object(uint32_t h, uint64_t *size, Runs *runs) {
    // The answer is one line: the kind, the size, then pairs of address and length, all numbers in
    // hex. An unknown handle answers with the word "error:" first.
    std::istringstream in(sys.ctl("object " + std::to_string(h)));
    std::string kind, s;
    if (!(in >> kind >> s) || kind == "error:") return false;
    *size = std::stoull(s, nullptr, 16);
    runs->clear();
    std::string pa, len;
    while (in >> pa >> len) runs->push_back({std::stoull(pa, nullptr, 16), std::stoull(len, nullptr, 16)});
    return true;
  }
  bool exists(uint32_t h) {
    uint64_t size;
    Runs r;
    return object(h, &size, &r);
  }

  // The reply overwrites the request in m, and the caller gets it back. Fields the service did not
  // touch therefore still hold what fill put there, which is what the checks against Unset rely
  // on.
  vq_msg send(uint32_t command, uint32_t types, std::function<void(vq_msg &)> fill, uint32_t session = Own) {
    vq_msg m = fwc::request(session == Own ? mem->session() : session, command, types);
    if (fill) fill(m);
    EXPECT_GE(mem->call(&m, true), int(VQ_MSG_HEADER));
    return m;
  }
  // p2.a of commands 2 and 14, p3.a of 17 and 19.
  uint32_t alloc(uint32_t command, uint32_t size, uint32_t session = Own) {
    // In the tagged commands p2 carries the tag's bytes, so the handle is answered in p3 instead
    // of p2.
    const bool tagged = command == TZCMD_MEM_SECUREMEM_ALLOC_WITH_TAG || command == TZCMD_MEM_SECUREMEM_ZALLOC_WITH_TAG;
    vq_msg r = send(command, tagged ? SYSMEM_TYPES_TAGGED : SYSMEM_TYPES_ALLOC,
                    [&](vq_msg &m) {
                      m.params[1].value.a = size;
                      m.params[2].value.a = m.params[3].value.a = Unset;
                      if (tagged) {
                        // Six bytes without a terminator: the length travels in p2's mem.size, and
                        // payload_size has to cover it.
                        memcpy(m.payload, "camera", 6);
                        m.params[2].mem.size = 6;
                        m.payload_size = 6;
                      }
                    },
                    session);
    return tagged ? r.params[3].value.a : r.params[2].value.a;
  }
  // Has the probe ask the broker for a session, so that the session belongs to the probe's
  // identity and not to this client. Returns 0 if the probe cannot be reached.
  uint32_t probe_session() {
    auto ch = sys.connect("com.halvorn.velquin.probe");
    EXPECT_TRUE(ch);
    if (!ch) return 0;
    vq_msg m = fwc::request(1, PROBE_IPC_CREATE, 0x0204);
    memcpy(m.payload, SYSMEM_MEM_PORT, strlen(SYSMEM_MEM_PORT));
    m.params[0].mem.size = uint32_t(strlen(SYSMEM_MEM_PORT));
    m.payload_size = m.params[0].mem.size;
    EXPECT_GE(ch->call(m, &m, Long), int(VQ_MSG_HEADER));
    // The probe answers the status in p1.b and the session in p1.a.
    EXPECT_EQ(m.params[1].value.b, 0u);
    // The channel is kept because later steps of a test, such as closing the session, have to come
    // from the probe as well.
    probe_ = std::move(ch);
    return m.params[1].value.a;
  }
  std::unique_ptr<fwc::Channel> probe_;
};

// The page list as the kernel keeps it: adjacent pages run together.
Runs merged(const std::vector<uint64_t> &pages, uint64_t unit) {
  // Pages are joined in list order and not sorted first. With a unit of 0x1000 the list 0x1000,
  // 0x2000, 0x5000 gives {0x1000, 0x2000} and {0x5000, 0x1000}, whereas 0x2000, 0x1000 stays two
  // runs. A wrong order in the kernel's list therefore shows in the comparison.
  Runs r;
  for (uint64_t p : pages) {
    if (!r.empty() && r.back().first + r.back().second == p) r.back().second += unit;
    else r.push_back({p, unit});
  }
  return r;
}

TEST_F(Sysmem, RoundsZeroToNAndTheLastGiveOneHandleWithTheExactList) {
  // 200 entries of one to three pages, scattered over the DRAM in an order of
  // their own: three rounds of at most 85 entries.
  const uint64_t base = dram.take(0x400000);
  std::vector<shm_pa_entry> entries;
  std::vector<uint64_t> pages;
  for (uint32_t i = 0; i < 200; ++i) {
    // 37 and 200 have no common factor, so the 200 entries land in 200 different places: i = 1
    // goes to place 37 and i = 6 to 222 % 200 = 22. A place is four pages wide and an entry at
    // most three long, so entries neither overlap nor touch. All of them take 3.2 MB of the 4 MiB.
    const uint64_t at = base + uint64_t((i * 37) % 200) * 4 * 4096;
    const uint32_t n = 1 + i % 3;
    entries.push_back(pa_entry(at, n));
    // The expected list page by page, in the order sent: 67 * 1 + 67 * 2 + 66 * 3 = 399 pages,
    // which is also the count announced at round 0.
    for (uint32_t k = 0; k < n; ++k) pages.push_back(at + k * 4096);
  }
  std::vector<vq_msg> replies;
  const uint32_t h = mem->register_entries(TZCMD_MEM_SHAREDMEM_REG, entries, uint32_t(pages.size()), 5, &replies);
  ASSERT_NE(h, 0u) << sys.log("sysmem");
  // 200 entries at 85 a round go as 85, 85 and 30, and the closing round carries none.
  ASSERT_EQ(replies.size(), 4u);  // rounds 0, 1, 2 and -99
  EXPECT_EQ(replies[1].params[3].value.a, 1u);  // a round but the last leaves p3.a as sent
  uint64_t size;
  Runs runs;
  ASSERT_TRUE(object(h, &size, &runs));
  EXPECT_EQ(size, pages.size() * 4096);
  // With no two entries touching, this compares 200 separate runs, so a lost, doubled or swapped
  // entry would fail it.
  EXPECT_EQ(runs, merged(pages, 4096));
  EXPECT_EQ(sys.count("shared"), 1u);
}

TEST_F(Sysmem, TwoMiBUnitsTakeWholeUnitsOnly) {
  // Command 31: an entry of 1024 pages is two 2 MiB units, one of 100 none.
  const uint64_t a = chunk.take(0x400000, 0x200000), b = chunk.take(0x200000, 0x200000);
  // 1124 is the sum of both entries in 4 KiB pages. The count for round 0 is rounded down as a
  // whole, 1124 / 512 = 2, and each entry by itself, 1024 / 512 = 2 and 100 / 512 = 0, so the list
  // comes out exactly full.
  const uint32_t h = mem->register_entries(TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION, {pa_entry(a, 1024), pa_entry(b, 100)},
                                           1124, 3);
  ASSERT_NE(h, 0u) << sys.log("sysmem");
  uint64_t size;
  Runs runs;
  ASSERT_TRUE(object(h, &size, &runs));
  // The size is counted in stored units, 2 * 2 MiB, and the 100 pages of the second entry add
  // nothing to it.
  EXPECT_EQ(size, 0x400000u);
  EXPECT_EQ(runs, (Runs{{a, 0x400000}}));
  EXPECT_TRUE(sys.wait_log("sysmem", "numOfPA=0x464, page_size_unit=0x200000, new_numOfPA=0x2"));
}

TEST_F(Sysmem, BrokenRegistrationsAnswerNoHandle) {
  // Each case is a short run of rounds that ends with the last one. In the first, 5 page units are
  // stored where 10 were announced. In the fourth, 0x100000 pages of 4 KiB make exactly 2^32
  // bytes, one more than fits, so round 0 allocates no list and the last round finds none.
  struct Case {
    const char *what;
    std::vector<std::pair<uint32_t, uint32_t>> rounds;  // {round, numOfPA or region id}, pages per round
    std::vector<uint32_t> pages;                         // pages each round carries
    const char *logged;
  } cases[] = {
      {"a count that does not match", {{0, 10}, {SYSMEM_ROUND_LAST, 0}}, {5, 0}, "!= original entry number"},
      {"numOfPA 0", {{0, 0}, {SYSMEM_ROUND_LAST, 0}}, {0, 0}, "====> numOfPA <= 0 ==>[stop!]."},
      {"no round 0", {{1, 4}, {SYSMEM_ROUND_LAST, 0}}, {4, 0}, "previous malloc for mapAry is failed"},
      {"numOfPA past 32 bits", {{0, 0x100000}, {SYSMEM_ROUND_LAST, 0}}, {0, 0}, "do not fit 32 bits"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A registration that fails at its last round keeps its slot in do_register_shm, so every case
    // uses a session of its own and starts without a list from the case before.
    const uint32_t s = mem->create_session();
    uint32_t last = Unset;
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      vq_msg r = send(TZCMD_MEM_SHAREDMEM_REG, SYSMEM_TYPES_ROUND,
                      [&](vq_msg &m) {
                        // A case with 0 pages sends no list at all, leaving p0 empty.
                        if (c.pages[i]) {
                          shm_pa_entry e = pa_entry(dram.take(c.pages[i] * 4096ull), c.pages[i]);
                          memcpy(m.payload, &e, sizeof e);
                          m.params[0].mem.size = sizeof e;
                          m.payload_size = sizeof e;
                        }
                        m.params[3].value = {c.rounds[i].first, c.rounds[i].second};
                      },
                      s);
      // Overwritten on each round: the reply to the last one is where a handle would be.
      last = r.params[3].value.a;
    }
    EXPECT_EQ(last, 0u);
    EXPECT_TRUE(sys.wait_log("sysmem", c.logged));
  }
  EXPECT_EQ(sys.count("shared"), 0u);
}

TEST_F(Sysmem, ARoundPastTheAnnouncedCountIsRefusedWhole) {
  const uint64_t a = dram.take(0x10000);
  // Sends one entry of the given length as round n, with num as the page count. All rounds name
  // the same address, which the list accepts: what is checked is how many units are stored, not
  // whether they repeat.
  auto round = [&](uint32_t n, uint32_t pages, uint32_t num) {
    vq_msg r = send(TZCMD_MEM_SHAREDMEM_REG, SYSMEM_TYPES_ROUND, [&](vq_msg &m) {
      shm_pa_entry e = pa_entry(a, pages);
      memcpy(m.payload, &e, sizeof e);
      m.params[0].mem.size = sizeof e;
      m.payload_size = sizeof e;
      m.params[3].value = {n, num};
    });
    return r.params[3].value.a;
  };
  EXPECT_EQ(round(0, 2, 4), 0u);  // round 0 answers its own number
  EXPECT_EQ(round(1, 8, 4), 0u);  // 2 + 8 > 4: refused, p3.a 0
  EXPECT_TRUE(sys.wait_log("sysmem", "round refused"));
  // A later numOfPA cannot grow the list either.
  EXPECT_EQ(round(2, 8, 100), 0u);
  // Nothing of them was stored: two more pages fill it exactly.
  EXPECT_EQ(round(3, 2, 4), 3u);
  // 2 units from round 0 and 2 from round 3 make the 4 announced. Had a refused round left even
  // one unit behind, round 3 would not have fitted. Success also frees the slot, so the next round
  // 0 begins a new registration.
  vq_msg last = send(TZCMD_MEM_SHAREDMEM_REG, SYSMEM_TYPES_ROUND,
                     [](vq_msg &m) { m.params[3].value = {SYSMEM_ROUND_LAST, 1}; });
  EXPECT_NE(last.params[3].value.a, 0u) << sys.log("sysmem");
  // Another command's unit cannot change it.
  EXPECT_EQ(round(0, 1024, 1024), 0u);
  // The message has no list and 1024 pages are whole 2 MiB units, so the difference in unit is the
  // one reason to refuse it. It is sent as round 1 because a round 0 would start over and fix its
  // own unit.
  vq_msg ion = send(TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION, SYSMEM_TYPES_ROUND,
                    [](vq_msg &m) { m.params[3].value = {1, 1024}; });
  EXPECT_EQ(ion.params[3].value.a, 0u);
  EXPECT_TRUE(sys.wait_log("sysmem", "the registration's is 0x1000"));
}

TEST_F(Sysmem, TenRegistrationsAtATimeAndAClosedSessionGivesItsSlotBack) {
  // Announces one page and sends no list, which is enough to take a slot and hold it.
  auto round0 = [&](uint32_t s) {
    send(TZCMD_MEM_SHAREDMEM_REG, SYSMEM_TYPES_ROUND, [](vq_msg &m) { m.params[3].value = {0, 1}; }, s);
  };
  // Supplies the one announced page and closes the registration. It gives a handle only if round0
  // was accepted earlier for the same session; otherwise there is no list to store into and both
  // rounds fail.
  auto finish = [&](uint32_t s) {
    const uint64_t pa = dram.take(4096);
    vq_msg r = send(TZCMD_MEM_SHAREDMEM_REG, SYSMEM_TYPES_ROUND,
                    [&](vq_msg &m) {
                      shm_pa_entry e = pa_entry(pa, 1);
                      memcpy(m.payload, &e, sizeof e);
                      m.params[0].mem.size = sizeof e;
                      m.payload_size = sizeof e;
                      m.params[3].value = {1, 1};
                    },
                    s);
    r = send(TZCMD_MEM_SHAREDMEM_REG, SYSMEM_TYPES_ROUND,
             [](vq_msg &m) { m.params[3].value = {SYSMEM_ROUND_LAST, 0}; }, s);
    return r.params[3].value.a;
  };
  std::vector<uint32_t> sessions;
  for (int i = 0; i < 10; ++i) {
    sessions.push_back(mem->create_session());
    round0(sessions.back());
  }
  // Creating the session itself still works: the limit of ten is on registrations, not on
  // sessions.
  const uint32_t eleventh = mem->create_session();
  round0(eleventh);
  EXPECT_TRUE(sys.wait_log("sysmem", "FATAL: cannot alloc shm state: session = " + std::to_string(eleventh)));
  EXPECT_EQ(finish(eleventh), 0u);
  // One of the ten completes: its slot is free again.
  EXPECT_NE(finish(sessions[0]), 0u);
  // Round 0 has to be sent again, since the first was turned away and nothing of it was kept.
  // Without it the session would get the free slot but no list.
  round0(eleventh);
  EXPECT_NE(finish(eleventh), 0u);
  // Ten again; one of them leaves with its session unfinished, and its slot
  // goes with it.
  round0(mem->create_session());
  // Nine of the first ten are still open and the session above holds the tenth slot, so this one
  // is refused as the eleventh was.
  const uint32_t later = mem->create_session();
  round0(later);
  EXPECT_EQ(finish(later), 0u);
  // Closing has to drop the unfinished registration with its list. If it did not, the slot would
  // stay tied to a session that is gone and the next round 0 would be refused.
  EXPECT_EQ(mem->close_session(sessions[1]), 0u);
  round0(later);
  EXPECT_NE(finish(later), 0u);
}

TEST_F(Sysmem, ClosingASessionReleasesEachKindOnce) {
  // Every kind of handle the service hangs on a session.
  ASSERT_NE(alloc(TZCMD_MEM_SECUREMEM_ALLOC, 4096), SYSMEM_NO_HANDLE);
  ASSERT_NE(alloc(TZCMD_MEM_SECUREMEM_ZALLOC, 100), SYSMEM_NO_HANDLE);
  ASSERT_NE(alloc(TZCMD_MEM_SECUREMEM_ALLOC_WITH_TAG, 8192), SYSMEM_NO_HANDLE);
  const uint32_t tagged = alloc(TZCMD_MEM_SECUREMEM_ZALLOC_WITH_TAG, 10);
  ASSERT_NE(tagged, SYSMEM_NO_HANDLE);
  // A second hold on the same memory by the same session. Closing has to give back both this and
  // the allocation's own, or the object would outlive the session.
  EXPECT_EQ(mem->one_value(TZCMD_MEM_SECUREMEM_REF, tagged), 0u);
  ASSERT_NE(mem->register_range(TZCMD_MEM_SHAREDMEM_REG, dram.take(0x3000), 0x3000), 0u);
  const uint32_t region = mem->register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, chunk.take(0x10000), 0x10000);
  ASSERT_NE(region, 0u);
  // Cut from the region that hangs on the same session, so closing must release the region and the
  // memory inside it.
  const uint32_t cm = mem->alloc_chunk_mem(region, 0x1000);
  ASSERT_NE(cm, 0u);
  ASSERT_NE(mem->alloc_chunk_mem(region, 0x1000, 0, true), 0u);
  EXPECT_EQ(mem->one_value(TZCMD_MEM_SECUREMULTICHUNKMEM_REF, cm), 0u);
  const uint32_t ion = mem->register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION, chunk.take(0x200000, 0x200000),
                                           0x200000);
  ASSERT_NE(ion, 0u);
  // Four allocations, by commands 2, 14, 17 and 19; the extra reference makes no new object.
  EXPECT_EQ(sys.count("secure"), 4u);
  EXPECT_EQ(sys.count("shared"), 1u);
  // One region from command 23 and one from 31, which are released by different commands but
  // counted as one kind.
  EXPECT_EQ(sys.count("chunk_regions"), 2u);
  EXPECT_EQ(sys.count("chunk_mem"), 2u);
  EXPECT_EQ(mem->close_session(), 0u);
  for (const char *kind : {"secure", "shared", "chunk_regions", "chunk_mem", "sessions"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(sys.count(kind), 0u);
  }
  // Closed: nothing more hangs on it.
  EXPECT_EQ(alloc(TZCMD_MEM_SECUREMEM_ALLOC, 4096), SYSMEM_NO_HANDLE);
}

TEST_F(Sysmem, AllocationsThatYieldNoHandle) {
  // Failure looks different by family: the secure memory commands answer SYSMEM_NO_HANDLE, while
  // the chunk commands below answer 0.
  struct Case {
    const char *what;
    uint32_t command, size;
    uint32_t want;
  } cases[] = {
      {"2 of size 0", TZCMD_MEM_SECUREMEM_ALLOC, 0, SYSMEM_NO_HANDLE},
      {"14 of size 0", TZCMD_MEM_SECUREMEM_ZALLOC, 0, SYSMEM_NO_HANDLE},
      {"17 of more than the kernel has", TZCMD_MEM_SECUREMEM_ALLOC_WITH_TAG, 0x7FFFF000, SYSMEM_NO_HANDLE},
      {"19 of size 0", TZCMD_MEM_SECUREMEM_ZALLOC_WITH_TAG, 0, SYSMEM_NO_HANDLE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(alloc(c.command, c.size), c.want);
  }
  EXPECT_EQ(mem->alloc_chunk_mem(9999, 4096), 0u);  // 25 in no region
  // A real region, so the two refusals that follow come from the size: 0, and 0x5000 against the
  // region's 0x4000.
  const uint32_t region = mem->register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, chunk.take(0x4000), 0x4000);
  EXPECT_EQ(mem->alloc_chunk_mem(region, 0, 0, true), 0u);  // 26 of size 0
  EXPECT_EQ(mem->alloc_chunk_mem(region, 0x5000), 0u);     // more than the region
  EXPECT_EQ(sys.count("secure"), 0u);
  EXPECT_EQ(sys.count("chunk_mem"), 0u);
}

TEST_F(Sysmem, AFailedResourceRegistrationKeepsNothing) {
  struct Case {
    const char *what;
    std::function<uint32_t()> call;
    uint32_t want;
    const char *kind;
  };
  // Made before a failure is switched on, because hanging the region on the session is itself a
  // resource registration.
  const uint32_t region = mem->register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, chunk.take(0x4000), 0x4000);
  ASSERT_NE(region, 0u);
  const Case cases[] = {
      {"2", [&] { return alloc(TZCMD_MEM_SECUREMEM_ALLOC, 4096); }, SYSMEM_NO_HANDLE, "secure"},
      {"14", [&] { return alloc(TZCMD_MEM_SECUREMEM_ZALLOC, 4096); }, SYSMEM_NO_HANDLE, "secure"},
      {"17", [&] { return alloc(TZCMD_MEM_SECUREMEM_ALLOC_WITH_TAG, 4096); }, SYSMEM_NO_HANDLE, "secure"},
      {"19", [&] { return alloc(TZCMD_MEM_SECUREMEM_ZALLOC_WITH_TAG, 4096); }, SYSMEM_NO_HANDLE, "secure"},
      {"25", [&] { return mem->alloc_chunk_mem(region, 4096); }, 0, "chunk_mem"},
      {"26", [&] { return mem->alloc_chunk_mem(region, 4096, 0, true); }, 0, "chunk_mem"},
      {"0's last round", [&] { return mem->register_range(TZCMD_MEM_SHAREDMEM_REG, dram.take(4096), 4096); }, 0,
       "shared"},
      {"23's last round",
       [&] { return mem->register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, chunk.take(0x4000), 0x4000); }, 0,
       "chunk_regions"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Compared with the count before the call and not with 0, since the region above stays alive
    // through all the cases.
    const uint64_t before = sys.count(c.kind);
    // Set again for every case, directly before the one call it is meant for.
    ASSERT_EQ(sys.ctl("set fail.reg_rsc 1"), "ok");
    EXPECT_EQ(c.call(), c.want);
    // The memory exists by the time its registration with the session fails, so the service has to
    // release it again. For a last round, last_round does this through HTEE_UnregisterSharedmem or
    // TA_Mem_ReleaseChunkmem and sets p3.a back to 0. Otherwise the memory would stay with nobody
    // holding its handle.
    EXPECT_EQ(sys.count(c.kind), before);
  }
}

TEST_F(Sysmem, WrongParamTypesLeaveTheAnswerAlone) {
  vq_msg r = send(TZCMD_MEM_SECUREMEM_ALLOC, 0x20102, [](vq_msg &m) {
    m.params[1].value.a = 4096;
    m.params[2].value.a = Unset;
  });
  // Not SYSMEM_NO_HANDLE but the value sent: with wrong types the service does not know p2 to be a
  // value it may answer in.
  EXPECT_EQ(r.params[2].value.a, Unset);
  EXPECT_TRUE(sys.wait_log("sysmem", "ERROR: error param types: 0x20102"));
  r = send(77, 0, nullptr);
  EXPECT_TRUE(sys.wait_log("sysmem", "WARN: unknown mem cmd: 0x4d"));
  // 0x9001 whatever its types.
  for (uint32_t types : {0u, 0x03030303u, 0x6u}) {
    r = send(TZCMD_TEST_SCAMERA_CA_to_HA, types, [](vq_msg &m) { m.params[1].value.a = 0x1000; });
    EXPECT_EQ(r.command, TZCMD_TEST_SCAMERA_CA_to_HA);
  }
  EXPECT_TRUE(sys.wait_log("sysmem", "calling HA:size=0x1000"));
  // The first message asked for 4096 bytes with the right command, and still nothing was
  // allocated.
  EXPECT_EQ(sys.count("secure"), 0u);
}

TEST_F(Sysmem, ASessionOfAnotherPeerIsRefused) {
  // The probe, another identity, has a session of its own from the broker.
  const uint32_t theirs = probe_session();
  ASSERT_NE(theirs, 0u);
  const uint32_t region = mem->register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, chunk.take(0x4000), 0x4000);
  const uint32_t cm = mem->alloc_chunk_mem(region, 0x1000);
  const uint32_t sec = alloc(TZCMD_MEM_SECUREMEM_ALLOC, 4096);
  // Three sorts of session are tried: an open one of another identity, a number the broker never
  // gave out, and 0. All must be refused in the same way.
  for (uint32_t foreign : {theirs, 9999u, 0u}) {
    SCOPED_TRACE(foreign);
    for (uint32_t c : {TZCMD_MEM_SECUREMEM_ALLOC, TZCMD_MEM_SECUREMEM_ZALLOC, TZCMD_MEM_SECUREMEM_ALLOC_WITH_TAG,
                       TZCMD_MEM_SECUREMEM_ZALLOC_WITH_TAG})
      EXPECT_EQ(alloc(c, 4096, foreign), SYSMEM_NO_HANDLE) << c;
    // These answer 0 for no handle, where the secure commands above answer SYSMEM_NO_HANDLE. The
    // region is a real one, so the session is what stands in the way.
    for (uint32_t c : {TZCMD_MEM_SECUREMULTICHUNKMEM_ALLOC, TZCMD_MEM_SECUREMULTICHUNKMEM_ZALLOC}) {
      vq_msg r = send(c, SYSMEM_TYPES_ALLOC,
                      [&](vq_msg &m) {
                        m.params[1].value = {0x1000, region};
                        m.params[2].value.a = Unset;
                      },
                      foreign);
      EXPECT_EQ(r.params[2].value.a, 0u) << c;
    }
    for (uint32_t c : {TZCMD_MEM_SHAREDMEM_REG, TZCMD_MEM_APPEND_MULTI_CHUNKMEM, TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION}) {
      vq_msg r = send(c, SYSMEM_TYPES_ROUND, [](vq_msg &m) { m.params[3].value = {SYSMEM_ROUND_LAST, 0}; }, foreign);
      EXPECT_EQ(r.params[3].value.a, 0u) << c;
    }
    // Commands with a single value report their status in p0.b, next to the handle in p0.a, so the
    // refusal can be read directly.
    for (uint32_t c : {TZCMD_MEM_SHAREDMEM_UNREG, TZCMD_MEM_SECUREMEM_REF, TZCMD_MEM_RELEASE_CHUNKMEM,
                       TZCMD_MEM_SECUREMULTICHUNKMEM_REF, TZCMD_MEM_RELEASE_CHUNKMEM_ION}) {
      vq_msg r = send(c, SYSMEM_TYPES_ONE_VALUE, [&](vq_msg &m) { m.params[0].value = {region, Unset}; }, foreign);
      EXPECT_EQ(r.params[0].value.b, 0xFFFF0011u) << c;
    }
    // The refusal does not show in this reply, which is 0, nor in the chunk version below, which
    // leaves p1.a as sent. That nothing was dropped is shown by the exists checks after the loop.
    vq_msg r = send(TZCMD_MEM_SECUREMEM_UNREF, SYSMEM_TYPES_UNREF,
                    [&](vq_msg &m) {
                      m.params[0].value.a = sec;
                      m.params[1].value.a = Unset;
                    },
                    foreign);
    EXPECT_EQ(r.params[1].value.a, 0u);
    r = send(TZCMD_MEM_SECUREMULTICHUNKMEM_UNREF, SYSMEM_TYPES_UNREF,
             [&](vq_msg &m) {
               m.params[0].value.a = cm;
               m.params[1].value.a = Unset;
             },
             foreign);
    EXPECT_EQ(r.params[1].value.a, Unset);
    EXPECT_EQ(mem->close_session(foreign), 0xFFFF0011u);
  }
  // Nothing was taken from or hung on anyone.
  EXPECT_TRUE(exists(region));
  EXPECT_TRUE(exists(cm));
  EXPECT_TRUE(exists(sec));
  // The one left is sec: the refused allocations made nothing that was then forgotten.
  EXPECT_EQ(sys.count("secure"), 1u);
  // The probe's session is still open, and its owner may close it.
  EXPECT_EQ(sys.count("sessions"), 2u);
  // Goes over the probe's own channel, so the broker sees the identity it made the session for.
  // The same close sent by this client was refused above.
  vq_msg m = fwc::request(1, PROBE_IPC_CLOSE, 0x0201);
  m.params[0].value.a = theirs;
  ASSERT_GE(probe_->call(m, &m, Long), int(VQ_MSG_HEADER));
  EXPECT_EQ(m.params[1].value.a, 0u);
  // What remains is the session this client opened in SetUp.
  EXPECT_EQ(sys.count("sessions"), 1u);
}

TEST_F(Sysmem, TheBrokerRunsNoOtherProgramsCallbacks) {
  // The probe hangs a value of its own on its session, then has the broker
  // close it: the broker runs only what it registered itself.
  const uint32_t theirs = probe_session();
  ASSERT_NE(theirs, 0u);
  // 0x1234 stands where the broker keeps the callbacks of its own sessions' resources. Calling it
  // as a function would bring the service down.
  vq_msg m = fwc::request(1, PROBE_SESSION_REG, 0x0201);
  m.params[0].value = {theirs, 0x1234};
  ASSERT_GE(probe_->call(m, &m, Long), int(VQ_MSG_HEADER));
  ASSERT_EQ(m.params[1].value.a, 0u);
  m = fwc::request(1, PROBE_IPC_CLOSE, 0x0201);
  m.params[0].value.a = theirs;
  ASSERT_GE(probe_->call(m, &m, Long), int(VQ_MSG_HEADER));
  EXPECT_EQ(m.params[1].value.a, 0u);
  // Asks with a wait of 0 whether the service has ended: it is still running, and the allocation
  // after it shows that it still answers.
  EXPECT_EQ(sys.ctl("wait-end sysmem 0"), "running 0");
  EXPECT_NE(alloc(TZCMD_MEM_SECUREMEM_ALLOC, 4096), SYSMEM_NO_HANDLE);
}

TEST_F(Sysmem, AnUnreferenceDropsOnlyWhatTheSessionHolds) {
  const uint32_t region = mem->register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, chunk.take(0x4000), 0x4000);
  const uint32_t cm = mem->alloc_chunk_mem(region, 0x1000);
  ASSERT_NE(cm, 0u);
  // Another session of the same client names the memory: it holds nothing of
  // it, so nothing is dropped.
  const uint32_t other = mem->create_session();
  // p1.a is sent as Unset, so a 0 in the reply means the service really dropped a reference.
  auto unref = [&](uint32_t session) {
    return send(TZCMD_MEM_SECUREMULTICHUNKMEM_UNREF, SYSMEM_TYPES_UNREF,
                [&](vq_msg &m) {
                  m.params[0].value.a = cm;
                  m.params[1].value.a = Unset;
                },
                session);
  };
  EXPECT_EQ(unref(other).params[1].value.a, Unset);
  // The resource is taken off the session before the memory is touched. When the session does not
  // hold it, that first step fails and the memory keeps its reference.
  EXPECT_TRUE(sys.wait_log("sysmem", "[773]HTEE_UnregisterSessionResource Fail."));
  EXPECT_TRUE(exists(cm));
  // A reference of a handle that does not exist hangs nothing on the session.
  EXPECT_EQ(mem->one_value(TZCMD_MEM_SECUREMULTICHUNKMEM_REF, cm + 1000), 0xFFFF0000u);
  // cm + 1000 is a number far past the handles given out here. If the failed reference were still
  // hung on the session, closing it would later release something it never held.
  EXPECT_EQ(mem->one_value(TZCMD_MEM_SECUREMEM_REF, cm + 1000), 0xFFFF0000u);
  // The holder's own unreference frees it.
  EXPECT_EQ(unref(Own).params[1].value.a, 0u);
  // The allocation was the single hold on the memory, so dropping it frees the object at once.
  EXPECT_FALSE(exists(cm));
  // The region goes after the memory cut from it, by the command that matches 23, and answers 0.
  EXPECT_EQ(mem->one_value(TZCMD_MEM_RELEASE_CHUNKMEM, region), 0u);
  EXPECT_FALSE(exists(region));
}

TEST_F(Sysmem, QueriesVersionAndConfiguration) {
  const uint32_t sec = alloc(TZCMD_MEM_SECUREMEM_ALLOC, 4096);
  uint64_t size;
  Runs runs;
  ASSERT_TRUE(object(sec, &size, &runs));
  vq_msg r = send(TZCMD_MEM_Query_SECUREMEM_INFO, SYSMEM_TYPES_UNREF, [&](vq_msg &m) { m.params[0].value.a = sec; });
  // The address is answered in units of 64 bytes, which lets one beyond 4 GiB fit a 32-bit value:
  // 0x40001000 would come back as 0x1000040.
  EXPECT_EQ(r.params[1].value.a, uint32_t(runs[0].first >> 6));
  r = send(TZCMD_MEM_Query_IONHandle, SYSMEM_TYPES_UNREF, [&](vq_msg &m) { m.params[0].value.a = sec; });
  // The test kernel forms this handle as 0x10000 plus the memory handle, so the sum shows that the
  // right handle was passed on.
  EXPECT_EQ(r.params[1].value.a, 0x10000u + sec);
  // p0 gives the room for the answer, 64 bytes, and the text comes back at the start of the
  // payload.
  r = send(TZCMD_MEM_GET_VERSION, SYSMEM_TYPES_VERSION, [](vq_msg &m) { m.params[0].mem.size = 64; });
  EXPECT_STREQ(reinterpret_cast<const char *>(r.payload), "velquin-test 1.0");
  EXPECT_TRUE(sys.wait_log("sysmem", "HTEE version = velquin-test 1.0"));
  // Op 31 names ranges of the chunk carve-out only.
  for (auto [pa, want] : {std::pair<uint64_t, bool>{fwc::Chunk_carveout_pa + 0x400000, true},
                          std::pair<uint64_t, bool>{sys.nw().dram_pa(), false}}) {
    r = send(TZCMD_MEM_CONFIG_CHUNKMEM_INFO_ION, SYSMEM_TYPES_ALLOC, [&](vq_msg &m) {
      // The address is split with its high half in a and its low half in b.
      m.params[0].value = {uint32_t(pa >> 32), uint32_t(pa)};
      m.params[1].value = {0x100000, 7};
      m.params[2].value.a = Unset;
    });
    // A refusal is any value but 0, so the comparison checks only whether the range was accepted.
    EXPECT_EQ(r.params[2].value.a == 0, want);
  }
}

TEST_F(Sysmem, ChunkMemoryIsNeverTheNormalWorldsSharedMemory) {
  // Pages of the carve-out as shared memory: the kernel refuses them.
  EXPECT_EQ(mem->register_range(TZCMD_MEM_SHAREDMEM_REG, chunk.take(0x2000), 0x2000), 0u);
  // And normal-world pages as a chunk region.
  EXPECT_EQ(mem->register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, dram.take(0x2000), 0x2000), 0u);
  EXPECT_EQ(sys.count("shared"), 0u);
  EXPECT_EQ(sys.count("chunk_regions"), 0u);
}

TEST_F(Sysmem, CopiesRunThroughThePageListInItsOrder) {
  // Shared memory A of four pages in the order 3, 0, 2, 1, chunk memory C,
  // shared memory B of four pages in order: A -> C -> B.
  const uint64_t a = dram.take(0x4000), b = dram.take(0x4000);
  uint8_t *d = sys.nw().dram();
  // Page i of A is filled with one letter, a to d. The mapping starts at dram_pa, so a physical
  // address less that base is the offset into it.
  for (int i = 0; i < 4; ++i) memset(d + (a - sys.nw().dram_pa()) + i * 4096, 'a' + i, 4096);
  // Registered in the order 3, 0, 2, 1, so the memory as the service maps it reads d, a, c, b.
  // Code that took the pages as one run, or sorted them, would give another order.
  const uint32_t ha = mem->register_entries(TZCMD_MEM_SHAREDMEM_REG,
                                            {pa_entry(a + 0x3000, 1), pa_entry(a, 1), pa_entry(a + 0x2000, 1),
                                             pa_entry(a + 0x1000, 1)},
                                            4);
  const uint32_t hb = mem->register_range(TZCMD_MEM_SHAREDMEM_REG, b, 0x4000);
  const uint32_t region = mem->register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, chunk.take(0x4000), 0x4000);
  const uint32_t c = mem->alloc_chunk_mem(region, 0x4000);
  ASSERT_TRUE(ha && hb && c);
  // p0 holds the chunk handle and the shared one in the same order whichever way the copy goes;
  // the command sets the direction. The status is answered in p3.a.
  auto copy = [&](uint32_t command, uint32_t shm, uint32_t size) {
    return send(command, SYSMEM_TYPES_COPY, [&](vq_msg &m) {
             m.params[0].value = {c, shm};
             m.params[1].value.a = size;
             m.params[3].value.a = Unset;
           })
        .params[3]
        .value.a;
  };
  EXPECT_EQ(copy(TZCMD_MEM_CopyShmtoChm, ha, 0x4000), 0u);
  EXPECT_EQ(copy(TZCMD_MEM_CopyChmtoShm, hb, 0x4000), 0u);
  // B was registered in order, so its pages in DRAM show the bytes just as they lay in the chunk
  // memory.
  const uint8_t *out = d + (b - sys.nw().dram_pa());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), 1) + char(out[4096]) + char(out[8192]) +
                char(out[12288]),
            "dacb");
  // One byte more than either buffer holds.
  EXPECT_EQ(copy(TZCMD_MEM_CopyChmtoShm, hb, 0x4001), 0xFFFF0006u);
  ASSERT_EQ(sys.ctl("set copy_forbidden 1"), "ok");
  // 16 bytes fit both buffers, so the refusal comes from the permission and has its own code, not
  // the 0xFFFF0006 of a bad size.
  EXPECT_EQ(copy(TZCMD_MEM_CopyChmtoShm, hb, 16), 0xFFFF000Au);
}

}  // namespace
