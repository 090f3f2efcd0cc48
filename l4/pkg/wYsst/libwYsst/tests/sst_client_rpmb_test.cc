// The TA image crypto, RPMB and derived-key calls of libwYsst against a
// scripted per-client gate: the message layouts, the chunks of a block
// write, the replies with data, and the refusals that send nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/registry.h"
#include "sst_client_protocol.h"
#include "sst_inf_protocol.h"
#include "test_support.h"
#include "wy_sst.h"

using namespace kern;

namespace {

// Records every request (its words, and for a block write the bytes at the
// address it names) and answers each operation as it is told.
class Fake_client : public Server_object {
 public:
  struct Request {
    std::vector<uint8_t> bytes;  // the message words
    std::vector<uint8_t> data;   // op 28: the chunk at its address
    uint32_t op() const { return uint32_t(word(0)); }
    uint64_t word(unsigned i) const {
      uint64_t w = 0;
      if (bytes.size() >= 8 * (i + 1)) memcpy(&w, bytes.data() + 8 * i, 8);
      return w;
    }
    uint32_t u32_at(size_t off) const {
      uint32_t v = 0;
      memcpy(&v, bytes.data() + off, 4);
      return v;
    }
  };
  struct Reply {
    int64_t label = 0;
    std::vector<uint8_t> words;  // reply bytes (whole words)
  };
  // The answers of `op`, one per call; the last one repeats.
  void on(uint32_t op, std::vector<Reply> r) {
    std::lock_guard l(lock_);
    replies_[op] = std::move(r);
    served_[op] = 0;
  }
  std::vector<Request> requests() {
    std::lock_guard l(lock_);
    return requests_;
  }
  Msg_tag dispatch(uint64_t, Msg_tag tag, Ipc_stream &) override {
    Utcb *u = utcb();
    std::lock_guard l(lock_);
    Request q;
    q.bytes.assign(reinterpret_cast<uint8_t *>(u->mr), reinterpret_cast<uint8_t *>(u->mr) + 8 * tag.words);
    if (q.op() == SST_RPMB_WRITE_BLOCKS) {  // this process's own memory
      const auto *p = reinterpret_cast<const uint8_t *>(q.word(1));
      q.data.assign(p, p + q.word(2));
    }
    requests_.push_back(q);
    Reply r;
    auto it = replies_.find(q.op());
    if (it != replies_.end() && !it->second.empty()) {
      size_t &n = served_[q.op()];
      r = it->second[n < it->second.size() ? n : it->second.size() - 1];
      ++n;
    }
    if (!r.words.empty()) memcpy(u->mr, r.words.data(), r.words.size());
    return Msg_tag(r.label, unsigned(r.words.size() / 8));
  }
  Cap_idx gate() const { return serving_.gate(); }

 private:
  std::mutex lock_;  // guards everything below
  std::map<uint32_t, std::vector<Reply>> replies_;
  std::map<uint32_t, size_t> served_;
  std::vector<Request> requests_;
  test::Serving serving_{this};
};

void name_gate(const char *name, Cap_idx cap) {
  Cap_idx idx = get_cap(name);
  if (cap_is_invalid(idx)) {
    idx = cap_alloc();
    add_name(name, idx);
  }
  cap_copy(idx, cap);
}

Fake_client::Reply word_reply(uint32_t v) {
  Fake_client::Reply r;
  r.words.resize(8);
  memcpy(r.words.data(), &v, 4);
  return r;
}
Fake_client::Reply label(int64_t l) { return {l, {}}; }

class SstClient : public testing::Test {
 protected:
  void SetUp() override {
    boot();
    name_gate("sst_rpmb", fake.gate());
    name_gate("sst_vfs", fake.gate());
  }
  Fake_client fake;
};

TEST_F(SstClient, BlockWritesGoInChunksOfEightBlocks) {
  fake.on(SST_RPMB_GET_BLOCK_SIZE, {word_reply(256)});
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  EXPECT_EQ(sst_rpmb_write_blocks(1, data.data(), data.size()), 0);
  auto q = fake.requests();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0].op(), uint32_t(SST_RPMB_GET_BLOCK_SIZE));
  struct Chunk {
    uint32_t start;
    uint64_t len, from;
  } chunks[] = {{1, 2048, 0}, {9, 2048, 2048}, {17, 904, 4096}};
  for (unsigned i = 0; i < 3; ++i) {
    const auto &r = q[i + 1];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.op(), uint32_t(SST_RPMB_WRITE_BLOCKS));
    EXPECT_EQ(r.u32_at(4), chunks[i].start);
    EXPECT_EQ(r.word(2), chunks[i].len);
    EXPECT_NE(r.word(1), reinterpret_cast<uint64_t>(data.data()));  // a bounce buffer
    EXPECT_EQ(r.data, std::vector<uint8_t>(data.begin() + long(chunks[i].from),
                                           data.begin() + long(chunks[i].from + chunks[i].len)));
  }
}

