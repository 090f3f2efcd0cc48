// The cell-info buffer and its "ECELL" records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api_fake.h"

namespace {

using api_test::Api_fake;

// A buffer as the normal world writes it, served by the fake kernel.
class Cells : public ::testing::Test {
 protected:
  void SetUp() override { set_buffer(HTEE_CELLINFO_MIN_SIZE); }
  // Builds a zeroed buffer and installs both handlers that lead to it. A nonzero configured value
  // lets the reported size differ from the real one; 0 means they agree. Calling it again wipes
  // the contents, so head and record must come afterwards.
  void set_buffer(size_t size, uint64_t configured = 0) {
    buf_.assign(size, 0);
    uint64_t conf = configured ? configured : size;
    // The size is captured by value because the handler runs after this function has returned.
    k_.on(6, HTEE_SYS_GET_CELLINFO_BUFFER, [conf](void *r) {
      *static_cast<htee_cellinfo_buffer *>(r) = {0, 5, conf};
      return 0;
    });
    // Capturing this makes the handler look at buf_ when the query arrives, so it follows later
    // changes of the buffer.
    k_.on(9, HTEE_MEM_SECUREMULTICHUNKMEM_QUERY, [this](void *r) {
      auto *q = static_cast<htee_mem_req *>(r);
      q->addr = reinterpret_cast<uintptr_t>(buf_.data());
      q->size = uint32_t(buf_.size());
      return 0;
    });
  }
  // The first eight bytes hold the magic number and the index of the record to be read.
  void head(uint32_t magic, uint32_t index) {
    memcpy(buf_.data(), &magic, 4);
    memcpy(buf_.data() + 4, &index, 4);
  }
  void record(uint32_t i, const std::string &text) {
    // Records are 2048 bytes each, starting after the 8-byte head, so record 3 begins at 8 + 6144
    // = 6152. No terminator is added: a shorter text ends at the zero fill, a full one has none.
    memcpy(buf_.data() + 8 + 2048 * i, text.data(), std::min<size_t>(text.size(), 2048));
  }
  TZ_RESULT get() {
    // The fill pattern makes a word the call never wrote recognizable as 0x5A5A5A5A.
    memset(&out_, 0x5A, sizeof out_);
    return HTEE_GetCellInfo(&out_);
  }
  Api_fake k_;
  std::vector<uint8_t> buf_;
  htee_cell_info out_;
};

// The value expected in a numeric word whose token was empty.
constexpr uint32_t Max = 0x7FFFFFFF;

TEST_F(Cells, TheGsmExample) {
  head(23023, 3);
  record(3, "+ECELL: 1,0,1a2b,00c8,460,01,34,0,0,0,0,0,0,0,5,98");
  ASSERT_EQ(get(), 0u);
  // Area and cell are read as hexadecimal, so 00c8 gives 200 and 1a2b gives 6699, while 460 and 01
  // are decimal. Technology 0 becomes 1 in word 0, and the last two tokens, 5 and 98, land in
  // reverse order.
  const uint32_t want[7] = {1, 460, 1, 200, 6699, 98, 5};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(out_.word[i], want[i]) << i;
  EXPECT_EQ(out_.word[7], 0u);
  EXPECT_TRUE(k_.logged("HTEE_GetCellInfo -- END!!!"));
}

struct Parse {
  const char *what;
  const char *text;
  TZ_RESULT result;
  uint32_t word[7];  // words 0-6 expected (word 0 of 0x5A5A5A5A: untouched)
};

// Rows that fail still expect 0 in word 0 and the fill pattern after it, so word 0 is cleared
// before parsing and the others are written only once a cell has been read. Technologies 0, 7 and
// 2 give 1, 3 and 4 there.
TEST_F(Cells, RecordsTable) {
  const uint32_t U = 0x5A5A5A5A;
  const Parse table[] = {
      {"no cells", "ECELL: 0", 0, {0, U, U, U, U, U, U}},
      {"count token empty", "ECELL:,", 0, {0, U, U, U, U, U, U}},
      {"two LTE cells: the first fills", "ECELL:2,7,abc,12,310,260,99,0,0,0,0,0,0,0,0,500,7,def,13,311,261,98,0,0,0,0,0,0,0,0,600",
       0, {3, 310, 260, 0xabc, 99, 0x12, 500}},
      {"WCDMA", "ECELL:1,2,1f,2e,262,3,77,0,0,0,0,0,0,0,0,10700", 0, {4, 262, 3, 0x2e, 0x1f, 77, 10700}},
      {"empty tokens keep the defaults", "ECELL:1,0,,,460,,,,,,,,,,,", 0, {1, 460, Max, Max, Max, Max, 255}},
      {"quoted tokens", "ECELL: 1,\"0\",\"1a2b\",00c8,460,01,34,0,0,0,0,0,0,0,5,98", 0, {1, 460, 1, 200, 6699, 98, 5}},
      {"a quote never closed", "ECELL: 1,0,\"1a2b,00c8", 0xFFFF0000, {0, U, U, U, U, U, U}},
      {"a token of 64 characters", "ECELL: 1,0,0123456789012345678901234567890123456789012345678901234567890123", 0xFFFF0000,
       {0, U, U, U, U, U, U}},
      {"an unknown technology, then GSM", "ECELL:2,9,0,1a2b,00c8,460,01,34,0,0,0,0,0,0,0,5,98", 0,
       {1, 460, 1, 200, 6699, 98, 5}},
      {"a huge count stops when the text runs out", "ECELL: 2147483647,0,1a2b,00c8,460,01,34,0,0,0,0,0,0,0,5,98", 0,
       {1, 460, 1, 200, 6699, 98, 5}},
      {"no ECELL", "+CREG: 1,2", 0xFFFF0000, {0, U, U, U, U, U, U}},
  };
  for (const Parse &p : table) {
    SCOPED_TRACE(p.what);
    // Without clearing, the tail of a longer text from the row before would follow a shorter one.
    memset(buf_.data(), 0, buf_.size());
    head(23023, 0);
    record(0, p.text);
    EXPECT_EQ(get(), p.result);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out_.word[i], p.word[i]) << i;
  }
}

