// RPMB client regions on the normal world's RPMB device model: the layout
// of a blank device, regions from the top of the pool, bounds, resizes
// (beside the old region, and the overlapping move), the full table,
// records that cannot be reserved, an unprogrammed key, the dead device,
// and restarts of the storage server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "rpmb_env.h"
#include "tee_mm.h"

namespace {

using rpmbtest::Rpmb_cmd;
using rpmbtest::Rpmb_env;

constexpr uint16_t Write = RPMB_MSG_TYPE_REQ_AUTH_DATA_WRITE;
constexpr uint32_t B = 256;

rpmb_info client(uint8_t seed, uint32_t size, uint32_t flags = Rpmb_flag_key_programmed) {
  rpmb_info i{};
  i.uuid = TEE_UUID{0xC0DE0000u + seed, seed, 0x4000, {0x80, seed, 1, 2, 3, 4, 5, seed}};
  i.flags = flags;
  i.size = size;
  i.block_count = (size + B - 1) / B;
  i.block_size = B;
  for (unsigned k = 0; k < 16; ++k) i.block_key[k] = uint8_t(seed * 31 + k);
  return i;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 13);
  return v;
}

// Record i of the table as stored on the device.
binding_info stored_record(Rpmb_env &env, unsigned i) {
  auto blk = env.raw_block(1 + i / 8);
  binding_info b;
  memcpy(&b, blk.data() + (i % 8) * sizeof(b), sizeof(b));
  return b;
}

std::vector<uint8_t> read_all(rpmb_info &c) {
  std::vector<uint8_t> v(size_t(c.block_count) * B);
  EXPECT_EQ(rpmb_read_blocks(&c, 0, v.data(), uint32_t(v.size())), TEE_SUCCESS);
  return v;
}

TEST(RpmbRegion, ABlankDeviceGetsItsTableAndRegionsFromTheTop) {
  Rpmb_env env;
  rpmb_info a = client(1, 0x40000);
  ASSERT_EQ(rpmb_setup(&a), TEE_SUCCESS);
  // 2048 blocks: the pool ends below the last block (2047).
  EXPECT_EQ(a.block_count, 1024u);
  EXPECT_EQ(a.start_block, 1023u);
  EXPECT_EQ(a.setup, 1u);
  EXPECT_EQ(env.agent().property("rpmb.flag"), "ok");

  auto hdr = env.raw_block(0);
  binding_header h;
  memcpy(&h, hdr.data(), sizeof(h));
  EXPECT_EQ(h.magic, Binding_magic);
  EXPECT_EQ(h.reserved, 0u);
  EXPECT_EQ(h.table_offset, 256u);
  binding_info r0 = stored_record(env, 0);
  EXPECT_EQ(memcmp(&r0.uuid, &a.uuid, 16), 0);
  EXPECT_EQ(r0.start, 1023u * B);
  EXPECT_EQ(r0.size, 0x40000u);
  EXPECT_EQ(r0.flags, Binding_in_use);
  for (unsigned i = 1; i < Binding_records; ++i) EXPECT_EQ(stored_record(env, i).flags, 0u) << i;

  // A second client lies directly below the first.
  rpmb_info b = client(2, 0x10000);
  ASSERT_EQ(rpmb_setup(&b), TEE_SUCCESS);
  EXPECT_EQ(b.start_block, 1023u - 256);
  EXPECT_EQ(stored_record(env, 1).start, (1023u - 256) * B);

  // After a restart of the server both find their regions again, in any
  // order, and nothing is written.
  Rpmb_env::reset_tee();
  rpmb_info b2 = client(2, 0x10000), a2 = client(1, 0x40000);
  ASSERT_EQ(rpmb_setup(&b2), TEE_SUCCESS);
  ASSERT_EQ(rpmb_setup(&a2), TEE_SUCCESS);
  EXPECT_EQ(a2.start_block, 1023u);
  EXPECT_EQ(b2.start_block, 767u);
}

