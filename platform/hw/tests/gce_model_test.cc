// The command-queue engine model: a thread runs its stream from the pool,
// waits for events, writes the device access control pages through register
// 0, counts ends of command; reset and suspend obey their hang switches.
#include "hw/gce_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Packs one 64-bit instruction: op in bits 56-63, operand in 48-55, a in 32-47, b below. Nothing
// is masked, so an a above 0xFFFF would spill into the operand. insn(0x20, 0, 653, 0x80008001)
// gives 0x2000028D80008001.
uint64_t insn(uint32_t op, uint32_t operand, uint32_t a, uint32_t b) {
  return (uint64_t{op} << 56) | (uint64_t{operand} << 48) | (uint64_t{a} << 32) | b;
}
// Counts in 8-byte instructions: the low three address bits drop out and the next instruction is
// one higher.
uint32_t word(uint64_t addr) { return uint32_t((addr >> 3) + 0x08000000); }

struct Fixture {
  std::vector<uint8_t> pool = std::vector<uint8_t>(0xF0000);
  std::vector<uint8_t> page = std::vector<uint8_t>(4096);  // a normal-world page at 0x28000000
  // Both callbacks capture this, so a Fixture has to stay where it was built; pool and page are
  // declared first and so outlive the model.
  hw::Gce_model m{{[this](uint64_t pa, void *out, uint32_t len) { return access(pa, out, len, false); },
                   [this](uint64_t pa, const void *in, uint32_t len) {
                     return access(pa, const_cast<void *>(in), len, true);
                   }}};
  bool access(uint64_t pa, void *buf, uint32_t len, bool write) {
    uint8_t *p = nullptr;
    // A range has to lie wholly inside the pool or the page; one that crosses an edge leaves p
    // null and is answered false.
    if (pa >= m.pool_pa && pa + len <= m.pool_pa + pool.size()) p = pool.data() + (pa - m.pool_pa);
    if (pa >= 0x28000000 && pa + len <= 0x28000000 + page.size()) p = page.data() + (pa - 0x28000000);
    if (!p) return false;
    if (write) memcpy(p, buf, len);
    else memcpy(buf, p, len);
    return true;
  }
  void put(const std::vector<uint64_t> &s) { memcpy(pool.data(), s.data(), s.size() * 8); }
  uint32_t rd(uint32_t off) {
    uint32_t v = 0;
    EXPECT_EQ(m.secio(1, false, off, &v), 0);
    return v;
  }
  void wr(uint32_t off, uint32_t v) { EXPECT_EQ(m.secio(1, true, off, &v), 0); }
  // Thread t's registers begin at 0x100 + 0x80 * t, so 0x500 for thread 8. Start and end must be
  // in place before the 1 at 0x04 sets the thread running.
  void start(uint32_t t, uint32_t n) {
    wr(0x100 + 0x80 * t + 0x20, word(m.pool_iova));
    wr(0x100 + 0x80 * t + 0x24, word(m.pool_iova + 8 * n));
    wr(0x100 + 0x80 * t + 0x04, 1);
  }
};

TEST(GceModel, WaitWriteThroughRegister0AndCount) {
  Fixture f;
  f.m.cookie_page = 0x28000000;
  // The masked write lets only bits 2 and 3 through, so the 4 lands alone. The later write joins
  // 0x1400 as upper half with 0x0102 less bit 1, giving 0x14000100.
  f.put({insn(0x20, 0, 653, 0x80008001),                 // wait 653, clear
         insn(0xA0, 0x80, 0, 0x1E820000),                 // r0 := page 0
         insn(0x02, 0, 0, ~0x0Cu),                        // mask 0xC
         insn(0x91, 0x80, 0, 0x4),                        // masked write to r0
         insn(0xA0, 0x80, 0, 0x1400),                     // r0 := 0x1400
         insn(0x90, 0x01, 0x0102, 0x55),                  // write 0x14000100 through register 0 (bit 1)
         insn(0x20, 0, 654, 0x80010000),                  // set 654
         insn(0x40, 0, 0, 0)});
  f.start(8, 8);
  EXPECT_EQ(f.m.dapc(0, 0), 0u) << "the thread waits for its event";
  f.m.set_event(0, 653);
  EXPECT_EQ(f.m.dapc(0, 0), 4u);
  uint32_t v = 0;
  EXPECT_TRUE(f.m.last_write(0x14000100, &v));
  EXPECT_EQ(v, 0x55u);
  EXPECT_EQ(f.m.event(0, 654), 1u);
  EXPECT_EQ(f.m.event(0, 653), 0u) << "the wait clears its event";
  EXPECT_EQ(f.rd(0x100 + 0x80 * 8 + 0x28), 1u);
  uint32_t mirrored;
  // Thread 8's count is mirrored at byte 256 + 4 * 8 = 288 of the cookie page.
  memcpy(&mirrored, f.page.data() + 256 + 4 * 8, 4);
  EXPECT_EQ(mirrored, 1u);
  EXPECT_EQ(f.rd(0x100 + 0x80 * 8 + 0x20), word(f.m.pool_iova + 64)) << "the thread rests at END";
}

