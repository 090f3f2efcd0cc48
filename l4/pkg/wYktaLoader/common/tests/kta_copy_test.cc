// The parameter copy into and out of a Kta_shared_buffer, on buffers of any
// size (the exchanges against a TA are in the loader's agent tests).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kta_agent.h"
#include "tee_result.h"

namespace {

namespace Pt = Kta_param_type;
using KtaMgmt::Kta_copy_plan;

uint32_t types(std::initializer_list<uint32_t> t) {
  uint32_t v = 0, i = 0;
  for (uint32_t x : t) v |= x << (4 * i++);
  return v;
}

Kta_param mem(std::vector<uint8_t> &b) {
  Kta_param p{};
  p.memref.buffer = reinterpret_cast<uint64_t>(b.data());
  p.memref.size = uint32_t(b.size());
  return p;
}

uint64_t slot_offset(const std::vector<uint8_t> &buf, unsigned i) {
  uint64_t o;
  memcpy(&o, buf.data() + 16 * i, 8);
  return o;
}

// Room is the buffer size - 0x48, less each block and its pad; a pad that
// does not fit leaves room 0 (possible only where the buffer's end is not a
// multiple of 4, which page-sized buffers never are).
TEST(KtaCopy, RoomAndPadsOnOddBuffers) {
  struct Case {
    const char *name;
    uint64_t size;
    std::vector<uint32_t> blocks;  // input blocks, in order
    uint32_t result;
  } cases[] = {
      {"no data area at all", 0x40, {}, Tee_result::Short_buffer},
      {"slots only, no block", 0x48, {}, Tee_result::Success},
      {"slots only, an empty block", 0x48, {0}, Tee_result::Success},
      {"slots only, one byte", 0x48, {1}, Tee_result::Short_buffer},
      {"pad does not fit, then empty", 0x48 + 6, {5, 0}, Tee_result::Success},
      {"pad does not fit, then a byte", 0x48 + 6, {5, 1}, Tee_result::Short_buffer},
      {"pad fits exactly, then a byte", 0x48 + 9, {5, 1}, Tee_result::Success},
      {"room exactly filled by two", 0x48 + 8 + 3, {5, 3}, Tee_result::Success},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> buf(c.size + 8, 0xEE);
    std::vector<std::vector<uint8_t>> data;
    Kta_param p[4] = {};
    std::vector<uint32_t> t;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      data.emplace_back(c.blocks[i], uint8_t(0x10 + i));
      p[i] = mem(data.back());
      t.push_back(Pt::Memref_input);
    }
    uint32_t pt = 0;
    for (size_t i = 0; i < t.size(); ++i) pt |= t[i] << (4 * i);
    Kta_copy_plan plan;
    EXPECT_EQ(KtaMgmt::kta_copy_in(buf.data(), c.size, pt, p, plan), c.result) << c.name;
    EXPECT_EQ(buf[c.size], 0xEE) << c.name << ": wrote past the buffer";
  }
}

TEST(KtaCopy, CopyBackUsesWhatTheCopyInWrote) {
  std::vector<uint8_t> buf(4096, 0);
  std::vector<uint8_t> in(5, 0x42), out(8, 0x11);
  Kta_param p[4] = {};
  p[0] = mem(in);
  p[1].value = {7, 9};
  p[2] = mem(out);
  p[3].value = {1, 2};
  uint32_t pt = types({Pt::Memref_input, Pt::Value_input, Pt::Memref_output, Pt::Value_inout});
  Kta_copy_plan plan;
  ASSERT_EQ(KtaMgmt::kta_copy_in(buf.data(), buf.size(), pt, p, plan), 0u);
  EXPECT_EQ(slot_offset(buf, 0), 0x48u);
  EXPECT_EQ(slot_offset(buf, 2), 0x50u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 0x50, buf.begin() + 0x58), std::vector<uint8_t>(8, 0))
      << "an output block reaches the TA as zeros";

  // The TA answers: block 2 of 6 bytes, value 3 changed, and it scribbles
  // over the offsets and types, which the copy-back must not follow.
  memset(buf.data() + 0x50, 0x77, 6);
  uint32_t six = 6;
  memcpy(buf.data() + 2 * 16 + 8, &six, 4);
  uint32_t ab[2] = {100, 200};
  memcpy(buf.data() + 3 * 16, ab, 8);
  memset(buf.data(), 0, 8);            // slot 0 offset
  memset(buf.data() + 2 * 16, 0, 8);   // slot 2 offset
  uint32_t bogus = 0x2222;
  memcpy(buf.data() + 0x40, &bogus, 4);
  ASSERT_EQ(KtaMgmt::kta_copy_back(buf.data(), plan, p), 0u);
  EXPECT_EQ(p[2].memref.size, 6u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), std::vector<uint8_t>(6, 0x77));
  EXPECT_EQ(out[6], 0x11) << "bytes past the TA's size stay";
  EXPECT_EQ(p[3].value.a, 100u);
  EXPECT_EQ(p[3].value.b, 200u);
  EXPECT_EQ(p[1].value.a, 7u) << "a value input is not copied back";
  EXPECT_EQ(p[0].memref.buffer, reinterpret_cast<uint64_t>(in.data()));

  // A size above the caller's: refused; what came before stays copied, what
  // comes after is not.
  p[3].value = {1, 2};
  uint32_t nine = 9;
  memcpy(buf.data() + 2 * 16 + 8, &nine, 4);
  EXPECT_EQ(KtaMgmt::kta_copy_back(buf.data(), plan, p), Tee_result::Short_buffer);
  EXPECT_EQ(p[2].memref.size, 6u) << "the caller's size is left";
  EXPECT_EQ(p[3].value.a, 1u);
}

}  // namespace