TEST(RpmbRegion, BlocksRoundTripAndStayInsideTheRegion) {
  Rpmb_env env;
  rpmb_info a = client(1, 0x40000);
  auto data = pattern(700, 4);
  ASSERT_EQ(rpmb_write_blocks(&a, 1021, data.data(), 700), TEE_SUCCESS);  // set up on the way
  std::vector<uint8_t> back(768);
  ASSERT_EQ(rpmb_read_blocks(&a, 1021, back.data(), 768), TEE_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 700), data);
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 700, back.end()), std::vector<uint8_t>(68, 0));
  // A length that is not a multiple of 256 reads the last block and cuts it.
  std::vector<uint8_t> part(300, 0xEE);
  ASSERT_EQ(rpmb_read_blocks(&a, 1022, part.data(), 290), TEE_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(part.begin(), part.begin() + 290),
            std::vector<uint8_t>(back.begin() + 256, back.begin() + 546));
  EXPECT_EQ(part[290], 0xEE);

  struct Case {
    uint32_t start, len;
  } refused[] = {{1023, 512}, {1024, 1}, {0xFFFFFFFF, 256}, {0, 0xFFFFFF01}, {0xFFFFFFFF, 0}};
  env.clear();
  uint8_t buf[512];
  for (const Case &c : refused) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(rpmb_read_blocks(&a, c.start, buf, c.len), TEE_ERROR_OVERFLOW);
    EXPECT_EQ(rpmb_write_blocks(&a, c.start, buf, c.len), TEE_ERROR_OVERFLOW);
  }
  EXPECT_EQ(rpmb_read_blocks(&a, 1024, buf, 0), TEE_SUCCESS);
  EXPECT_TRUE(env.commands().empty());
  EXPECT_EQ(rpmb_read_blocks(nullptr, 0, buf, 1), TEE_ERROR_BAD_PARAMETERS);
}

TEST(RpmbRegion, OneClientNeverReadsAnothersData) {
  Rpmb_env env;
  rpmb_info a = client(1, 8 * B);
  auto secret = pattern(8 * B, 99);
  ASSERT_EQ(rpmb_write_blocks(&a, 0, secret.data(), 8 * B), TEE_SUCCESS);
  // A grows: its old range is free again, and the next client gets it.
  Rpmb_env::reset_tee();
  rpmb_info a2 = client(1, 16 * B);
  ASSERT_EQ(rpmb_setup(&a2), TEE_SUCCESS);
  rpmb_info b = client(2, 8 * B);
  ASSERT_EQ(rpmb_setup(&b), TEE_SUCCESS);
  EXPECT_EQ(b.start_block, a.start_block);
  auto seen = read_all(b);
  for (size_t off = 0; off + 16 <= seen.size(); off += 16)
    EXPECT_EQ(std::search(seen.begin(), seen.end(), secret.begin() + off, secret.begin() + off + 16),
              seen.end());
  // And past its own end B is refused, though A's region lies above.
  uint8_t buf[B];
  EXPECT_EQ(rpmb_read_blocks(&b, 8, buf, B), TEE_ERROR_OVERFLOW);
  EXPECT_EQ(rpmb_read_blocks(&b, 7, buf, B + 1), TEE_ERROR_OVERFLOW);
}

TEST(RpmbRegion, ResizesKeepTheDataUpToTheSmallerSize) {
  Rpmb_env env;
  rpmb_info a = client(1, 4 * B), b = client(2, 4 * B);
  auto data = pattern(4 * B, 7);
  ASSERT_EQ(rpmb_write_blocks(&a, 0, data.data(), 4 * B), TEE_SUCCESS);
  ASSERT_EQ(rpmb_setup(&b), TEE_SUCCESS);
  uint32_t old_start = a.start_block;

  // Larger: a new range below b, the old one released.
  Rpmb_env::reset_tee();
  rpmb_info up = client(1, 6 * B + 10);
  ASSERT_EQ(rpmb_setup(&up), TEE_SUCCESS);
  EXPECT_EQ(up.block_count, 7u);
  EXPECT_EQ(up.start_block, b.start_block - 7);
  EXPECT_EQ(stored_record(env, 0).size, 6 * B + 10);
  EXPECT_EQ(stored_record(env, 0).start, up.start_block * B);
  auto seen = read_all(up);
  EXPECT_EQ(std::vector<uint8_t>(seen.begin(), seen.begin() + 4 * B), data);

  // Smaller: the first two blocks, at the top again (the first gap).
  Rpmb_env::reset_tee();
  rpmb_info down = client(1, 2 * B);
  ASSERT_EQ(rpmb_setup(&down), TEE_SUCCESS);
  EXPECT_EQ(down.start_block, old_start + 2);
  seen = read_all(down);
  EXPECT_EQ(seen, std::vector<uint8_t>(data.begin(), data.begin() + 2 * B));
  // b never moved.
  Rpmb_env::reset_tee();
  rpmb_info b2 = client(2, 4 * B);
  ASSERT_EQ(rpmb_setup(&b2), TEE_SUCCESS);
  EXPECT_EQ(b2.start_block, b.start_block);
}

