// The TA side of the parameter buffer: buffer sizes, the conversion to
// TEE_Param with its memory-reference checks, and the copy-back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kta_control.h"
#include "kta_runtime.h"
#include "ta_param.h"

namespace {

// The size is rounded up to whole pages, with one page as the least and 0x401000 as the most: 5000
// gives 8192, 0x400FFF gives 0x401000. The last row would wrap to 0 if the rounding were done in
// 32 bits before the limit is applied.
TEST(TaBuffer, SizeFromTheManifest) {
  struct Case {
    uint32_t ipc_buf_size;
    uint64_t size;
  } cases[] = {
      {0, 4096},         {1, 4096},        {4096, 4096},         {4097, 8192},
      {5000, 8192},      {0x400FFF, 0x401000}, {0x401000, 0x401000}, {0x401001, 0x401000},
      {0x500000, 0x401000}, {0xFFFFFFFF, 0x401000},
  };
  for (const Case &c : cases) EXPECT_EQ(kta_buffer_size(c.ipc_buf_size), c.size) << c.ipc_buf_size;
}

constexpr uint64_t Buf = 8192;

// A buffer laid out by hand: four slots of 16 bytes, the types at 0x40, the result at 0x44 and
// data from 0x48. Fixed offsets make the tests notice a changed layout.
struct Buffer {
  alignas(8) uint8_t b[Buf] = {};
  void slot(unsigned i, uint64_t offset, uint32_t size) {
    Kta_buffer_slot s{};
    s.memref.offset = offset;
    s.memref.size = size;
    memcpy(b + 16 * i, &s, sizeof(s));
  }
  // Writes the first 8 bytes of a slot, the ones a memory reference uses for its offset. Read back
  // as an offset, the pair (a, b) is b << 32 | a.
  void value(unsigned i, uint32_t a, uint32_t bb) {
    memcpy(b + 16 * i, &a, 4);
    memcpy(b + 16 * i + 4, &bb, 4);
  }
  void types(uint32_t t) { memcpy(b + 0x40, &t, 4); }
  uint32_t result() const {
    uint32_t r;
    memcpy(&r, b + 0x44, 4);
    return r;
  }
  Kta_buffer_slot get(unsigned i) const {
    Kta_buffer_slot s;
    memcpy(&s, b + 16 * i, sizeof(s));
    return s;
  }
};

// A block is accepted when it starts at 0x48 or later and ends at 8192 or earlier. The wrapping
// row adds up to 0x17 in 64 bits, so comparing the sum alone would let it pass; the last row would
// look like 0x48 if the offset were cut to 32 bits.
TEST(TaParams, MemoryReferencesMustLieInTheDataArea) {
  struct Case {
    const char *what;
    uint64_t offset;
    uint32_t size;
    bool ok;
  } cases[] = {
      {"the whole data area", 0x48, uint32_t(Buf - 0x48), true},
      {"an empty block at the very end", Buf, 0, true},
      {"the last byte", Buf - 1, 1, true},
      {"inside the header", 0x40, 4, false},
      {"starting at 0", 0, 0, false},
      {"one byte past the end", 0x48, uint32_t(Buf - 0x48 + 1), false},
      {"starting past the end", Buf + 1, 0, false},
      {"offset and size wrapping around", ~uint64_t{0} - 8, 0x20, false},
      {"offset beyond 4 GiB", (uint64_t{1} << 32) + 0x48, 4, false},
  };
  for (const Case &c : cases) {
    // Input, output and inout references must meet the same check.
    for (uint32_t t : {5u, 6u, 7u}) {
      Buffer buf;
      buf.value(0, 1, 2);
      buf.slot(1, c.offset, c.size);
      // The shift binds before the or: for t = 6 this is 0x61, a value input followed by a memref
      // output.
      buf.types(1 | t << 4);
      Ta_params p;
      uint32_t r = ta_params_from_buffer(buf.b, Buf, p);
      EXPECT_EQ(r, c.ok ? 0u : 0xFFFF0006u) << c.what << " type " << t;
      if (c.ok) {
        // The TA works directly in the shared buffer; the pointer is the offset added to its
        // start.
        EXPECT_EQ(p.p[1].memref.buffer, buf.b + c.offset) << c.what;
        EXPECT_EQ(p.p[1].memref.size, c.size) << c.what;
      }
    }
  }
}

TEST(TaParams, ValuesAndSizesGoBackResultAlways) {
  Buffer buf;
  // p0 value input, p1 value output, p2 memref input, p3 memref inout.
  buf.value(0, 10, 20);
  buf.value(1, 0xEEEE, 0xEEEE);
  buf.slot(2, 0x48, 5);
  buf.slot(3, 0x50, 8);
  memcpy(buf.b + 0x48, "hello", 5);
  // Gives 0x7521, with the lowest four bits for parameter 0.
  buf.types(1 | 2 << 4 | 5 << 8 | 7 << 12);
  Ta_params p;
  ASSERT_EQ(ta_params_from_buffer(buf.b, Buf, p), 0u);
  EXPECT_EQ(p.p[0].value.a, 10u);
  EXPECT_EQ(memcmp(p.p[2].memref.buffer, "hello", 5), 0);

  // The entry point changes everything it sees.
  p.p[0].value = {99, 99};
  p.p[1].value = {30, 200};
  p.p[2].memref.size = 3;
  // The slot's offset must stay 0x48 all the same, so it cannot be computed back from the pointer
  // the entry point left.
  p.p[2].memref.buffer = nullptr;
  p.p[3].memref.size = 100;
  ta_params_to_buffer(buf.b, p, 0xFFFF0010);

  EXPECT_EQ(buf.get(0).memref.offset, (uint64_t{20} << 32) | 10) << "inputs stay";
  EXPECT_EQ(buf.get(1).memref.offset, (uint64_t{200} << 32) | 30) << "value output, whole slot";
  EXPECT_EQ(buf.get(2).memref.offset, 0x48u) << "offsets stay";
  EXPECT_EQ(buf.get(2).memref.size, 3u) << "an input's size goes back too";
  EXPECT_EQ(buf.get(3).memref.offset, 0x50u);
  EXPECT_EQ(buf.get(3).memref.size, 100u) << "the size needed, larger than given";
  EXPECT_EQ(buf.result(), 0xFFFF0010u);

  // A refused call changes only the result word.
  Buffer before = buf;
  ta_params_set_result(buf.b, 0xFFFF0006);
  EXPECT_EQ(buf.result(), 0xFFFF0006u);
  // The first 0x44 bytes are the four slots and the types, everything in front of the result word.
  EXPECT_EQ(memcmp(buf.b, before.b, 0x44), 0);
}

TEST(TaParams, TypesAreReadOnce) {
  // What the TA writes back follows the types it was called with, even when
  // the buffer's paramTypes changes meanwhile.
  Buffer buf;
  buf.value(0, 1, 1);
  buf.types(2);
  Ta_params p;
  ASSERT_EQ(ta_params_from_buffer(buf.b, Buf, p), 0u);
  // Type 6 is a memref output, for which only a size would go back and the slot would keep its
  // pair (1, 1). The pair (7, 8) arrives only if the type 2 read first still counts.
  buf.types(0x6);
  p.p[0].value = {7, 8};
  ta_params_to_buffer(buf.b, p, 0);
  EXPECT_EQ(buf.get(0).memref.offset, (uint64_t{8} << 32) | 7);
}

}  // namespace