TEST(GceModel, LoopsCountAndStoreThroughRegister) {
  Fixture f;
  // r20 := buffer, r1 := 0; L: r37 := stat(0x1F010000 + 0xD8), store r37 via r20 (+4);
  // exit when r1 >= 3; r1 += 1; jump L.
  uint32_t L = word(f.m.pool_iova + 16);
  // L is instruction 2, not 3, because each pass has to reload r0: the exit address, instruction
  // 9, overwrites it before the test.
  f.put({insn(0x02, 20, 0, 0x28000000), insn(0xA0, 0x80, 1, 0),
         insn(0xA0, 0x80, 0, 0x1F01), insn(0x80, 0x80, 37, uint32_t(0x00DA) << 16),
         insn(0x04, 0xD4, 0, 5), insn(0xA0, 0x80, 0, word(f.m.pool_iova + 8 * 9)),
         insn(0xB0, 0x80 | 0x40 | 2, 0, (1u << 16) | 3), insn(0xA0, 0xC1, 1, 0x00010001),
         insn(0x10, 0, 1, L), insn(0x40, 0, 0, 0)});
  f.start(9, 10);
  // The store comes before the test, so r1 = 0, 1, 2, 3 give four words and r20 moves on by 16
  // bytes.
  uint32_t got[4];
  memcpy(got, f.page.data(), 16);
  for (uint32_t v : got) EXPECT_EQ(v, hw::Gce_model::stat_value(0x1F0100D8));
  EXPECT_EQ(f.m.thread_reg(0, 9, 1), 3u);
  EXPECT_EQ(f.m.thread_reg(0, 9, 20), 0x28000010u);
}

TEST(GceModel, ResetAndSuspendHangSwitches) {
  Fixture f;
  f.wr(0x100 + 0x80 * 8, 1);
  EXPECT_EQ(f.rd(0x100 + 0x80 * 8), 0u) << "the reset is done";
  f.m.reset_hang = true;
  f.wr(0x100 + 0x80 * 8, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.rd(0x100 + 0x80 * 8), 1u);
  f.wr(0x100 + 0x80 * 9 + 0x08, 1);
  EXPECT_EQ(f.rd(0x100 + 0x80 * 9 + 0x0C) & 2, 2u);
  f.m.suspend_hang = true;
  // Takes a fresh thread, as thread 9 already shows bit 1.
  f.wr(0x100 + 0x80 * 10 + 0x08, 1);
  EXPECT_EQ(f.rd(0x100 + 0x80 * 10 + 0x0C) & 2, 0u);
  // Comes last, since rd() and wr() expect 0 and would fail from here on.
  f.m.set_fail(true);
  uint32_t v;
  EXPECT_LT(f.m.secio(1, false, 0, &v), 0);
}

}  // namespace

namespace {

// A program's writes queued in the window take effect when the model drains them.
TEST(GceModel, QueuedWritesTakeEffectOnDrain) {
  Fixture f;
  hw::Gce_window *w = f.m.window();
  uint32_t v = 1;
  ASSERT_EQ(hw::gce_window_access(w, 1, true, 0x100 + 0x80 * 9 + 0x08, &v), 0);
  // The entry is filled before head moves past it; head itself is not wrapped, hence the modulo.
  w->ring[w->head % hw::Gce_window::Ring] = {1, 0x100 + 0x80 * 9 + 0x08, 1, 0};
  ++w->head;
  ASSERT_EQ(hw::gce_window_access(w, 1, false, 0x100 + 0x80 * 9 + 0x0C, &v), 0);
  EXPECT_EQ(v & 2, 0u) << "not yet suspended";
  f.m.drain();
  ASSERT_EQ(hw::gce_window_access(w, 1, false, 0x100 + 0x80 * 9 + 0x0C, &v), 0);
  EXPECT_EQ(v & 2, 2u);
  EXPECT_EQ(w->tail, w->head);
  EXPECT_EQ(hw::gce_window_access(w, 1, false, 0x1000, &v), -2);
  EXPECT_EQ(hw::gce_window_access(w, 5, false, 4 * 424, &v), -2);
}

}  // namespace