// A small device (512 blocks: pool granules 0..501 = blocks 9..510) packed
// so that a region can only grow over itself.
TEST(RpmbRegion, WithoutRoomARegionGrowsOverItself) {
  nw::Rpmb_geometry small;
  small.size_mult = 1;
  Rpmb_env env(true, small);
  rpmb_info x = client(1, 2 * B), a = client(2, 8 * B), b = client(3, 488 * B);
  ASSERT_EQ(rpmb_setup(&x), TEE_SUCCESS);
  ASSERT_EQ(rpmb_setup(&a), TEE_SUCCESS);
  ASSERT_EQ(rpmb_setup(&b), TEE_SUCCESS);
  EXPECT_EQ(x.start_block, 509u);
  EXPECT_EQ(a.start_block, 501u);
  EXPECT_EQ(b.start_block, 13u);  // granules 0..3 (blocks 9..12) stay free
  auto data = pattern(8 * B, 21);
  ASSERT_EQ(rpmb_write_blocks(&a, 0, data.data(), 8 * B), TEE_SUCCESS);

  // x shrinks into the bottom gap, which frees two blocks above a.
  Rpmb_env::reset_tee();
  rpmb_info x2 = client(1, B);
  ASSERT_EQ(rpmb_setup(&x2), TEE_SUCCESS);
  EXPECT_EQ(x2.start_block, 12u);

  // a grows by one block: no gap of nine blocks, so its range is released
  // and taken again one block higher: the copy runs from the last block
  // down.
  Rpmb_env::reset_tee();
  rpmb_info a2 = client(2, 9 * B);
  ASSERT_EQ(rpmb_setup(&a2), TEE_SUCCESS);
  EXPECT_EQ(a2.start_block, 502u);
  auto seen = read_all(a2);
  EXPECT_EQ(std::vector<uint8_t>(seen.begin(), seen.begin() + 8 * B), data);
  EXPECT_EQ(stored_record(env, 1).start, 502u * B);

  // No room even over itself: refused, and the region stays as it was.
  Rpmb_env::reset_tee();
  rpmb_info a3 = client(2, 20 * B);
  EXPECT_EQ(rpmb_setup(&a3), TEE_ERROR_OUT_OF_MEMORY);
  Rpmb_env::reset_tee();
  rpmb_info a4 = client(2, 9 * B);
  ASSERT_EQ(rpmb_setup(&a4), TEE_SUCCESS);
  EXPECT_EQ(a4.start_block, 502u);
  seen = read_all(a4);
  EXPECT_EQ(std::vector<uint8_t>(seen.begin(), seen.begin() + 8 * B), data);
}

TEST(RpmbRegion, SixtyFourClientsFillTheTable) {
  Rpmb_env env;
  for (unsigned i = 0; i < Binding_records; ++i) {
    rpmb_info c = client(uint8_t(i), B);
    ASSERT_EQ(rpmb_setup(&c), TEE_SUCCESS) << i;
  }
  rpmb_info last = client(200, B);
  uint8_t buf[B];
  EXPECT_EQ(rpmb_read_blocks(&last, 0, buf, B), TEE_ERROR_EXCESS_DATA);
  EXPECT_EQ(last.setup, 0u);
}

