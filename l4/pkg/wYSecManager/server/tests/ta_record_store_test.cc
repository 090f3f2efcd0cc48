// The per-TA records over an in-memory region: counters, the stored bytes
// of every frame after a restart, bind data, exhausted types, records whose
// indices were damaged, and a commit that fails.
#include <gtest/gtest.h>

#include "store_fixture.h"
#include "ta_record_store.h"

using namespace sectest;
using Kind = Fake_region::Kind;
namespace E = Sec_store_err;

namespace {

// Builds the record the tests pass to update_ta_info. Zero-initialising first and copying at most
// sizeof(name) - 1 characters keeps the name terminated. The caller bytes run from 0xC0 to 0xD7,
// so a shifted or truncated copy shows up in a byte comparison.
Sec_ta_info record(const TEE_UUID &u, const char *name, uint32_t counter, uint8_t flag) {
  Sec_ta_info t{};
  t.uuid = u;
  strncpy(t.name, name, sizeof(t.name) - 1);
  t.counter = counter;
  t.flag = flag;
  for (uint32_t i = 0; i < Sec_caller_bytes; ++i) t.caller[i] = uint8_t(0xC0 + i);
  return t;
}

// Reads a counter and checks in passing that the query succeeds. The start value -99 is one no
// test stores, so a query that returns 0 without writing its result cannot pass as a real counter.
int32_t counter_of(Secure_store_partition &s, const TEE_UUID &u) {
  int32_t c = -99;
  EXPECT_EQ(query_ta_counter(s, &u, &c), 0);
  return c;
}

// Walks one record through creation, a raise, a refused lower value and an equal one, then adds a
// second TA. used_count shows whether a step made a new frame or reused the old one.
TEST(TaRecordCounters, RaiseRefuseAndMissing) {
  Fake_region r;
  auto s = started_store();
  Secure_store_control *c = s->control();
  const TEE_UUID u = uuid_n(1);

  // A missing record is no error for the query: it returns 0 and gives the counter 0, so the first
  // image of a TA is compared against 0.
  EXPECT_EQ(counter_of(*s, u), 0) << "a TA without a record reads 0";
  EXPECT_EQ(query_ta_counter(*s, &u, nullptr), -1);

  // The first raise makes one record: flag 1, no name.
  EXPECT_EQ(update_ta_counter(*s, &u, 3), 0);
  Sec_ta_info info;
  ASSERT_EQ(get_ta_info(*s, &u, &info), 0);
  EXPECT_EQ(info.counter, 3u);
  EXPECT_EQ(info.flag, 1);
  EXPECT_STREQ(info.name, "");
  EXPECT_EQ(c->used_count(Secmgr_frame_ta_info), 1u);
  EXPECT_EQ(c->used_count(Secmgr_frame_name), 0u);

  // 5 updates the same record.
  EXPECT_EQ(update_ta_counter(*s, &u, 5), 0);
  EXPECT_EQ(counter_of(*s, u), 5);
  EXPECT_EQ(c->used_count(Secmgr_frame_ta_info), 1u);

  // 2 after 5 changes nothing, on RPMB either.
  r.clear_ops();
  // The refusal must come before any commit. The write log was cleared just above, so a single
  // written block would make the check on written_blocks fail.
  EXPECT_EQ(update_ta_counter(*s, &u, 2), -1);
  EXPECT_EQ(counter_of(*s, u), 5);
  EXPECT_TRUE(r.written_blocks().empty());
  EXPECT_EQ(update_ta_counter(*s, &u, 5), 0) << "an equal counter is no rollback";

  // Another TA has a record of its own.
  const TEE_UUID v = uuid_n(2);
  EXPECT_EQ(update_ta_counter(*s, &v, 1), 0);
  EXPECT_EQ(counter_of(*s, u), 5);
  EXPECT_EQ(counter_of(*s, v), 1);
  EXPECT_EQ(c->used_count(Secmgr_frame_ta_info), 2u);
}

// Follows a raise whose commit fails: the caller gets the error, the cached frame keeps the new
// value, and the region keeps the old one until a later commit succeeds.
TEST(TaRecordCounters, FailedCommitIsReportedAndReachesRpmbAtTheNextCommit) {
  Fake_region r;
  auto s = started_store();
  const TEE_UUID u = uuid_n(1);
  ASSERT_EQ(update_ta_counter(*s, &u, 5), 0);
  // The counter lies at byte 18 of the frame, behind the 16 bytes of the UUID and the 2 of the
  // name index. The first record takes frame 0, so this is also byte 18 of the block.
  ASSERT_EQ(r.get32(Ta_block, 18), 5u);

  // The injected failure hits one write only, which is why the plain commit further down succeeds
  // without clearing it.
  r.fail(Kind::Write, 0, -2013);
  std::string out = logged([&] { EXPECT_EQ(update_ta_counter(*s, &u, 7), E::Data_io); });
  EXPECT_TRUE(has(out, "write data failed, block 292, size 256")) << out;
  EXPECT_EQ(r.get32(Ta_block, 18), 5u) << "not on RPMB yet";
  EXPECT_EQ(counter_of(*s, u), 7) << "the cache holds the new counter";
  // A lower image is refused against the cached counter.
  EXPECT_EQ(update_ta_counter(*s, &u, 6), -1);

  // No record is changed between the failed write and this commit, so the 7 can reach the region
  // only if the failed block was still held as unwritten.
  EXPECT_EQ(s->commit(), 0);
  EXPECT_EQ(r.get32(Ta_block, 18), 7u);
  // A second store over the same region has nothing cached, so it shows what was really stored.
  Secure_store_partition restarted;
  ASSERT_EQ(restarted.start(), 0);
  EXPECT_EQ(counter_of(restarted, u), 7);
}

// Every frame's bytes, worked out by hand from the layout, after the
// records are made and the store started again over the same region.
TEST(TaRecordLayout, StoredBytesAfterARestart) {
  Fake_region r;
  const TEE_UUID u = uuid_n(1);
  std::vector<uint8_t> big(1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  {
    // The first store lives in a block of its own, so it is gone before the next one starts and
    // the reads below can come only from the region.
    auto s = started_store();
    Sec_ta_info rec = record(u, "walnut", 0x01020304, 0x5A);
    ASSERT_EQ(update_ta_info(*s, &u, &rec, true), 0);
    // Slot 1 is filled before slot 0 on purpose of the layout checks: slot 1 gets bind info 0 and
    // data entry 0, slot 0 gets bind info 1 and data entry 1. Swapping the calls changes the
    // expected bytes below.
    ASSERT_EQ(update_ta_bind_data(*s, &u, 1, "xyz", 3, true), 0);
    ASSERT_EQ(update_ta_bind_data(*s, &u, 0, big.data(), 1024, true), 0);
  }
  auto s = started_store();

  // Control block: magic; counts and bitmaps of the four types.
  EXPECT_EQ(bytes_at(r, 188, 0, 12), "6d48c952" "01000000" "01000000");
  // Each type takes 28 bytes behind the 4-byte magic, a count and then its bitmap. Type 1, the TA
  // infos, therefore starts at 4 + 28 * 1 = 32.
  EXPECT_EQ(bytes_at(r, 188, 32, 8), "01000000" "01000000");
  // Two frames of this type are in use: the count is 2 and bits 0 and 1 make the bitmap's first
  // byte 03. The same holds for the data entries at 4 + 28 * 3 = 88.
  EXPECT_EQ(bytes_at(r, 188, 60, 8), "02000000" "03000000");
  EXPECT_EQ(bytes_at(r, 188, 88, 8), "02000000" "03000000");
  // Name frame 0: kind 1, own index 0, "walnut".
  EXPECT_EQ(bytes_at(r, 196, 0, 11), "01" "0000" "77616c6e757400" "00");
  // TA-info frame 0: UUID, name 0, counter, flag, bind slots 1 and 0, the
  // caller's bytes, zeros.
  EXPECT_EQ(bytes_at(r, 292, 0, 16), "0133221155447766" "8899aabbccddee01");
  // The fields are packed and little-endian: name index at 16, counter 0x01020304 at 18 as 04 03
  // 02 01, flag at 22, then the two bind indices at 23 and 25. The latter sit at odd offsets, so
  // padding in the frame would break the stored format.
  EXPECT_EQ(bytes_at(r, 292, 16, 11), "0000" "04030201" "5a" "0100" "0000");
  EXPECT_EQ(bytes_at(r, 292, 27, 24),
            "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7");
  // The caller's 24 bytes end at 27 + 24 = 51, and the remaining 13 bytes fill the frame up to 64.
  EXPECT_EQ(bytes_at(r, 292, 51, 13), std::string(26, '0'));
  // Bind-info frames 0 (slot 1: 3 bytes in entry 0) and 1 (slot 0: 1024
  // bytes in entry 1).
  EXPECT_EQ(bytes_at(r, 317, 0, 13), "0000" "02" "00000000" "0400" "03000000");
  // Frames are 64 bytes apart, so this is bind info 1. It holds its own index, the kind, data
  // entry 1, 4 blocks and the size 0x400 = 1024, 13 bytes in all.
  EXPECT_EQ(bytes_at(r, 317, 64, 13), "0100" "02" "01000000" "0400" "00040000");
  EXPECT_EQ(bytes_at(r, 317, 13, 51), std::string(102, '0'));
  // Data entries: blocks 400-403 and 404-407.
  EXPECT_EQ(bytes_at(r, 400, 0, 4), "78797a00");
  // Entry n starts at block 400 + 4 * n, so entry 1 is block 404. Its four blocks of 256 bytes
  // hold exactly the 1024 bytes compared.
  EXPECT_EQ(memcmp(r.block(404), big.data(), 1024), 0);

  // What the restarted store reads back.
  Sec_ta_info info;
  ASSERT_EQ(get_ta_info(*s, &u, &info), 0);
  EXPECT_STREQ(info.name, "walnut");
  EXPECT_EQ(info.counter, 0x01020304u);
  EXPECT_EQ(info.flag, 0x5A);
  EXPECT_EQ(info.caller[23], 0xD7);
  uint8_t buf[1024];
  uint32_t n = 0;
  ASSERT_EQ(get_ta_bind_data(*s, &u, 1, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(memcmp(buf, "xyz", 3), 0);
  ASSERT_EQ(get_ta_bind_data(*s, &u, 0, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(n, 1024u);
  EXPECT_EQ(memcmp(buf, big.data(), 1024), 0);
}

// The create flag must match the state: without a record an update is refused, and with one a
// creation is. The second half follows the name entry as the record's name changes and then goes
// away.
TEST(TaRecordInfo, CreateUpdateAndNames) {
  Fake_region r;
  auto s = started_store();
  Secure_store_control *c = s->control();
  const TEE_UUID u = uuid_n(1);
  Sec_ta_info rec = record(u, "first", 1, 0);
  EXPECT_EQ(update_ta_info(*s, &u, &rec, false), E::No_record);
  EXPECT_EQ(update_ta_info(*s, &u, &rec, true), 0);
  EXPECT_EQ(update_ta_info(*s, &u, &rec, true), E::Record_exists);
  EXPECT_EQ(update_ta_info(*s, &u, nullptr, false), E::Bad_argument);
  EXPECT_EQ(get_ta_info(*s, &u, nullptr), E::Bad_argument);

  // A new name takes a new entry and frees the old one; no name frees it.
  rec = record(u, "second", 2, 0);
  EXPECT_EQ(update_ta_info(*s, &u, &rec, false), 0);
  Sec_ta_info info;
  ASSERT_EQ(get_ta_info(*s, &u, &info), 0);
  EXPECT_STREQ(info.name, "second");
  EXPECT_EQ(c->used_count(Secmgr_frame_name), 1u);
  // Entry 1 was taken while entry 0 still held the old name, and entry 0 was freed afterwards. A
  // rename therefore needs one spare name entry for a moment.
  EXPECT_FALSE(c->idx_used(Secmgr_frame_name, 0));
  rec = record(u, "", 3, 0);
  EXPECT_EQ(update_ta_info(*s, &u, &rec, false), 0);
  ASSERT_EQ(get_ta_info(*s, &u, &info), 0);
  EXPECT_STREQ(info.name, "");
  EXPECT_EQ(c->used_count(Secmgr_frame_name), 0u);
}

// A creation that fails halfway must leave nothing behind. All 192 name entries are taken first,
// so the new record cannot get one for its name.
TEST(TaRecordInfo, NoFreeNameEntryReleasesTheNewRecord) {
  Fake_region r;
  auto s = started_store();
  Secure_store_control *c = s->control();
  for (uint32_t i = 0; i < 192; ++i) {
    std::string name = std::string("n").append(std::to_string(i));  // GCC 12 -O3 misreads "n" + ...
    ASSERT_NE(c->find_name_entry_idx(name.c_str(), uint32_t(name.size()), true), Sec_no_name);
  }
  // The names were taken through the control object directly, not through a record update, so the
  // test has to file and commit them itself before it takes the snapshot.
  c->file_new_frames();
  ASSERT_EQ(s->commit(), 0);
  const std::string ctrl_before = bytes_at(r, 188, 0, 256);

  const TEE_UUID u = uuid_n(1);
  Sec_ta_info rec = record(u, "one too many", 1, 0);
  std::string out = logged([&] { EXPECT_EQ(update_ta_info(*s, &u, &rec, true), E::No_name_entry); });
  EXPECT_TRUE(has(out, "no more name entry")) << out;
  EXPECT_EQ(c->used_count(Secmgr_frame_ta_info), 0u);
  EXPECT_FALSE(c->idx_used(Secmgr_frame_ta_info, 0));
  Sec_ta_info info;
  EXPECT_EQ(get_ta_info(*s, &u, &info), E::No_record);
  // Without this commit a bit left set in the cache would not reach the region, and the comparison
  // with the snapshot would prove nothing.
  ASSERT_EQ(s->commit(), 0);
  EXPECT_EQ(bytes_at(r, 188, 0, 256), ctrl_before) << "the bitmaps are as before";
  // An existing name still works.
  rec = record(u, "n5", 1, 0);
  EXPECT_EQ(update_ta_info(*s, &u, &rec, true), 0);
}

// uuid_n gives a different UUID for each i, so the loop makes 100 separate records, numbers 0 to
// 99, and fills the type. The next new UUID must be refused rather than take over an existing
// frame.
TEST(TaRecordInfo, TypeFullGives1003) {
  Fake_region r;
  auto s = started_store();
  for (uint8_t i = 0; i < 100; ++i) {
    TEE_UUID u = uuid_n(i);
    ASSERT_EQ(update_ta_counter(*s, &u, 1), 0) << int(i);
  }
  TEE_UUID u = uuid_n(100);
  EXPECT_EQ(update_ta_counter(*s, &u, 1), E::Cannot_create);
}

// Runs the size, slot and create rules of bind data, then shorter data over longer, small buffers,
// and failing reads and writes.
TEST(TaRecordBind, RoundTripsAndRefusals) {
  Fake_region r;
  auto s = started_store();
  const TEE_UUID u = uuid_n(1), none = uuid_n(2);
  ASSERT_EQ(update_ta_counter(*s, &u, 1), 0);
  // One byte more than the limit of 1024, so that the case with length 1025 is backed by real
  // bytes.
  std::vector<uint8_t> data(1025, 0x3C);
  uint8_t buf[1024];
  uint32_t n = 0;

  struct Case {
    const TEE_UUID *uuid;
    uint32_t slot, len;
    bool create;
    int result;
    const char *log;
  } cases[] = {
      {&u, 0, 1025, true, E::Bad_argument, "data_len out of range."},
      {&u, 0, 0, true, E::Bad_argument, "data_len out of range."},
      {&u, 2, 16, true, E::Bad_argument, "idx out of range."},
      {&none, 0, 16, true, E::No_record, nullptr},
      {&u, 0, 16, false, E::Slot_empty, nullptr},
      {&u, 0, 1, true, 0, nullptr},
      {&u, 0, 1, true, E::Slot_taken, nullptr},
      {&u, 1, 1024, true, 0, nullptr},
  };
  // The cases build on each other: slot 0 must still be empty for the Slot_empty case, the next
  // case fills it, and the one after relies on it being taken. Reordering them changes the
  // results.
  for (const Case &c : cases) {
    std::string out = logged([&] {
      EXPECT_EQ(update_ta_bind_data(*s, c.uuid, c.slot, data.data(), c.len, c.create), c.result)
          << c.slot << " " << c.len;
    });
    if (c.log) {
      EXPECT_TRUE(has(out, c.log)) << out;
    }
  }
  ASSERT_EQ(get_ta_bind_data(*s, &u, 0, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 0x3C);
  ASSERT_EQ(get_ta_bind_data(*s, &u, 1, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(n, 1024u);

  // Shorter data over longer: the size follows, the rest of the entry stays.
  ASSERT_EQ(update_ta_bind_data(*s, &u, 1, "ab", 2, false), 0);
  ASSERT_EQ(get_ta_bind_data(*s, &u, 1, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(memcmp(buf, "ab", 2), 0);
  // Slot 1 was the second to be filled, so its data is entry 1 at block 404. Only bytes 0 and 1
  // were replaced, and byte 2 still holds the older 0x3C.
  EXPECT_EQ(r.block(404)[2], 0x3C);

  std::string out = logged([&] {
    EXPECT_EQ(get_ta_bind_data(*s, &u, 2, buf, sizeof(buf), &n), E::Bad_argument);
    // The stored length is now 2, so a buffer of 1 is refused as a whole and no partial data is
    // delivered as a success.
    EXPECT_EQ(get_ta_bind_data(*s, &u, 1, buf, 1, &n), E::Buffer_too_small);
    EXPECT_EQ(get_ta_bind_data(*s, &none, 1, buf, sizeof(buf), &n), E::No_record);
  });
  EXPECT_TRUE(has(out, "idx out of range.")) << out;
  EXPECT_TRUE(has(out, "buffer size 1 exceed block limit 2")) << out;

  // A data entry that cannot be read or written.
  r.fail_block(Kind::Read, 404, -2012);
  out = logged([&] {
    EXPECT_EQ(get_ta_bind_data(*s, &u, 1, buf, sizeof(buf), &n), E::Buffer_too_small);
    // Only reads of the block fail here, yet the update fails too: to replace 3 bytes of a
    // 1024-byte entry it first reads the entry.
    EXPECT_EQ(update_ta_bind_data(*s, &u, 1, "abc", 3, false), E::Data_io);
  });
  EXPECT_TRUE(has(out, "read data failed, block 404, size 1024")) << out;
  r.clear_fails();
  const TEE_UUID w = uuid_n(3);
  ASSERT_EQ(update_ta_counter(*s, &w, 1), 0);
  Secure_store_control *c = s->control();
  // The counts are taken after w has its record but before its bind data, so they are what a full
  // undo has to return to.
  const uint32_t bind_used = c->used_count(Secmgr_frame_bind_info);
  const uint32_t data_used = c->used_count(Secmgr_frame_bind_data);
  r.fail(Kind::Write, 0, -2013);
  EXPECT_EQ(update_ta_bind_data(*s, &w, 0, data.data(), 1024, true), E::Data_io);
  EXPECT_EQ(c->used_count(Secmgr_frame_bind_info), bind_used) << "the new bind info went back";
  EXPECT_EQ(c->used_count(Secmgr_frame_bind_data), data_used) << "the new data entry went back";
}

TEST(TaRecordBind, FullTypesGive1006And1011) {
  Fake_region r;
  auto s = started_store();
  Secure_store_control *c = s->control();
  const TEE_UUID u = uuid_n(1);
  ASSERT_EQ(update_ta_counter(*s, &u, 1), 0);
  // Takes the entries straight from the bitmap without any bind info that names them, which fills
  // the type faster than 100 bind calls on 50 TAs.
  for (uint32_t i = 0; i < 100; ++i) ASSERT_GE(c->search_free_idx(Secmgr_frame_bind_data), 0);
  std::string out = logged([&] { EXPECT_EQ(update_ta_bind_data(*s, &u, 0, "a", 1, true), E::No_data_entry); });
  EXPECT_TRUE(has(out, "bind data is full.")) << out;
  // The refused call must not keep a bind info that has no data entry to point to.
  EXPECT_EQ(c->used_count(Secmgr_frame_bind_info), 0u);
  for (uint32_t i = 0; i < 100; ++i) ASSERT_GE(c->search_free_idx(Secmgr_frame_bind_info), 0);
  // Both types are full by now and the answer is No_bind_info, so the bind info is looked for
  // before the data entry.
  out = logged([&] { EXPECT_EQ(update_ta_bind_data(*s, &u, 0, "a", 1, true), E::No_bind_info); });
  EXPECT_TRUE(has(out, "bind info is full.")) << out;
}

// Indices read back from RPMB address nothing outside their type.
TEST(TaRecordDamage, IndicesOutOfRangeCountAsNone) {
  Fake_region r;
  put_magic(r);
  const TEE_UUID u = uuid_n(1);
  put_ta_frame(r, 0, u, 4);
  Sec_ta_info_frame t;
  memcpy(&t, r.block(Ta_block), sizeof(t));
  // The name index 500 is past the 192 name entries and the bind index 200 past the 100 bind
  // infos. Slot 1 keeps a good index, so that its damage lies one step further on, in the data
  // entry.
  t.name_idx = 500;
  t.bind_idx[0] = 200;
  t.bind_idx[1] = 0;
  memcpy(r.block(Ta_block), &t, sizeof(t));
  // Bind info 0 names data entry 150.
  Sec_bind_info_frame b{};
  b.kind = Sec_bind_kind;
  b.data_entry = 150;
  b.blocks = 4;
  b.size = 8;
  memcpy(r.block(Bind_block), &b, sizeof(b));
  // The frame's bit has to be set as well. Otherwise the lookup could stop at an unused bind info
  // and never reach the data entry 150.
  set_bit(r, Secmgr_frame_bind_info, 0);
  auto s = started_store();

  Sec_ta_info info;
  ASSERT_EQ(get_ta_info(*s, &u, &info), 0);
  EXPECT_STREQ(info.name, "");
  uint8_t buf[16];
  uint32_t n;
  std::string out = logged([&] {
    EXPECT_EQ(get_ta_bind_data(*s, &u, 0, buf, sizeof(buf), &n), E::Bind_inconsistent);
    EXPECT_EQ(get_ta_bind_data(*s, &u, 1, buf, sizeof(buf), &n), E::Bind_inconsistent);
    EXPECT_EQ(update_ta_bind_data(*s, &u, 1, "z", 1, false), E::Bind_inconsistent);
  });
  EXPECT_TRUE(has(out, "bind info idx is invalid.")) << out;
  EXPECT_TRUE(has(out, "bind info block record is invalid.")) << out;

  // Entry 3 in range, but its bit is clear.
  b.data_entry = 3;
  // The store has already loaded its frames, so the change is made in the loaded frame; editing
  // the region would no longer be seen.
  memcpy(s->control()->find_frame(Secmgr_frame_bind_info, 0)->bytes, &b, sizeof(b));
  out = logged([&] { EXPECT_EQ(get_ta_bind_data(*s, &u, 1, buf, sizeof(buf), &n), E::Bind_inconsistent); });
  EXPECT_TRUE(has(out, "bind info block can not be found.")) << out;

  // Slot 0's index counts as none: a new bind info may be made there.
  EXPECT_EQ(update_ta_bind_data(*s, &u, 0, "new", 3, true), 0);
  ASSERT_EQ(get_ta_bind_data(*s, &u, 0, buf, sizeof(buf), &n), 0);
  EXPECT_EQ(n, 3u);
}

// Deletes a TA that owns one of everything, and checks that its bits are cleared, its bytes are
// zeroed in the region, and the record of the other TA survives.
TEST(TaRecordDelete, FreesNameBindInfoDataAndRecord) {
  Fake_region r;
  auto s = started_store();
  Secure_store_control *c = s->control();
  const TEE_UUID u = uuid_n(1), v = uuid_n(2);
  Sec_ta_info rec = record(u, "gone", 1, 0);
  ASSERT_EQ(update_ta_info(*s, &u, &rec, true), 0);
  ASSERT_EQ(update_ta_bind_data(*s, &u, 0, "abcd", 4, true), 0);
  ASSERT_EQ(update_ta_bind_data(*s, &u, 1, "efgh", 4, true), 0);
  ASSERT_EQ(update_ta_counter(*s, &v, 9), 0);

  EXPECT_EQ(delete_ta_info(*s, &u), 0);
  EXPECT_EQ(delete_ta_info(*s, &u), E::No_record);
  Sec_ta_info info;
  EXPECT_EQ(get_ta_info(*s, &u, &info), E::No_record);
  // Types 0, 2 and 3 are names, bind infos and bind data. Type 1 is checked apart, because the
  // second TA still has its record there.
  for (uint32_t t : {0u, 2u, 3u}) EXPECT_EQ(c->used_count(t), 0u) << t;
  EXPECT_EQ(c->used_count(Secmgr_frame_ta_info), 1u);
  // Freeing the bits alone would leave the old data readable in the region, so the contents are
  // compared too, for both entries and for the frame's UUID.
  EXPECT_EQ(bytes_at(r, 400, 0, 4), "00000000");
  EXPECT_EQ(bytes_at(r, 404, 0, 4), "00000000");
  EXPECT_EQ(bytes_at(r, 292, 0, 16), std::string(32, '0'));
  EXPECT_EQ(counter_of(*s, v), 9);
}

// With the region's size query failing, start() fails. Each of the seven record calls must then
// return the same error, and the counter query must not answer 0 as it does for a missing record.
TEST(TaRecordStore, NotReadyStoreGives4) {
  Fake_region r;
  r.set_size_result(-1);
  Secure_store_partition s;
  EXPECT_NE(s.start(), 0);
  const TEE_UUID u = uuid_n(1);
  Sec_ta_info info{};
  int32_t c;
  uint8_t buf[4];
  uint32_t n;
  std::string out = logged([&] {
    EXPECT_EQ(get_ta_info(s, &u, &info), E::No_frame_manager);
    EXPECT_EQ(update_ta_info(s, &u, &info, true), E::No_frame_manager);
    EXPECT_EQ(delete_ta_info(s, &u), E::No_frame_manager);
    EXPECT_EQ(get_ta_bind_data(s, &u, 0, buf, 4, &n), E::No_frame_manager);
    EXPECT_EQ(update_ta_bind_data(s, &u, 0, buf, 4, true), E::No_frame_manager);
    EXPECT_EQ(query_ta_counter(s, &u, &c), E::No_frame_manager);
    EXPECT_EQ(update_ta_counter(s, &u, 1), E::No_frame_manager);
  });
  EXPECT_TRUE(has(out, "load frame manager context failed.")) << out;
}

}  // namespace
