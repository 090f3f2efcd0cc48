// libwYmap against the real wYmap program, started as a task with
// "wymap_map", "wymap_map_ns" and "sigma0" in its table: mappings show the
// physical memory they name, refusals, unmap, the lists per family, and a
// server without "sigma0".
#include "wy_pf_mm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kern/task.h"
#include "map_request.h"

using namespace kern;

namespace {

// Exercises the library's map, unmap and cache calls, plus hand-made requests, against a server
// task started afresh by the test. start_server() creates the gates, gives them to the new task
// and copies them into the process-wide slots behind the library's two names; TearDown() kills the
// task and empties the slots again. A test therefore calls start_server() before it maps anything,
// except where missing gates are the point. Results are judged by address translation and by the
// physical memory itself as well as by return codes.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// Test memory beside the default regions of the physical map; the server
// inherits the map when it starts.
constexpr uint64_t Nw_base = 0xA0000000, Nw_size = 128 * MiB;
constexpr uint64_t Sec_base = 0x48000000, Sec_size = 16 * MiB;
constexpr uint64_t Dev_base = 0x4C000000, Dev_size = 1 * MiB;

void add_test_memory() {
  // The server refuses a block that does not lie inside one region, so a region has to hold the
  // covering blocks and not just the range asked for. The 40 MiB case at offset 30 MiB needs the
  // first 96 MiB of t_nw.
  for (const Phys_region &r : {Phys_region{"t_nw", Nw_base, Nw_size, Phys_kind::Normal_world},
                               Phys_region{"t_sec", Sec_base, Sec_size, Phys_kind::Secure},
                               Phys_region{"t_dev", Dev_base, Dev_size, Phys_kind::Device}}) {
    long e = phys_add_region(r);
    // SetUp() runs for every test, so from the second test on the regions are already there.
    ASSERT_TRUE(e == 0 || e == Err::Exist) << r.name;
  }
}

// The two names the library looks up, each on a slot of its own, named once
// per process; every test copies its server's gates into them.
struct Names {
  Cap_idx secure = Cap_invalid, nonsecure = Cap_invalid;
};
const Names &names() {
  // The static runs this once per process, so the slot numbers never change between tests; only
  // the capabilities in them do.
  static const Names n = [] {
    Names v{cap_alloc(), cap_alloc()};
    cap_make_empty(v.secure);
    cap_make_empty(v.nonsecure);
    add_name("wymap_map", v.secure);
    add_name("wymap_map_ns", v.nonsecure);
    return v;
  }();
  return n;
}

std::string wymap_path() {
  // Without WY_BUILD_DIR the path is relative to the directory the tests are run from.
  const char *b = getenv("WY_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/wYmap";
}

// Googletest builds a new fixture object for each test, so the three capabilities start out
// invalid and belong to that test alone.
class Wymap : public ::testing::Test {
 protected:
  void SetUp() override {
    add_test_memory();
    // Registers the names even for a test that starts no server, so that its lookups find empty
    // slots.
    names();
  }

  void TearDown() override {
    // TearDown() also runs after a failed assertion, when start_server() may have stopped halfway;
    // each capability is therefore checked before it is freed.
    if (!cap_is_invalid(task_)) cap_free(task_);  // kills the server
    for (Cap_idx g : {gate_s_, gate_ns_})
      if (!cap_is_invalid(g)) cap_free(g);
    // The slots are emptied and not freed, because the registered names go on referring to them.
    cap_make_empty(names().secure);
    cap_make_empty(names().nonsecure);
  }

  // Starts wYmap with its two gates and, unless told otherwise, "sigma0".
  void start_server(bool with_sigma0 = true) {
    gate_s_ = cap_alloc();
    gate_ns_ = cap_alloc();
    ASSERT_EQ(create_gate(gate_s_), 0);
    ASSERT_EQ(create_gate(gate_ns_), 0);
    Cap_idx sigma0 = cap_alloc();
    ASSERT_EQ(create_sigma0(sigma0), 0);

    task_ = cap_alloc();
    ASSERT_EQ(create_task(task_), 0);
    struct {
      const char *name;
      Cap_idx cap;
    } table[] = {{"wymap_map", gate_s_}, {"wymap_map_ns", gate_ns_}, {"sigma0", sigma0}};
    std::vector<Cap_entry> entries;
    uint64_t slot = 32;
    for (const auto &t : table) {
      // Only the table entry is left out. The server still starts and serves its gates, but its
      // lookup of "sigma0" finds nothing.
      if (!with_sigma0 && t.cap == sigma0) continue;
      // dst is a slot in the new task's table, not in ours; the entry below tells that task which
      // name belongs to it.
      Cap_idx dst = cap_from_slot(slot++);
      ASSERT_EQ(task_map(task_, t.cap, dst, Rights::All), 0);
      // The entry is zeroed first, so copying strlen bytes leaves the name terminated as long as
      // it is shorter than the field.
      Cap_entry e{dst, 0, {}};
      memcpy(e.name, t.name, strlen(t.name));
      entries.push_back(e);
    }
    // Capabilities and names have to be in place before the start, since the service threads look
    // them up as soon as they run.
    ASSERT_EQ(task_set_names(task_, entries), 0);
    ASSERT_EQ(task_start(task_, wymap_path(), {"wYmap"}), 0);
    cap_free(sigma0);

    ASSERT_TRUE(cap_copy(names().secure, gate_s_, Rights::RWS));
    ASSERT_TRUE(cap_copy(names().nonsecure, gate_ns_, Rights::RWS));
  }

  Cap_idx task_ = Cap_invalid, gate_s_ = Cap_invalid, gate_ns_ = Cap_invalid;
};

using Map_fn = int (*)(uint64_t, uint32_t, uint32_t, void **);
using Unmap_fn = int (*)(void *);

// Returns all ones when the address has no translation. No test maps that address, so the value
// doubles as the sign for "not mapped".
uint64_t phys_of(const void *va) {
  uint64_t pa = 0;
  return virt_to_phys(va, &pa) == 0 ? pa : ~uint64_t{0};
}

// ---------------------------------------------------------------------------

TEST_F(Wymap, MappingsShowThePhysicalMemoryTheyName) {
  start_server();
  struct Case {
    const char *what;
    Map_fn map;
    Unmap_fn unmap;
    uint64_t pa;
    uint32_t size, flags;
  } cases[] = {
      {"non-secure page", wy_pf_mm_map, wy_pf_mm_unmap, Nw_base + 0x10000, 4 * KiB, 5},
      {"non-secure page across a page boundary", wy_pf_mm_map, wy_pf_mm_unmap, Nw_base + 0x20800,
       4 * KiB, 5},
      {"secure uncached 12 KiB", wy_pf_mm_map_s, wy_pf_mm_unmap_s, Sec_base + 0x4000, 0x3000, 0x85},
      {"secure 4 MiB in 2 MiB pages", wy_pf_mm_map_s, wy_pf_mm_unmap_s, Sec_base + 4 * MiB,
       4 * MiB, 5},
      {"device registers for a DRM client", wy_pf_mm_map_s_drm, wy_pf_mm_unmap_s_drm, Dev_base,
       4 * KiB, 0xC5},
      {"40 MiB in three 32 MiB blocks", wy_pf_mm_map, wy_pf_mm_unmap, Nw_base + 30 * MiB, 40 * MiB,
       5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    void *va = nullptr;
    ASSERT_EQ(c.map(c.pa, c.size, c.flags, &va), 0);
    auto *v = static_cast<volatile uint8_t *>(va);
    // A second view of the same memory that does not go through the server. Both pointers are
    // volatile so that each access below really happens and no value is carried over from the
    // other view.
    auto *p = static_cast<volatile uint8_t *>(phys_ptr(c.pa, c.size));
    ASSERT_NE(p, nullptr);
    // The mapping covers whole blocks, but the caller gets the address of the byte it named: for
    // Nw_base + 0x20800 the result lies 0x800 into a page.
    EXPECT_EQ(phys_of(va), c.pa);
    EXPECT_EQ(phys_of(static_cast<uint8_t *>(va) + c.size - 1), c.pa + c.size - 1);

    // Written through the mapping, seen at the physical address; and back.
    v[0] = 0xA5;
    v[c.size - 1] = 0x5A;
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[c.size - 1], 0x5A);
    // For the 40 MiB case the first, middle and last bytes lie 30, 50 and just under 70 MiB above
    // Nw_base, one in each 32 MiB block, so a block missing or out of place is noticed.
    p[c.size / 2] = 0x3C;
    EXPECT_EQ(v[c.size / 2], 0x3C);

    EXPECT_EQ(c.unmap(va), 0);
    EXPECT_EQ(phys_of(va), ~uint64_t{0}) << "nothing left at the address";
    EXPECT_EQ(c.unmap(va), -1);
  }
}

TEST_F(Wymap, RequestsForMemoryTheCallerMayNotHaveFail) {
  start_server();
  struct Case {
    const char *what;
    Map_fn map;
    uint64_t pa;
    uint32_t size, flags;
  } cases[] = {
      {"secure memory through wymap_map_ns", wy_pf_mm_map, Sec_base, 4 * KiB, 5},
      {"device memory through wymap_map_ns", wy_pf_mm_map, Dev_base, 4 * KiB, 5},
      {"outside the physical map", wy_pf_mm_map, 0x10000000, 4 * KiB, 5},
      {"secure call outside the physical map", wy_pf_mm_map_s, 0x10000000, 4 * KiB, 5},
      {"a range that runs past its region", wy_pf_mm_map, Nw_base + Nw_size - 4 * KiB, 8 * KiB, 5},
      {"a block smaller than a page", wy_pf_mm_map, Nw_base, 16, 5},
  };
  // The refusals arise at different points. 16 bytes at Nw_base are aligned and inside t_nw, so
  // check_range() accepts them, but sigma0_map_phys() takes whole pages only. The caller sees -3
  // in each case.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A value that is neither null nor a page address, so that clearing the pointer on failure
    // would also be caught.
    void *va = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(c.map(c.pa, c.size, c.flags, &va), -3);
    EXPECT_EQ(va, reinterpret_cast<void *>(0x1)) << "untouched on failure";
  }
  // The server still serves after the refusals.
  void *va = nullptr;
  ASSERT_EQ(wy_pf_mm_map(Nw_base, 4 * KiB, 5, &va), 0);
  EXPECT_EQ(wy_pf_mm_unmap(va), 0);
}

// Requests the library never makes, sent as they stand.
TEST_F(Wymap, ServerRefusesMalformedRequestsAndNeverGrantsExecute) {
  start_server();
  struct Case {
    const char *what;
    bool ns_gate;
    map_request req;
    int64_t label;
    uint8_t rights;  // of the granted block
  } cases[] = {
      {"read, write and execute asked for", true, {MAP_OP_MAP, 0, Nw_base, 0x47, 12}, 0,
       Mem_rights::RW},
      {"execute only", false, {MAP_OP_MAP, 0, Sec_base, 0x01, 12}, 0, 0},
      {"secure request on wymap_map_ns", true, {MAP_OP_MAP, 0, Nw_base, 0x06, 12}, Err::Access, 0},
      {"pa not aligned to its order", false, {MAP_OP_MAP, 0, Sec_base + 0x1000, 0x06, 13},
       Err::Access, 0},
      {"pa not aligned on wymap_map_ns", true, {MAP_OP_MAP, 0, Nw_base + 0x1000, 0x46, 13},
       Err::Access, 0},
      {"unknown operation", false, {2, 0, Sec_base, 0x06, 12}, Err::Nosys, 0},
      {"free of an address that is no region", false, {MAP_OP_FREE, 0, 0x1000, 12, 12}, 0, 0},
  };
  // Two refusals by number: Sec_base + 0x1000 with order 13 leaves 0x1000 under the mask 0x1FFF,
  // so it is misaligned; 0x06 on the non-secure gate lacks 0x40 and counts as secure even though
  // the memory is normal world.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Cap_idx gate = c.ns_gate ? names().nonsecure : names().secure;
    void *win = nullptr;
    // The receive window is a flexpage of order 12, so the area must be aligned to 4 KiB.
    ASSERT_EQ(rm_reserve_area(&win, 4 * KiB, Rm_flags::Search, 12), 0);
    Utcb *u = utcb();
    map_request_store(c.req, u->mr);
    u->rcv.mem_window = Fpage::mem(reinterpret_cast<uint64_t>(win), 12, Mem_rights::RWX);
    Msg_tag t = ipc_call(gate, Msg_tag(0, Map_request_words));
    // Closed straight after the call, so that no later reply can place pages here.
    u->rcv.mem_window = 0;
    // A refusal is a reply that arrived with a negative label; an IPC error means there was no
    // proper reply to look at.
    ASSERT_FALSE(t.has_error()) << u->error;
    EXPECT_EQ(t.label, c.label);
    if (c.req.op == MAP_OP_MAP && c.label == 0) {
      ASSERT_EQ(t.items, 1);
      // Taken before the free request is stored, which overwrites the same registers. It is an
      // address in the server's space and serves here only as the handle for MAP_OP_FREE.
      const uint64_t server_region = u->mr[0];
      if (c.rights) {
        EXPECT_TRUE(u->mr[t.words] & Item::Received);
        EXPECT_EQ(Fpage::rights(u->mr[t.words + 1]), c.rights);
      }
      map_request_store({MAP_OP_FREE, 0, server_region, 12, 12}, u->mr);
      EXPECT_EQ(ipc_call(gate, Msg_tag(0, Map_request_words)).label, 0);
      rm_unmap(Fpage::mem(reinterpret_cast<uint64_t>(win), 12, Mem_rights::RWX));
    } else {
      EXPECT_EQ(t.words + t.items, 0);
    }
    rm_free_area(win);
  }
}