// Kind 256 leaves word 0 at 0 and puts its first five values, 11 to 15, into words 8 to 12.
TEST_F(Cells, Kind256FillsWordsEightToTwelve) {
  head(23023, 1);
  record(1, "ECELL:1,256,11,12,13,14,15,16,17,18,19,20");
  ASSERT_EQ(get(), 0u);
  EXPECT_EQ(out_.word[0], 0u);
  EXPECT_EQ(out_.word[7], 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out_.word[8 + i], uint32_t(11 + i));
}

TEST_F(Cells, TheBufferHeadIsChecked) {
  record(0, "ECELL: 1,0,1a2b,00c8,460,01,34,0,0,0,0,0,0,0,5,98");
  // Ten records have indexes 0 to 9, so 10 is the first one refused, although record 0 is valid.
  head(23023, 10);
  EXPECT_EQ(get(), 0xFFFF0000u);
  EXPECT_TRUE(k_.logged("HTEE_GetCellInfo -- read_ecell fail"));
  // Now the index is good and only the magic number is off by one.
  head(23024, 0);
  EXPECT_EQ(get(), 0xFFFF0000u);
}

TEST_F(Cells, ABufferTooSmallForTenRecordsIsRefused) {
  set_buffer(HTEE_CELLINFO_MIN_SIZE - 1);
  head(23023, 0);
  record(0, "ECELL: 0");
  EXPECT_EQ(get(), 0xFFFF0000u);
  EXPECT_TRUE(k_.logged("cell info buffer too small"));
}

TEST_F(Cells, AnUnterminatedRecordEndsAtItsEnd) {
  head(23023, 0);
  record(0, std::string(2048, 'x'));
  // A valid record directly behind the unterminated one: a prefix search that ran past 2048 bytes
  // would find it and succeed.
  record(1, "ECELL: 1,0,1a2b,00c8,460,01,34,0,0,0,0,0,0,0,5,98");
  EXPECT_EQ(get(), 0xFFFF0000u);
  EXPECT_TRUE(k_.logged("HTEE_GetCellInfo -- skipPrefix fail"));
  // A record whose cell runs to the end of it, unterminated.
  std::string rec = "ECELL: 1,0,1a2b,00c8,460,01,34,0,0,0,0,0,0,0,5,";
  // Fills the record to its last byte, leaving no zero to end the token, which is far longer than
  // the 63 characters a token may have.
  rec += std::string(2048 - rec.size(), '9');
  record(0, rec);
  EXPECT_EQ(get(), 0xFFFF0000u);  // the last token is 2000 characters long
}

TEST_F(Cells, NotConfiguredOrNotMapped) {
  set_buffer(HTEE_CELLINFO_MIN_SIZE, 0);
  k_.on(6, HTEE_SYS_GET_CELLINFO_BUFFER, [](void *r) {
    *static_cast<htee_cellinfo_buffer *>(r) = {0, 0, 0};
    return 0;
  });
  EXPECT_EQ(get(), 0xFFFF0000u);
  EXPECT_TRUE(k_.logged("cell info is not configured!"));
  // Restores a valid configuration so that the next failure comes from the query. The failing
  // query handler must follow, because set_buffer installs its own.
  set_buffer(HTEE_CELLINFO_MIN_SIZE);
  k_.on(9, HTEE_MEM_SECUREMULTICHUNKMEM_QUERY, [](void *) { return -2; });
  EXPECT_EQ(get(), 0xFFFF0000u);
  EXPECT_TRUE(k_.logged("cell info open fail!"));
  EXPECT_EQ(HTEE_GetCellInfo(nullptr), 0xFFFF0000u);
}

TEST(CellTokens, GetNextAndSkipPrefixStayInTheRecord) {
  Api_fake k;
  const char text[] = "x ECELL:: 12 ,ab-C,,\"q\"";
  // The end pointer excludes the terminating zero, so the text spans p up to but not including
  // end.
  htee_cell_cursor c{text, text + sizeof text - 1};
  ASSERT_EQ(skipPrefix(&c), 0u);
  EXPECT_EQ(*c.p, ':');  // one colon is skipped, not two
  char tok[64];
  uint32_t len = 99;
  // Steps over the second colon by hand, since it would otherwise be the start of the token.
  ++c.p;
  ASSERT_EQ(getNext(&c, tok, &len), 0u);
  EXPECT_STREQ(tok, "12");
  EXPECT_EQ(len, 2u);
  // " ,": a blank after the token is not skipped, so the next is empty.
  ASSERT_EQ(getNext(&c, tok, &len), 0u);
  EXPECT_EQ(len, 0u);
  ASSERT_EQ(getNext(&c, tok, &len), 0u);
  EXPECT_STREQ(tok, "ab-C");
  ASSERT_EQ(getNext(&c, tok, &len), 0u);
  EXPECT_EQ(len, 0u);
  // Quotes are stripped, and the last token ends at the end of the text without needing a comma.
  ASSERT_EQ(getNext(&c, tok, &len), 0u);
  EXPECT_STREQ(tok, "q");
  EXPECT_EQ(c.p, c.end);
  const char no[] = "ECEL";
  htee_cell_cursor d{no, no + 4};
  EXPECT_EQ(skipPrefix(&d), 0xFFFF0000u);
}

}  // namespace