TEST(RpmbRegion, ARecordThatCannotBeReservedLeavesTheOthersReserved) {
  Rpmb_env env;
  rpmb_info a = client(1, 4 * B), b = client(2, 4 * B), c = client(3, 4 * B);
  for (rpmb_info *i : {&a, &b, &c}) ASSERT_EQ(rpmb_setup(i), TEE_SUCCESS);
  auto data = pattern(4 * B, 3);
  ASSERT_EQ(rpmb_write_blocks(&c, 0, data.data(), 4 * B), TEE_SUCCESS);
  // b's record now overlaps a's (as after a corruption of the table).
  auto blk = env.raw_block(1);
  binding_info rb;
  memcpy(&rb, blk.data() + 32, 32);
  rb.start = a.start_block * B;
  memcpy(blk.data() + 32, &rb, 32);
  env.put_raw_block(1, blk);

  Rpmb_env::reset_tee();
  // A new client of eight blocks: b's old range and c's would hold it if c
  // were not reserved.
  rpmb_info d = client(4, 8 * B);
  ASSERT_EQ(rpmb_setup(&d), TEE_SUCCESS);
  EXPECT_TRUE(d.start_block + 8 <= c.start_block || d.start_block >= c.start_block + 4)
      << d.start_block;
  rpmb_info c2 = client(3, 4 * B);
  ASSERT_EQ(rpmb_setup(&c2), TEE_SUCCESS);
  EXPECT_EQ(read_all(c2), data);
}

TEST(RpmbRegion, AnUnprogrammedKeyRefusesEveryBlockOperation) {
  Rpmb_env env(false);
  rpmb_info a = client(1, 4 * B, 0), b = client(2, 4 * B, 0);
  uint8_t buf[B];
  EXPECT_EQ(rpmb_read_blocks(&a, 0, buf, B), Rpmb_result_key_not_programmed);
  EXPECT_EQ(env.agent().property("rpmb.flag"), "no");
  EXPECT_EQ(rpmb_read_blocks(&a, 0, buf, B), TEE_ERROR_BAD_STATE);
  EXPECT_EQ(rpmb_write_blocks(&b, 0, buf, B), TEE_ERROR_BAD_STATE);
  EXPECT_EQ(a.setup, 0u);
}