TEST_F(Wymap, EachFamilyKnowsOnlyItsOwnMappings) {
  start_server();
  void *s = nullptr, *drm = nullptr;
  ASSERT_EQ(wy_pf_mm_map_s(Sec_base, 4 * KiB, 5, &s), 0);
  ASSERT_EQ(wy_pf_mm_map_s_drm(Sec_base + 0x1000, 4 * KiB, 5, &drm), 0);

  // Both addresses are live, but each call searches its own family's list. The translations
  // checked afterwards show that a refused unmap removed nothing.
  EXPECT_EQ(wy_pf_mm_unmap(s), -1);
  EXPECT_EQ(wy_pf_mm_unmap_s_drm(s), -1);
  EXPECT_EQ(wy_pf_mm_unmap_s(drm), -1);
  EXPECT_EQ(phys_of(s), Sec_base) << "still mapped";
  EXPECT_EQ(phys_of(drm), Sec_base + 0x1000);

  // Cache maintenance covers secure mappings only, not the DRM list.
  EXPECT_EQ(wy_pf_mm_flush_s(s), 0);
  EXPECT_EQ(wy_pf_mm_invalid_s(s), 0);
  EXPECT_EQ(wy_pf_mm_flush_s(drm), -1);
  EXPECT_EQ(wy_pf_mm_invalid_s(drm), -1);
  EXPECT_EQ(wy_pf_mm_flush(), 0);
  EXPECT_EQ(wy_pf_mm_invalid(), 0);

  EXPECT_EQ(wy_pf_mm_unmap_s(s), 0);
  EXPECT_EQ(wy_pf_mm_flush_s(s), -1);
  EXPECT_EQ(wy_pf_mm_unmap_s_drm(drm), 0);
}

