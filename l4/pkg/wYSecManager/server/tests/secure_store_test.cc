// The secure store over an in-memory region: start-up, the control block's
// bytes, frames found from the bitmaps, names, commit, and the store's
// refusal to write what it could not read.
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "ta_record_store.h"

using namespace sectest;
using Kind = Fake_region::Kind;

namespace {

TEST(SecureStoreStart, FreshRegionGetsItsControlBlockAtOnce) {
  Log_level debug;
  Fake_region r;
  Secure_store_partition s;
  std::string out = logged([&] { EXPECT_EQ(s.start(), 0); });
  EXPECT_TRUE(s.is_ready());
  EXPECT_TRUE(has(out, "invalid control block magic 0x0 != 0x52c9486d")) << out;
  EXPECT_TRUE(has(out, "re-create control block")) << out;
  EXPECT_TRUE(has(out, "part_total:320")) << out;
  EXPECT_TRUE(has(out, "block_count:400")) << out;

  // One write, the control block: the magic little-endian, then zeros.
  ASSERT_EQ(r.write_spans(), (Fake_region::Spans{{188, 256}}));
  EXPECT_EQ(bytes_at(r, 188, 0, 4), "6d48c952");
  for (uint32_t i = 4; i < 256; ++i) ASSERT_EQ(r.block(188)[i], 0) << i;

  // Later starts return at once.
  r.clear_ops();
  EXPECT_EQ(s.start(), 0);
  EXPECT_TRUE(r.ops().empty());
}

TEST(SecureStoreStart, RegionSizesAndBlockSize) {
  struct Case {
    uint32_t blocks, block_size;
    int result;
    const char *log;
  } cases[] = {
      {799, 256, -2, "l1_secmgr_bind blocks (0x31f) < requires (0x320)"},
      {800, 256, 0, nullptr},
      {1024, 256, 0, nullptr},
      {1024, 128, 5, "block size mismatched: 0x80 != 0x100"},
  };
  for (const Case &c : cases) {
    Fake_region r(c.blocks, c.block_size);
    Secure_store_partition s;
    std::string out = logged([&] { EXPECT_EQ(s.start(), c.result) << c.blocks; });
    EXPECT_EQ(s.is_ready(), c.result == 0) << c.blocks;
    if (c.log) {
      EXPECT_TRUE(has(out, c.log)) << out;
    }
    if (c.result != 0) {
      EXPECT_TRUE(r.written_blocks().empty()) << "nothing is written to a refused region";
      EXPECT_EQ(s.control(), nullptr);
      EXPECT_EQ(s.part_start("_l1_secmgr_ctrl_name"), -1) << "the table is dropped";
    } else {
      EXPECT_EQ(s.part_start("_l1_secmgr_ctrl_name"), 196);
      EXPECT_EQ(s.part_count("l1_virtual_secmgr_ctrl"), 612);
      EXPECT_EQ(s.part_start("no such part"), -1);
    }
  }
}

TEST(SecureStoreStart, NoDeviceOrNoCountIsNotReady) {
  Fake_region r;
  r.set_size_result(-2001);
  Secure_store_partition s;
  std::string out = logged([&] { EXPECT_EQ(s.start(), -1); });
  EXPECT_TRUE(has(out, "fail to open RPMB device")) << out;
  r.set_size_result(0);
  r.set_count_result(-5);
  out = logged([&] { EXPECT_EQ(s.start(), -1); });
  EXPECT_TRUE(has(out, "fail to get block count.")) << out;
  EXPECT_FALSE(s.ready());
  r.set_count_result(0);
  EXPECT_EQ(s.start(), 0);
}

TEST(SecureStoreStart, FailedControlBlockReadLeavesItNotReadyUntilTheNextAccess) {
  Fake_region r;
  put_magic(r);
  put_ta_frame(r, 0, uuid_n(1), 9);
  r.fail(Kind::Read, 0, -2012);
  Secure_store_partition s;
  std::string out = logged([&] { EXPECT_EQ(s.start(), -1); });
  EXPECT_TRUE(has(out, "control frame is un-reachable!")) << out;
  EXPECT_TRUE(r.written_blocks().empty()) << "a block that was not read is not made anew";
  EXPECT_EQ(s.control(), nullptr);
  out = logged([&] { EXPECT_FALSE(s.ready()); });
  EXPECT_TRUE(has(out, "Secure store is not ready!")) << out;
  Sec_ta_info info;
  TEE_UUID u = uuid_n(1);
  EXPECT_EQ(get_ta_info(s, &u, &info), Sec_store_err::No_frame_manager);

  // The next access starts it, reading the block again.
  EXPECT_EQ(s.start(), 0);
  ASSERT_EQ(get_ta_info(s, &u, &info), 0);
  EXPECT_EQ(info.counter, 9u);
  EXPECT_TRUE(r.written_blocks().empty());
}

TEST(SecureStoreFrames, BitsLoadTheirFramesAtThePositionsOfTheTable) {
  Fake_region r;
  put_magic(r);
  put_ta_frame(r, 0, uuid_n(0), 3);
  put_ta_frame(r, 5, uuid_n(5), 7);
  Secure_store_partition s;
  ASSERT_EQ(s.start(), 0);
  // Frames 0 and 5: block 292 at byte 0, block 293 at byte 64.
  std::vector<uint32_t> reads;
  for (const auto &o : r.ops(Kind::Read)) reads.push_back(o.start);
  EXPECT_EQ(reads, (std::vector<uint32_t>{188, 292, 293}));
  Secure_store_control *c = s.control();
  ASSERT_NE(c, nullptr);
  Secure_store_frame *f0 = c->find_frame(Secmgr_frame_ta_info, 0);
  Secure_store_frame *f5 = c->find_frame(Secmgr_frame_ta_info, 5);
  ASSERT_TRUE(f0 && f5);
  EXPECT_EQ(f0->block->block, 292u);
  EXPECT_EQ(f0->bytes - f0->block->data, 0);
  EXPECT_EQ(f5->block->block, 293u);
  EXPECT_EQ(f5->bytes - f5->block->data, 64);
  EXPECT_EQ(c->find_frame(Secmgr_frame_ta_info, 1), nullptr);
  EXPECT_EQ(c->used_count(Secmgr_frame_ta_info), 2u);
  EXPECT_TRUE(r.written_blocks().empty()) << "a sound control block is not written";
  for (uint8_t n : {0, 5}) {
    TEE_UUID u = uuid_n(n);
    int32_t counter = -1;
    EXPECT_EQ(query_ta_counter(s, &u, &counter), 0);
    EXPECT_EQ(counter, n == 0 ? 3 : 7);
  }
}

// A damaged control block marks TA-info frames 100 to 103: they would lie
// in the first bind-info block, whose bytes would then be taken for a TA's
// record and overwritten as one.
TEST(SecureStoreFrames, BitsBeyondATypesFramesAreIgnored) {
  Fake_region r;
  put_magic(r);
  for (uint32_t i = 100; i < 104; ++i) set_bit(r, Secmgr_frame_ta_info, i);
  TEE_UUID lookalike = uuid_n(7);
  memcpy(r.block(Bind_block), &lookalike, 16);
  Secure_store_partition s;
  std::string out = logged([&] { ASSERT_EQ(s.start(), 0); });
  EXPECT_TRUE(has(out, "type 1 marks frame 100 and more beyond its 100 frames: ignored")) << out;
  EXPECT_EQ(out.find("beyond"), out.rfind("beyond")) << "logged once";
  for (const auto &o : r.ops(Kind::Read)) EXPECT_NE(o.start, 317u);
  Sec_ta_info info;
  EXPECT_EQ(get_ta_info(s, &lookalike, &info), Sec_store_err::No_record);
  // New records take frames below 100.
  EXPECT_EQ(update_ta_counter(s, &lookalike, 1), 0);
  EXPECT_NE(s.control()->find_frame(Secmgr_frame_ta_info, 0), nullptr);
  EXPECT_EQ(bytes_at(r, Bind_block, 0, 16), bytes_at(r, Ta_block, 0, 16)) << "both hold the UUID";
  EXPECT_FALSE(s.control()->idx_used(Secmgr_frame_ta_info, 104));
}

TEST(SecureStoreNames, NameEntriesUntilTheTypeIsFull) {
  Fake_region r;
  auto s = started_store();
  Secure_store_control *c = s->control();
  ASSERT_NE(c, nullptr);
  for (uint32_t i = 0; i < 192; ++i) {
    std::string name = "ta_" + std::to_string(i);
    ASSERT_EQ(c->find_name_entry_idx(name.c_str(), uint32_t(name.size()), true), i);
  }
  c->file_new_frames();
  // An existing name is found, not made again.
  EXPECT_EQ(c->find_name_entry_idx("ta_17", 5, true), 17);
  EXPECT_EQ(c->find_name_entry_idx("ta_1", 4, false), 1) << "a name is matched whole";
  EXPECT_EQ(c->find_name_entry_idx("ta_1999", 7, false), Sec_no_name);
  // The 193rd.
  std::string out = logged([&] { EXPECT_EQ(c->find_name_entry_idx("one more", 8, true), Sec_no_name); });
  EXPECT_TRUE(has(out, "no more type 0 frame is avaliable")) << out;
  EXPECT_TRUE(has(out, "no more name entry")) << out;
  EXPECT_LT(out.find("avaliable"), out.find("no more name entry"));
  EXPECT_EQ(c->used_count(Secmgr_frame_name), 192u);

  std::string long_name(125, 'n');
  out = logged([&] {
    EXPECT_EQ(c->find_name_entry_idx(long_name.c_str(), 125, true), Sec_no_name);
    EXPECT_EQ(c->find_name_entry_idx("", 0, true), Sec_no_name);
  });
  EXPECT_TRUE(has(out, "find name entry param error")) << out;

  // The entries' bytes: kind 1, the own index, the name.
  ASSERT_EQ(s->commit(), 0);
  EXPECT_EQ(bytes_at(r, Name_block, 0, 8), "010000" + std::string("74615f3000"));
  EXPECT_EQ(bytes_at(r, Name_block + 95, 128, 10), "01bf00" + std::string("74615f31393100"));
}

TEST(SecureStoreCommit, WritesOnlyDirtyBlocksAndStopsAtTheFirstFailure) {
  Fake_region r;
  auto s = started_store();
  Secure_store_control *c = s->control();
  // Three dirty blocks: the control block, a name block, a TA-info block.
  ASSERT_NE(c->find_name_entry_idx("alpha", 5, true), Sec_no_name);
  ASSERT_NE(c->new_frame(Secmgr_frame_ta_info), nullptr);
  c->file_new_frames();
  // A clean cached block is not written.
  ASSERT_NE(s->get_block(600, true), nullptr);
  r.clear_ops();
  r.fail(Kind::Write, 1, -2013);
  std::string out = logged([&] { EXPECT_EQ(s->commit(), -1); });
  auto writes = r.ops(Kind::Write);
  ASSERT_EQ(writes.size(), 2u) << "nothing after the failed write";
  EXPECT_EQ(writes[0].result, 0);
  EXPECT_EQ(writes[1].result, -2013);
  EXPECT_TRUE(has(out, "write data failed, block 196, size 256")) << out;

  EXPECT_EQ(writes[0].start, 188u);
  EXPECT_EQ(writes[1].start, 196u);

  // The next commit writes the failed block and the rest, nothing else.
  r.clear_ops();
  EXPECT_EQ(s->commit(), 0);
  EXPECT_EQ(r.written_blocks(), (std::vector<uint32_t>{196, 292}));
  r.clear_ops();
  EXPECT_EQ(s->commit(), 0);
  EXPECT_TRUE(r.ops().empty());
}

// A start-up whose frame block could not be read must not leave that
// block's zeros in the cache for the next start: the other records in
// that block would be written over with them.
TEST(SecureStoreReads, FailedFrameReadAtStartIsReadAgain) {
  Fake_region r;
  put_magic(r);
  put_ta_frame(r, 0, uuid_n(0), 4);
  put_ta_frame(r, 4, uuid_n(4), 8);
  const std::string block293 = bytes_at(r, 293, 0, 256);
  r.fail_block(Kind::Read, 293, -2012);
  Secure_store_partition s;
  std::string out = logged([&] { EXPECT_EQ(s.start(), -1); });
  EXPECT_TRUE(has(out, "fail to load frames")) << out;
  r.clear_fails();

  ASSERT_EQ(s.start(), 0);
  TEE_UUID u0 = uuid_n(0), u4 = uuid_n(4);
  EXPECT_EQ(update_ta_counter(s, &u0, 5), 0);
  int32_t c4 = 0;
  EXPECT_EQ(query_ta_counter(s, &u4, &c4), 0);
  EXPECT_EQ(c4, 8);
  EXPECT_EQ(bytes_at(r, 293, 0, 256), block293);
  for (uint32_t b : r.written_blocks()) EXPECT_NE(b, 293u);
}

// A frame allocated in a block that was never read: the read fails, the
// operation fails with it, and nothing of that block is written until a
// read succeeds; then only the new frame's bytes change.
TEST(SecureStoreReads, BlockWhoseReadFailedIsNeverWrittenBeforeARead) {
  Fake_region r;
  put_magic(r);
  for (uint8_t i = 0; i < 4; ++i) put_ta_frame(r, i, uuid_n(i), i);
  // Bytes in block 293 that no bitmap bit covers (a stale frame 5).
  memset(r.block(293) + 64, 0xAB, 64);
  auto s = started_store();
  r.fail_block(Kind::Read, 293, -2012);
  TEE_UUID fresh = uuid_n(9);
  EXPECT_EQ(update_ta_counter(*s, &fresh, 3), Sec_store_err::Cannot_create);
  EXPECT_FALSE(s->control()->idx_used(Secmgr_frame_ta_info, 4)) << "the frame's bit went back";
  EXPECT_EQ(s->commit(), 0);
  for (uint32_t b : r.written_blocks()) EXPECT_NE(b, 293u);
  Sec_ta_info info;
  EXPECT_EQ(get_ta_info(*s, &fresh, &info), Sec_store_err::No_record);

  // Read again at the next use: the new frame 4 is the block's first 64
  // bytes, the rest of the block is what RPMB held.
  r.clear_fails();
  EXPECT_EQ(update_ta_counter(*s, &fresh, 3), 0);
  EXPECT_EQ(memcmp(r.block(293), &fresh, 16), 0);
  for (uint32_t i = 64; i < 128; ++i) ASSERT_EQ(r.block(293)[i], 0xAB) << i;
}

TEST(SecureStoreBlocks, ResetWritesZerosThirtyTwoBlocksAtATime) {
  Fake_region r;
  auto s = started_store();
  memset(r.block(100), 0x55, 256 * 70);
  r.clear_ops();
  EXPECT_EQ(s->reset_blocks(100, 70), 0);
  EXPECT_EQ(r.write_spans(), (Fake_region::Spans{{100, 8192}, {132, 8192}, {164, 6 * 256}}));
  for (uint32_t i = 0; i < 256 * 70; ++i) ASSERT_EQ(r.block(100)[i], 0) << i;

  r.fail(Kind::Write, 1);
  std::string out = logged([&] { EXPECT_NE(s->reset_blocks(100, 40), 0); });
  EXPECT_TRUE(has(out, "write remained blocks 132 (8) failed")) << out;
}

TEST(SecureStoreDataEntries, AllocateAddressAndRemove) {
  Fake_region r;
  auto s = started_store();
  Secure_store_control *c = s->control();
  std::string out = logged([&] {
    EXPECT_EQ(c->find_data_entry(Secmgr_frame_ta_info, 400, 4, true), nullptr);
  });
  EXPECT_TRUE(has(out, "data entry type is not supported: 1")) << out;
  auto e0 = c->find_data_entry(Secmgr_frame_bind_data, 0, 0, true);
  auto e1 = c->find_data_entry(Secmgr_frame_bind_data, 0, 0, true);
  ASSERT_TRUE(e0 && e1);
  EXPECT_EQ(e0->start(), 400u);
  EXPECT_EQ(e1->start(), 404u);
  EXPECT_EQ(e1->size(), 1024u);
  // An entry found by its block; blocks that are no entry's.
  auto again = c->find_data_entry(Secmgr_frame_bind_data, 404, 4, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->index(), 1u);
  for (uint32_t b : {396u, 402u, 800u})
    EXPECT_EQ(c->find_data_entry(Secmgr_frame_bind_data, b, 4, false), nullptr) << b;
  EXPECT_EQ(c->data_entry_at(100), nullptr);

  memset(r.block(404), 0x77, 1024);
  out = logged([&] {
    Secure_store_data_entry before(*s, 0, 300, 4);
    EXPECT_EQ(c->remove_data_entry(Secmgr_frame_bind_data, before), -1);
    EXPECT_EQ(c->remove_data_entry(Secmgr_frame_name, *e1), -1);
  });
  EXPECT_TRUE(has(out, "invalid block start for entry type 3")) << out;
  EXPECT_TRUE(has(out, "data entry not supported for type 0")) << out;
  EXPECT_EQ(c->remove_data_entry(Secmgr_frame_bind_data, *e1), 0);
  EXPECT_FALSE(c->idx_used(Secmgr_frame_bind_data, 1));
  EXPECT_EQ(e1->commit(), 0);
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(r.block(404)[i], 0) << i;
}

}  // namespace