TEST(RpmbRegion, TheKeyStateIsPublishedAfterEverySetUp) {
  struct Case {
    bool programmed_flag;
    const char *value;
  } cases[] = {{true, "unknown"}, {false, "no"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    Rpmb_env env;
    // The set-up fails before any response: the device information is
    // refused.
    env.cut([](const Rpmb_cmd &cmd) { return cmd.cmd == RPMB_CMD_GET_DEV_INFO; });
    rpmb_info a = client(1, B, c.programmed_flag ? Rpmb_flag_key_programmed : 0);
    EXPECT_EQ(rpmb_setup(&a), TEE_ERROR_GENERIC);
    EXPECT_EQ(env.agent().property("rpmb.flag"), c.value);
    env.cut(nullptr);
    EXPECT_EQ(rpmb_setup(&a), TEE_SUCCESS);  // the next set-up tries again
    EXPECT_EQ(env.agent().property("rpmb.flag"), "ok");
  }
}

TEST(RpmbRegion, ADeadDeviceFailsEverySetUp) {
  Rpmb_env env;
  rpmb_info a = client(1, 4 * B);
  ASSERT_EQ(rpmb_setup(&a), TEE_SUCCESS);
  env.cut([](const Rpmb_cmd &c) { return c.type() == Write; });
  uint8_t buf[B] = {};
  EXPECT_EQ(rpmb_write_blocks(&a, 0, buf, B), TEE_ERROR_COMMUNICATION);
  env.cut(nullptr);
  EXPECT_EQ(rpmb_read_blocks(&a, 0, buf, B), TEE_ERROR_COMMUNICATION);
  rpmb_info b = client(2, 4 * B);
  EXPECT_EQ(rpmb_setup(&b), TEE_ERROR_COMMUNICATION);
  rpmb_info v = client(3, 4 * B, Rpmb_flag_virtual);
  EXPECT_EQ(rpmb_write_blocks(&v, 0, buf, B), TEE_SUCCESS);  // no device behind it
}

// --- cut off in the middle -----------------------------------------------------------

TEST(RpmbRegion, AWriteCutInTheMiddleLeavesEachBlockOldOrNew) {
  for (size_t cut_after : {0, 1, 3, 5}) {
    SCOPED_TRACE(cut_after);
    Rpmb_env env;
    rpmb_info a = client(1, 6 * B);
    auto old_data = pattern(6 * B, 1), new_data = pattern(6 * B, 2);
    ASSERT_EQ(rpmb_write_blocks(&a, 0, old_data.data(), 6 * B), TEE_SUCCESS);
    binding_info rec = stored_record(env, 0);
    size_t writes = 0;
    env.cut([&](const Rpmb_cmd &c) { return c.type() == Write && writes++ >= cut_after; });
    EXPECT_NE(rpmb_write_blocks(&a, 0, new_data.data(), 6 * B), TEE_SUCCESS);

    // The normal world and the server start again.
    env.cut(nullptr);
    env.reopen_device();
    Rpmb_env::reset_tee();
    rpmb_info again = client(1, 6 * B);
    auto seen = read_all(again);
    for (unsigned k = 0; k < 6; ++k) {
      std::vector<uint8_t> blk(seen.begin() + k * B, seen.begin() + (k + 1) * B);
      bool is_old = std::equal(blk.begin(), blk.end(), old_data.begin() + k * B);
      bool is_new = std::equal(blk.begin(), blk.end(), new_data.begin() + k * B);
      EXPECT_TRUE(is_old || is_new) << k;
      EXPECT_EQ(is_new, k < cut_after) << k;
    }
    binding_info now = stored_record(env, 0);
    EXPECT_EQ(memcmp(&now, &rec, sizeof(rec)), 0);
  }
}

TEST(RpmbRegion, AResizeCutBeforeItsRecordLeavesTheOldRegion) {
  Rpmb_env env;
  rpmb_info a = client(1, 4 * B);
  auto data = pattern(4 * B, 8);
  ASSERT_EQ(rpmb_write_blocks(&a, 0, data.data(), 4 * B), TEE_SUCCESS);
  // Every write of a table block fails: the copy goes through, the record
  // does not.
  env.cut([](const Rpmb_cmd &c) {
    if (c.type() != Write) return false;
    uint16_t at = rpmb_be16(c.frames[0].address);
    return at >= 1 && at <= 8;
  });
  Rpmb_env::reset_tee();
  rpmb_info big = client(1, 8 * B);
  EXPECT_NE(rpmb_setup(&big), TEE_SUCCESS);

  env.cut(nullptr);
  env.reopen_device();
  Rpmb_env::reset_tee();
  rpmb_info again = client(1, 4 * B);
  ASSERT_EQ(rpmb_setup(&again), TEE_SUCCESS);
  EXPECT_EQ(again.start_block, a.start_block);
  EXPECT_EQ(read_all(again), data);
}

// --- virtual RPMB ---------------------------------------------------------------------------

// The known client of rpmb_crypt_test.cc, and its block 00 01 ... ff as a
// virtual block file (openssl enc -aes-128-ecb -nopad under the block key).
constexpr TEE_UUID Known_uuid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
constexpr const char *Known_block_key = "89fca00dc09f3bccca280c63e90eda48";
constexpr const char *Known_virtual_file =
    "f79db08820f8872bec26602b4a9c0a9f1017e3194dd6bd1a816b421ac978dbc6541a62c1bb4ea4ed76ab4fefc62fd854"
    "c026e1571cd029912fb165ed767066b79dbe005f1a142e59bc90f0bf5eb08a6b9c2253555ac82cd1515221c762352bd8"
    "cb30d983b701c6ba29ca3840cfabaa39fb9c03644fe7f1dbded2e6e89bf8530ae5e0979f2377209b924a84737e00d95b"
    "a7685e2c0608aaf592ec8b3eba66d450164989920a4d694f9ff947d57a86065cb8da590ba27b12296f51be64f66d42bc"
    "6897bf3dca917153819e3ca7ed3cb0c46169243e51d7d08428adb0d4b7ae642f19c955503081233b377e420a26e59548"
    "8b9f5b8a9a560a0ad15b9fab1f6fa69b";

TEST(RpmbVirtual, BlocksAreFilesUnderTheBlockKey) {
  Rpmb_env env;
  rpmb_info v{};
  v.uuid = Known_uuid;
  v.flags = Rpmb_flag_virtual;
  v.size = 0x40000;
  auto key = rpmbtest::unhex(Known_block_key);
  memcpy(v.block_key, key.data(), 16);
  EXPECT_EQ(rpmb_virt_block_path(v.uuid, 7),
            "/mnt/vendor/persist/rpmb/0102030405060708090a0b0c0d0e0f80_007");
  EXPECT_EQ(rpmb_virt_block_path(v.uuid, 1234),
            "/mnt/vendor/persist/rpmb/0102030405060708090a0b0c0d0e0f80_1234");

  // A block never written reads as zeros, and its file is made empty.
  std::vector<uint8_t> buf(B, 0xEE);
  ASSERT_EQ(rpmb_read_blocks(&v, 5, buf.data(), B), TEE_SUCCESS);
  EXPECT_EQ(buf, std::vector<uint8_t>(B, 0));
  EXPECT_EQ(v.block_count, 1024u);
  EXPECT_EQ(env.agent().property("rpmb"), "VIRTUAL");
  std::string file5 = env.root() + rpmb_virt_block_path(v.uuid, 5);
  EXPECT_EQ(nwtest::read_file(file5), "");

  std::vector<uint8_t> plain(B);
  for (unsigned i = 0; i < B; ++i) plain[i] = uint8_t(i);
  ASSERT_EQ(rpmb_write_blocks(&v, 2, plain.data(), B), TEE_SUCCESS);
  std::string f = nwtest::read_file(env.root() + rpmb_virt_block_path(v.uuid, 2));
  EXPECT_EQ(rpmbtest::hex(reinterpret_cast<const uint8_t *>(f.data()), f.size()), Known_virtual_file);

  // 300 bytes: two blocks, the second 44 data bytes and 212 zeros.
  auto data = pattern(300, 17);
  ASSERT_EQ(rpmb_write_blocks(&v, 10, data.data(), 300), TEE_SUCCESS);
  std::string f11 = nwtest::read_file(env.root() + rpmb_virt_block_path(v.uuid, 11));
  ASSERT_EQ(f11.size(), B);
  uint8_t second[B];
  ASSERT_EQ(rpmb_virt_crypt_block(Rpmb_crypt_decrypt, v, reinterpret_cast<const uint8_t *>(f11.data()),
                                  second),
            TEE_SUCCESS);
  std::vector<uint8_t> want(data.begin() + 256, data.end());
  want.resize(B, 0);
  EXPECT_EQ(std::vector<uint8_t>(second, second + B), want);
  EXPECT_TRUE(env.commands().empty());  // no RPMB frame at all

  // Bounds as on real RPMB.
  EXPECT_EQ(rpmb_read_blocks(&v, 1023, buf.data(), 2 * B), TEE_ERROR_OVERFLOW);
}

TEST(RpmbVirtual, AnotherClientsBlockFileDoesNotDecipherToItsData) {
  Rpmb_env env;
  rpmb_info a = client(1, 4 * B, Rpmb_flag_virtual), b = client(2, 4 * B, Rpmb_flag_virtual);
  auto secret = pattern(B, 42);
  ASSERT_EQ(rpmb_write_blocks(&a, 0, secret.data(), B), TEE_SUCCESS);
  std::string from = env.root() + rpmb_virt_block_path(a.uuid, 0);
  nwtest::write_file(env.root() + rpmb_virt_block_path(b.uuid, 0), nwtest::read_file(from));
  std::vector<uint8_t> seen(B);
  ASSERT_EQ(rpmb_read_blocks(&b, 0, seen.data(), B), TEE_SUCCESS);
  EXPECT_NE(seen, secret);
  // A short file is refused.
  nwtest::write_file(env.root() + rpmb_virt_block_path(b.uuid, 1), "short");
  EXPECT_EQ(rpmb_read_blocks(&b, 1, seen.data(), B), TEE_ERROR_GENERIC);
}

}  // namespace