TEST_F(Wymap, BadAddressAndSizeFailBeforeAnyRequest) {
  // No server and no gates: a request would fail with -3, not -1.
  void *va = nullptr;
  // The limit is exclusive: a page at 0x1FFFFFF000 ends exactly at 0x2000000000 and passes the
  // check, while one that starts there is refused.
  EXPECT_EQ(wy_pf_mm_map(0x2000000000, 4 * KiB, 5, &va), -1);
  EXPECT_EQ(wy_pf_mm_map_s(0x2000000000, 4 * KiB, 5, &va), -1);
  EXPECT_EQ(wy_pf_mm_map(Nw_base, 0, 5, &va), -1);
  EXPECT_EQ(wy_pf_mm_map_s_drm(Nw_base, 0, 5, &va), -1);
  EXPECT_EQ(wy_pf_mm_map(Nw_base, 4 * KiB, 5, &va), -3) << "missing server gate";
  EXPECT_EQ(wy_pf_mm_map(0x1FFFFFF000, 4 * KiB, 5, &va), -3) << "the highest page is allowed";
}

TEST_F(Wymap, WithoutSigma0EveryMapFails) {
  start_server(false);
  void *va = nullptr;
  // The gates do answer here. The invalid capability makes the sigma0 call fail, the server
  // replies with Err::Access and the library turns that into -3, the same result as for a missing
  // gate.
  EXPECT_EQ(wy_pf_mm_map(Nw_base, 4 * KiB, 5, &va), -3);
  EXPECT_EQ(wy_pf_mm_map_s(Sec_base, 4 * KiB, 5, &va), -3);
  EXPECT_EQ(wy_pf_mm_map_s_drm(Dev_base, 4 * KiB, 0xC5, &va), -3);
}

