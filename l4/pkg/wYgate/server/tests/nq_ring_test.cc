// Nq_ring: the ring discipline against a normal world that keeps it, and
// against headers that do not.
#include "nq_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_monitor.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "test_support.h"
#include "kern/kip.h"
#include "nw_side.h"

namespace {

constexpr uint32_t R = 64 + 64 * 4;  // room for exactly four slots

TEST(NqRing, ReaderAndWriterWrapAtCapacity) {
  test::Nw_side nw(R, 4);
  Nq_ring cmd(nw.region(NQ_RING_CMD), R, "cmd");
  Nq_ring resp(nw.region(NQ_RING_RESP), R, "resp");

  // Reader: three entries, then two more that wrap from slot 3 to slot 0.
  nq_entry e;
  for (uint64_t i = 0; i < 3; ++i) nw.post(NQ_RING_CMD, test::entry(64, 0, i));
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(cmd.read_next(&e));
    EXPECT_EQ(e.param0, i);
  }
  EXPECT_FALSE(cmd.read_next(&e));
  EXPECT_EQ(cmd.cursor(), 3u);
  nw.post(NQ_RING_CMD, test::entry(64, 0, 3));
  nw.post(NQ_RING_CMD, test::entry(64, 0, 4));
  ASSERT_TRUE(cmd.read_next(&e));
  EXPECT_EQ(e.param0, 3u);  // slot 3
  EXPECT_EQ(cmd.cursor(), 0u);
  ASSERT_TRUE(cmd.read_next(&e));
  EXPECT_EQ(e.param0, 4u);  // slot 0
  EXPECT_EQ(cmd.cursor(), 1u);
  EXPECT_FALSE(cmd.read_next(&e));  // never an entry twice

  // Writer: write_index follows the cursor around the ring.
  const uint64_t published[] = {1, 2, 3, 0, 1};
  for (uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(resp.write(test::entry(66, 0, 100 + i)));
    EXPECT_EQ(nw.hdr(NQ_RING_RESP)->write_index, published[i]);
  }
  EXPECT_EQ(nw.slot(NQ_RING_RESP, 3)->param0, 103u);
  EXPECT_EQ(nw.slot(NQ_RING_RESP, 0)->param0, 104u);
  EXPECT_TRUE(nw.guards_intact());
}

TEST(NqRing, InvalidHeadersAreEmptyHarmlessAndLoggedOnce) {
  kern::kip_set_log_threshold(2);
  // The TEE owns write_index of NQ_RING_RESP, so a bad write_index there
  // harms nothing; a bad capacity stops both directions.
  struct Case {
    const char *what;
    uint64_t capacity, write_index;
    uint32_t region;
    bool writer_stopped;
  } cases[] = {
      {"capacity 0", 0, 0, R, true},
      {"write_index at capacity", 4, 4, R, false},
      {"write_index above capacity", 4, 9, R, false},
      {"one slot too many", 5, 1, R, true},
      {"64 x capacity wraps", uint64_t{1} << 58, 1, R, true},
      {"largest capacity", ~uint64_t{0}, 1, R, true},
      {"region smaller than a header", 1, 0, 40, true},
  };
  for (const Case &c : cases) {
    test::Nw_side nw(R, c.capacity);
    for (unsigned r = 0; r < NQ_RING_COUNT; ++r) nw.hdr(r)->write_index = c.write_index;
    // Slot contents the TEE must not hand out.
    for (uint64_t i = 0; i < 4; ++i) *nw.slot(NQ_RING_CMD, i) = test::entry(64, 0, 0xBAD);
    Nq_ring cmd(nw.region(NQ_RING_CMD), c.region, "cmd");
    Nq_ring resp(nw.region(NQ_RING_RESP), c.region, "resp");
    nq_entry e{};
    std::string out = kern::test::capture_stdout([&] {
      EXPECT_FALSE(cmd.read_next(&e)) << c.what;
      EXPECT_FALSE(cmd.read_next(&e)) << c.what;
      EXPECT_EQ(resp.write(test::entry(66)), !c.writer_stopped) << c.what;
      EXPECT_EQ(resp.write(test::entry(66)), !c.writer_stopped) << c.what;
    });
    EXPECT_EQ(e.param0, 0u) << c.what;
    EXPECT_EQ(cmd.cursor(), 0u) << c.what;
    EXPECT_EQ(nw.hdr(NQ_RING_RESP)->write_index, c.writer_stopped ? c.write_index : 2) << c.what;
    EXPECT_TRUE(nw.guards_intact()) << c.what;
    // One line per ring, however often it is looked at.
    EXPECT_EQ(kern::test::count_of(out, "ring cmd"), 1u) << c.what << ": " << out;
    EXPECT_EQ(kern::test::count_of(out, "ring resp"), c.writer_stopped ? 1u : 0u) << c.what << ": " << out;
  }
}

