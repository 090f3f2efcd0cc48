// The parameter marshalling of the service message, as a table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fake_sys.h"
#include "vq_msg.h"

namespace {

struct Case {
  const char *what;
  uint32_t types;
  uint32_t sizes[4];
  int reply_bytes;           // copy_inout_mem_to_buffer, -1 overflow
  int ree_bytes;             // copy_mem_to_ree_buffer
  uint32_t in_off[4];        // where rewrite points inputs (offset in the request payload)
  uint32_t out_off[4];       // where rewrite points outputs (offset in the reply payload)
};

constexpr uint32_t X = ~0u;  // not pointed anywhere

const Case cases[] = {
    {"in-out 5 and 8", 0x10606, {5, 8, 0, 0}, 13, 13, {0, 5, X, X}, {X, X, X, X}},
    {"output then input", 0x405, {4, 4, 0, 0}, 4, 8, {X, 0, X, X}, {0, X, X, X}},
    {"exactly 1024", 0x0505, {1000, 24, 0, 0}, 1024, 1024, {X, X, X, X}, {0, 1000, X, X}},
    {"1025 fails", 0x0505, {1000, 25, 0, 0}, -1, -1, {X, X, X, X}, {0, 1000, X, X}},
    {"types 7 to 255 are skipped", 0xFF0807, {9, 9, 9, 0}, 0, 0, {X, X, X, X}, {X, X, X, X}},
    {"values take no room", 0x05030201, {0, 0, 0, 16}, 16, 16, {X, X, X, X}, {X, X, X, 0}},
    {"input, output, in-out, output", 0x05060504, {3, 4, 5, 6}, 15, 18, {0, X, 3, X}, {X, 0, X, 9}},
};

TEST(Marshal, Table) {
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t in[2048], out[2048];
    vq_param p[4] = {};
    for (int i = 0; i < 4; ++i) p[i].mem.size = c.sizes[i];
    rewrite_inout_param_mem_addr(c.types, p, in, out);
    for (unsigned i = 0; i < 4; ++i) {
      uint32_t t = vq_param_type(c.types, i);
      if (t < TZPT_MEM_INPUT || t > TZPT_MEM_INOUT) continue;
      auto *b = static_cast<uint8_t *>(p[i].mem.buffer);
      if (c.in_off[i] != X) {
        EXPECT_EQ(b, in + c.in_off[i]) << i;
      }
      if (c.out_off[i] != X) {
        EXPECT_EQ(b, out + c.out_off[i]) << i;
      }
    }
    // Packing with real buffers everywhere.
    uint8_t bufs[4][1100];
    for (int i = 0; i < 4; ++i) {
      memset(bufs[i], 'a' + i, sizeof bufs[i]);
      p[i].mem.buffer = bufs[i];
    }
    uint8_t payload[2048];
    EXPECT_EQ(copy_inout_mem_to_buffer(c.types, p, payload), c.reply_bytes);
    EXPECT_EQ(copy_mem_to_ree_buffer(c.types, p, payload), c.ree_bytes);
  }
}

TEST(Marshal, InoutBytesComeBackWhereTheyWere) {
  // 0x10606 with sizes 5 and 8: the request payload is 13 bytes, parameter
  // 1 at offset 5, and the reply the same.
  uint8_t req[13];
  memcpy(req, "hello", 5);
  memcpy(req + 5, "12345678", 8);
  uint8_t reply[VQ_MAX_PAYLOAD] = {};
  vq_param p[4] = {};
  p[0].mem.size = 5;
  p[1].mem.size = 8;
  rewrite_inout_param_mem_addr(0x10606, p, req, reply);
  EXPECT_EQ(0, memcmp(p[1].mem.buffer, "12345678", 8));
  static_cast<uint8_t *>(p[0].mem.buffer)[0] = 'J';
  ASSERT_EQ(copy_inout_mem_to_buffer(0x10606, p, reply), 13);
  EXPECT_EQ(0, memcmp(reply, "Jello12345678", 13));
}

TEST(Marshal, NullBufferTakesNoRoom) {
  uint8_t a[4] = {1, 2, 3, 4}, out[16] = {};
  vq_param p[4] = {};
  p[0].mem = {nullptr, 8};
  p[1].mem = {a, 4};
  // Reply packing: the next parameter lands where the null one would have.
  EXPECT_EQ(copy_inout_mem_to_buffer(0x0606, p, out), 4);
  EXPECT_EQ(0, memcmp(out, a, 4));
  // The answer to the requester: the same offsets.
  uint8_t got[4] = {};
  p[1].mem.buffer = got;
  EXPECT_EQ(copy_ree_buffer_to_mem(0x0606, p, out), 4);
  EXPECT_EQ(0, memcmp(got, a, 4));
  EXPECT_EQ(ree_buffer_need(0x0606, p), 4);
  // The request to the normal world still counts a null buffer's size.
  p[0].mem.size = 1025;
  EXPECT_EQ(copy_mem_to_ree_buffer(0x0606, p, out), -1);
}

TEST(Marshal, RefsCopyOnlyMemoryParameters) {
  int x;
  vq_param dst[4] = {}, src[4] = {};
  for (int i = 0; i < 4; ++i) {
    src[i].mem = {&x, uint32_t(10 + i)};
    dst[i].value = {7, 7};
  }
  copy_mem_param_refs(dst, src, 0x01050604);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dst[i].mem.size, uint32_t(10 + i));
  EXPECT_EQ(dst[3].value.a, 7u);
}

TEST(Marshal, DumpShowsValuesAndMemoryOnOneLine) {
  fwk::test::Fake_sys fake;
  vq_param p[4] = {};
  p[0].value = {0x11, 0x22};
  p[1].mem = {nullptr, 0x40};
  dump_param(p, 0x07000401);
  ASSERT_EQ(fake.log.size(), 1u);
  EXPECT_NE(fake.log[0].find("[htee-server] "), std::string::npos);
  EXPECT_NE(fake.log[0].find("param[0]: 0x11 0x22 param[1]: (nil) 0x40 "), std::string::npos);
  EXPECT_EQ(fake.log[0].find("param[3]"), std::string::npos);
}

}  // namespace