TEST_F(SstClient, ABlockWriteStopsAtTheFirstAnswerThatIsNotZero) {
  struct Case {
    const char *what;
    int64_t second;
  } cases[] = {{"a TEE code", 0xFFFF300F}, {"a negative answer", -1}, {"key not programmed", 7}};
  std::vector<uint8_t> data(5000, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fake_client f;
    name_gate("sst_rpmb", f.gate());
    f.on(SST_RPMB_GET_BLOCK_SIZE, {word_reply(256)});
    f.on(SST_RPMB_WRITE_BLOCKS, {label(0), label(c.second)});
    EXPECT_EQ(sst_rpmb_write_blocks(0, data.data(), data.size()), int(c.second));
    EXPECT_EQ(f.requests().size(), 3u);  // the size, two chunks
  }
  // The block size query failing ends it before any chunk.
  Fake_client f;
  name_gate("sst_rpmb", f.gate());
  f.on(SST_RPMB_GET_BLOCK_SIZE, {label(0xFFFF0001)});
  EXPECT_EQ(uint32_t(sst_rpmb_write_blocks(0, data.data(), data.size())), 0xFFFF0001u);
  EXPECT_EQ(f.requests().size(), 1u);
  // Nothing to write, or nothing to write from: no call.
  EXPECT_EQ(sst_rpmb_write_blocks(0, data.data(), 0), 0);
  EXPECT_EQ(sst_rpmb_write_blocks(0, nullptr, 10), -1);
  EXPECT_EQ(f.requests().size(), 1u);
}

TEST_F(SstClient, MessageLayouts) {
  uint8_t buf[64];
  const char *name = "0102030405060708090a0b0c0d0e0f80.ta";
  EXPECT_EQ(sst_crypto_encrypt(1, buf, 64, name, 35), 0);
  EXPECT_EQ(sst_crypto_decrypt(buf, 64, "0102030405060708090a0b0c0d0e0f80", 32), 0);
  EXPECT_EQ(sst_crypto_del(name, 35), 0);
  EXPECT_EQ(sst_rpmb_read_blocks(7, buf, 300), 0);
  EXPECT_EQ(sst_rpmb_config_key(), 0);
  EXPECT_EQ(sst_rpmb_clear_data(), 0);
  auto q = fake.requests();
  ASSERT_EQ(q.size(), 6u);
  const uint64_t addr = reinterpret_cast<uint64_t>(buf);

  // 19: flag at 4, address, length, the name (36 bytes with its NUL) at
  // 24, its length at 68.
  EXPECT_EQ(q[0].word(0), uint64_t(SST_CRYPTO_ENCRYPT) | uint64_t(1) << 32);
  EXPECT_EQ(q[0].word(1), addr);
  EXPECT_EQ(q[0].word(2), 64u);
  EXPECT_EQ(q[0].word(3), 36u);
  EXPECT_EQ(memcmp(q[0].bytes.data() + 32, name, 36), 0);
  EXPECT_EQ(q[0].u32_at(68), 35u);
  EXPECT_EQ(q[0].bytes.size(), 72u);
  // 20: the name of 32 digits at 24, its length at the next 4-byte
  // boundary after its 33 bytes (68).
  EXPECT_EQ(q[1].op(), uint32_t(SST_CRYPTO_DECRYPT));
  EXPECT_EQ(q[1].word(1), addr);
  EXPECT_EQ(q[1].word(3), 33u);
  EXPECT_EQ(q[1].u32_at(68), 32u);
  // 21: the name at 8, its length at 52.
  EXPECT_EQ(q[2].op(), uint32_t(SST_CRYPTO_DEL));
  EXPECT_EQ(q[2].word(1), 36u);
  EXPECT_EQ(memcmp(q[2].bytes.data() + 16, name, 36), 0);
  EXPECT_EQ(q[2].u32_at(52), 35u);
  // 27: the start block at 4, the caller's own buffer.
  EXPECT_EQ(q[3].word(0), uint64_t(SST_RPMB_READ_BLOCKS) | uint64_t(7) << 32);
  EXPECT_EQ(q[3].word(1), addr);
  EXPECT_EQ(q[3].word(2), 300u);
  EXPECT_EQ(q[4].op(), uint32_t(SST_RPMB_CONFIG_KEY));
  EXPECT_EQ(q[5].op(), uint32_t(SST_RPMB_CLEAR_DATA));
}

