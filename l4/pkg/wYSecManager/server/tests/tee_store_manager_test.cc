// Tee_store_manager over an in-memory region: a partition made anew, the
// length cases, and a store that is not ready.
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "tee_store_manager.h"

using namespace sectest;
using Kind = Fake_region::Kind;
using M = Tee_store_manager;

namespace {

// Spoils the partition's only block and checks that the first access rebuilds it: a new header,
// length 0, and zeros over the old contents.
TEST(TeeStoreManager, WrongMagicIsMadeAnewWithLengthZero) {
  Log_level info(3);
  Fake_region r;
  auto s = started_store();
  memset(r.block(3), 0x5C, 256);
  auto m = M::create(*s, "_l1_secmgr_info_tee");
  ASSERT_TRUE(m && m->usable());
  // The block has 256 bytes and the header takes 8 of them, the magic and the valid length, which
  // leaves 248 for data.
  EXPECT_EQ(m->capacity(), 248u);
  // The rebuild happens in this call and not in create(), so its message falls inside the captured
  // output.
  std::string out = logged([&] { EXPECT_EQ(m->get_valid_data_len(), 0u); });
  EXPECT_TRUE(has(out, "re-create _l1_secmgr_info_tee block")) << out;
  EXPECT_EQ(bytes_at(r, 3, 0, 12), "ffab6153" "00000000" "00000000");
  for (uint32_t i = 8; i < 256; ++i) ASSERT_EQ(r.block(3)[i], 0) << i;
  EXPECT_EQ(r.block(4)[0], 0) << "the next partition is not touched";
}

// Checks the limits on lengths at their edges, then null buffers, an oversized stored length, and
// a header that cannot be read.
TEST(TeeStoreManager, LengthCases) {
  Fake_region r;
  auto s = started_store();
  auto m = M::create(*s, "_l1_secmgr_info_tee");
  ASSERT_TRUE(m);
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
  uint8_t buf[300] = {};

  struct Case {
    bool write;
    uint32_t len;
    int result;
  } cases[] = {
      {true, 249, M::Over_capacity},  // above the capacity
      {true, 248, 0},                 // the capacity
      {false, 248, 0},
      {false, 249, M::Too_long},      // above the capacity
      {true, 10, 0},
      {false, 10, 0},
      {false, 11, M::Too_long},       // above the valid length
      {false, 0, M::Zero_length},
      {true, 0, M::Zero_length},
  };
  // The order matters: the valid length is what the last successful write left. After 248 bytes
  // and then 10, a read of 11 fails although 248 bytes would fit, and the refused writes change
  // nothing.
  for (const Case &c : cases) {
    int got = c.write ? m->write_data(data.data(), c.len) : m->read_data(buf, c.len);
    EXPECT_EQ(got, c.result) << (c.write ? "write " : "read ") << c.len;
    if (!c.write && got == 0) {
      EXPECT_EQ(memcmp(buf, data.data(), c.len), 0) << c.len;
    }
  }
  EXPECT_EQ(m->read_data(nullptr, 4), M::Bad_buffer);
  EXPECT_EQ(m->write_data(nullptr, 4), M::Bad_buffer);
  EXPECT_EQ(m->get_valid_data_len(), 10u);
  // The length field behind the magic is 10, little-endian, and the data starts right after it at
  // offset 8.
  EXPECT_EQ(bytes_at(r, 3, 0, 10), "ffab6153" "0a000000" "0102");

  // A valid length above the capacity on RPMB is cut to it.
  r.put32(3, 4, 5000);
  // The length was changed behind the manager's back and is seen at once, so the header is read
  // again on each query. 5000 is cut to 248, which keeps a damaged length from leading past the
  // partition.
  EXPECT_EQ(m->get_valid_data_len(), 248u);

  // A header that cannot be read.
  r.fail_block(Kind::Read, 3, -2012);
  std::string out = logged([&] {
    EXPECT_EQ(m->read_data(buf, 4), M::No_header);
    EXPECT_EQ(m->write_data(data.data(), 4), M::No_header);
    EXPECT_EQ(m->get_valid_data_len(), 248u) << "the capacity when the header cannot be had";
  });
  EXPECT_TRUE(has(out, "Failed to read header,err:-2012")) << out;
  EXPECT_TRUE(has(out, "load header failed , err:-2012")) << out;
}

// Uses a partition of 8 blocks to show how a write is split, that it stays inside the partition,
// and that a new manager reads the same data back.
TEST(TeeStoreManager, DataAcrossBlocks) {
  Fake_region r;
  auto s = started_store();
  auto m = M::create(*s, "_l1_secmgr_info_tee_ca_cert");  // blocks 4 to 11
  ASSERT_TRUE(m);
  EXPECT_EQ(m->capacity(), 8u * 256 - 8);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3);
  EXPECT_EQ(m->get_valid_data_len(), 0u);  // made anew: all 8 blocks written
  r.clear_ops();
  ASSERT_EQ(m->write_data(data.data(), 1000), 0);
  // The header's block, then the blocks the rest of the data needs.
  EXPECT_EQ(r.write_spans(), (Fake_region::Spans{{4, 256}, {5, 3 * 256}}));
  EXPECT_EQ(memcmp(r.block(4) + 8, data.data(), 1000), 0);
  EXPECT_EQ(r.block(12)[0], 0) << "nothing past the partition";

  auto again = M::create(*s, "_l1_secmgr_info_tee_ca_cert");
  std::vector<uint8_t> back(1000);
  ASSERT_EQ(again->read_data(back.data(), 1000), 0);
  EXPECT_EQ(back, data);

  // A failed data write is reported.
  r.fail(Kind::Write, 1, -2013);
  std::string out = logged([&] { EXPECT_EQ(m->write_data(data.data(), 600), -2013); });
  EXPECT_TRUE(has(out, "write data failed , err:-2013")) << out;
}

// Tells two outcomes of create() apart: an object that exists but is unusable, for a store that is
// not ready or an unknown partition, and a null pointer for a name that is too long. Callers have
// to check both.
TEST(TeeStoreManager, UnusableWithoutAReadyStoreOrPartition) {
  Fake_region r;
  r.set_size_result(-1);
  Secure_store_partition not_ready;
  EXPECT_NE(not_ready.start(), 0);
  uint8_t buf[4] = {};
  std::string out = logged([&] {
    auto m = M::create(not_ready, "_l1_secmgr_info_tee");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->usable());
    EXPECT_EQ(m->capacity(), 0u);
    // An unusable manager has capacity 0, so a length of 4 already fails the length check and the
    // store is not reached.
    EXPECT_EQ(m->read_data(buf, 4), M::Too_long) << "no capacity at all";
    EXPECT_EQ(m->write_data(buf, 4), M::Over_capacity);
    EXPECT_EQ(m->reset_data(), -1);
  });
  EXPECT_TRUE(has(out, "Secure store is not ready!")) << out;

  // The size query works again from here on, so the next refusal is due to the partition's name
  // alone.
  r.set_size_result(0);
  auto s = started_store();
  auto m = M::create(*s, "no such partition");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->usable());
  EXPECT_EQ(M::create(*s, std::string(129, 'p').c_str()), nullptr) << "a name above 128 characters";
}

}  // namespace