TEST_F(Wymap, ThreadsMapAndUnmapAtTheSameTime) {
  start_server();
  constexpr int Threads = 4, Rounds = 16;
  std::vector<std::thread> th;
  // One counter per thread, written by that thread only and read after the join, so no lock is
  // needed.
  std::vector<int> failures(Threads, 0);
  for (int t = 0; t < Threads; ++t) {
    th.emplace_back([t, &failures] {
      for (int i = 0; i < Rounds; ++i) {
        // Neighbouring threads are in opposite phase, which keeps both service threads and both
        // lists busy at once.
        const bool secure = (t + i) % 2;
        // t * Rounds + i runs from 0 to 63 without repeats, so no two rounds share a page and 256
        // KiB of each region is enough.
        const uint64_t pa = (secure ? Sec_base : Nw_base) + uint64_t(t * Rounds + i) * 4 * KiB;
        void *va = nullptr;
        int r = secure ? wy_pf_mm_map_s(pa, 4 * KiB, 5, &va) : wy_pf_mm_map(pa, 4 * KiB, 5, &va);
        if (r != 0 || phys_of(va) != pa) {
          ++failures[t];
          continue;
        }
        if ((secure ? wy_pf_mm_unmap_s(va) : wy_pf_mm_unmap(va)) != 0) ++failures[t];
      }
    });
  }
  for (auto &x : th) x.join();
  for (int t = 0; t < Threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