TEST(NqRing, ShrunkCapacityBehindTheCursorReadsNothingUntilMended) {
  kern::kip_set_log_threshold(2);
  test::Nw_side nw(R, 4);
  Nq_ring fast(nw.region(NQ_RING_FAST), R, "fast");
  nq_entry e;
  for (uint64_t i = 0; i < 3; ++i) nw.post(NQ_RING_FAST, test::entry(68, 7, i));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fast.read_next(&e));
  ASSERT_EQ(fast.cursor(), 3u);

  nw.hdr(NQ_RING_FAST)->capacity = 2;
  nw.hdr(NQ_RING_FAST)->write_index = 1;
  std::string out = kern::test::capture_stdout([&] {
    EXPECT_FALSE(fast.read_next(&e));
    EXPECT_FALSE(fast.read_next(&e));
  });
  EXPECT_EQ(kern::test::count_of(out, "ring fast"), 1u) << out;

  // Mended: reading goes on from the cursor; a later fault is logged anew.
  nw.hdr(NQ_RING_FAST)->capacity = 4;
  *nw.slot(NQ_RING_FAST, 3) = test::entry(68, 7, 42);
  nq_store_release(&nw.hdr(NQ_RING_FAST)->write_index, 0);
  ASSERT_TRUE(fast.read_next(&e));
  EXPECT_EQ(e.param0, 42u);
  nw.hdr(NQ_RING_FAST)->capacity = 0;
  out = kern::test::capture_stdout([&] { EXPECT_FALSE(fast.read_next(&e)); });
  EXPECT_EQ(kern::test::count_of(out, "ring fast"), 1u) << out;
}

// Publication order, both directions: a slot is complete whenever the
// other side sees a write_index that covers it.
TEST(NqRing, WriteIndexIsPublishedAfterTheSlot) {
  constexpr uint64_t Cap = 8, N = 20000;
  test::Nw_side nw(uint32_t(64 + 64 * Cap), Cap);
  Nq_ring cmd(nw.region(NQ_RING_CMD), uint32_t(64 + 64 * Cap), "cmd");
  Nq_ring resp(nw.region(NQ_RING_RESP), uint32_t(64 + 64 * Cap), "resp");
  std::atomic<uint64_t> cmd_taken{0}, resp_taken{0};
  std::atomic<bool> bad{false};

  // The normal world writes CMD and reads RESP; the TEE the other way.
  std::thread nw_thread([&] {
    uint64_t sent = 0, got = 0;
    while (sent < N || got < N) {
      if (sent < N && sent - cmd_taken.load() < Cap - 1) {
        nw.post(NQ_RING_CMD, test::entry(64, 0, sent, ~sent));
        ++sent;
      }
      nq_entry e;
      if (nw.read_resp(&e)) {
        if (e.param0 != got || e.param1 != ~got) bad = true;
        ++got;
        resp_taken = got;
      }
    }
  });
  uint64_t got = 0, sent = 0;
  while (got < N || sent < N) {
    nq_entry e;
    if (got < N && cmd.read_next(&e)) {
      if (e.param0 != got || e.param1 != ~got) bad = true;
      ++got;
      cmd_taken = got;
    }
    if (sent < N && sent - resp_taken.load() < Cap - 1) {
      ASSERT_TRUE(resp.write(test::entry(66, 0, sent, ~sent)));
      ++sent;
    }
  }
  nw_thread.join();
  EXPECT_FALSE(bad);
}

}  // namespace