TEST_F(SstClient, RepliesWithAWord) {
  fake.on(SST_RPMB_GET_KEY_STATUS, {word_reply(1), word_reply(0xFFFFFFFF)});
  fake.on(SST_RPMB_GET_BLOCK_COUNT, {word_reply(1024), label(0xFFFF0001), label(0)});
  fake.on(SST_RPMB_GET_BLOCK_SIZE, {label(-38)});
  uint32_t v = 5;
  EXPECT_EQ(sst_rpmb_get_key_status(&v), 0);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(sst_rpmb_get_key_status(&v), 0);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(sst_rpmb_get_block_count(&v), 0);
  EXPECT_EQ(v, 1024u);
  v = 5;
  EXPECT_EQ(uint32_t(sst_rpmb_get_block_count(&v)), 0xFFFF0001u);  // a TEE code as it came
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(sst_rpmb_get_block_count(&v), -1001);  // label 0 without its word
  EXPECT_EQ(sst_rpmb_get_block_size(&v), -38);
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(sst_rpmb_get_block_size(nullptr), -1);
}

TEST_F(SstClient, TheDerivedKeyAndItsLength) {
  Fake_client::Reply key;
  key.words.resize(40);
  uint16_t n = 32;
  memcpy(key.words.data(), &n, 2);
  for (unsigned i = 0; i < 32; ++i) key.words[2 + i] = uint8_t(0xA0 + i);
  Fake_client::Reply claims_more = key;
  n = 60;
  memcpy(claims_more.words.data(), &n, 2);
  fake.on(SST_QUERY_DERIVED_KEY, {key, key, key, claims_more, label(-1)});

  struct Case {
    uint64_t len;
    size_t copied;
  } cases[] = {{64, 32}, {16, 16}, {65536 + 8, 8}};
  for (const Case &c : cases) {
    uint8_t buf[64];
    memset(buf, 0xEE, sizeof(buf));
    uint64_t len = c.len;
    EXPECT_EQ(sst_query_derived_key(buf, &len), 0);
    EXPECT_EQ(len, c.len);
    for (size_t i = 0; i < sizeof(buf); ++i)
      EXPECT_EQ(buf[i], i < c.copied ? uint8_t(0xA0 + i) : 0xEE) << c.len << " " << i;
  }
  uint8_t buf[64];
  uint64_t len = 64;
  EXPECT_EQ(sst_query_derived_key(buf, &len), -1001);
  EXPECT_EQ(sst_query_derived_key(buf, &len), -1);
  EXPECT_EQ(sst_query_derived_key(nullptr, &len), -1);
}

TEST_F(SstClient, RefusalsThatSendNothing) {
  kip_set_log_threshold(2);
  uint8_t buf[16];
  std::string out = test::capture_stdout([&] {
    EXPECT_EQ(sst_crypto_encrypt(0, nullptr, 16, "x", 1), -1);
    EXPECT_EQ(sst_crypto_encrypt(0, buf, 16, nullptr, 1), -1);
    EXPECT_EQ(sst_crypto_encrypt(0, buf, 16, "x", 0), -1);
    EXPECT_EQ(sst_crypto_del("x", 0), -1);
    EXPECT_EQ(sst_rpmb_read_blocks(0, nullptr, 16), -1);
    // 24 + 8 + the string + 4 bytes must fit 504.
    std::string longest(504 - 24 - 8 - 4 - 4, 'a'), too_long(longest + "aaaaa");
    EXPECT_EQ(sst_crypto_encrypt(0, buf, 16, longest.c_str(), 35), 0);
    EXPECT_EQ(sst_crypto_encrypt(0, buf, 16, too_long.c_str(), 35), -1002);
  });
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_NE(out.find("[sst:"), std::string::npos) << out;
  EXPECT_NE(out.find(" failed ! invalid parameters\n"), std::string::npos) << out;

  // No gate by that name.
  cap_make_empty(get_cap("sst_rpmb"));
  out = test::capture_stdout([&] { EXPECT_EQ(sst_rpmb_config_key(), -1); });
  EXPECT_NE(out.find(" failed ! query 'sst_rpmb' capability\n"), std::string::npos) << out;
}

}  // namespace
