// "sst_inf" and "sst_key": the protocol answers over a boot-parameter
// block, the log key file written through a scripted file service, and the
// start of each service on its named gate.
#include <gtest/gtest.h>

#include <vector>

#include "sst_boot_params.h"
#include "sst_env.h"
#include "sst_key_services.h"
#include "test_support.h"
#include "vfs_share_memory.h"

using namespace ssttest;

namespace {

// Holds a copy of a reply rather than a view of the message registers, so it stays readable after
// later calls. words has as many entries as the reply's tag announced, which lets tests check the
// exact reply length.
struct Answer {
  int64_t label;
  std::vector<uint64_t> words;
};

// Puts the words into the message registers, sends their count in the tag and copies the reply out
// before the next IPC can overwrite the same registers. A failed IPC fails the expectation here,
// so a negative label seen by a caller is the service's own answer.
Answer call(kern::Cap_idx gate, int64_t label, std::vector<uint64_t> words) {
  kern::Utcb *u = kern::utcb();
  for (size_t i = 0; i < words.size(); ++i) u->mr[i] = words[i];
  kern::Msg_tag t = kern::ipc_call(gate, kern::Msg_tag(label, unsigned(words.size())));
  EXPECT_FALSE(t.has_error());
  return {t.label, std::vector<uint64_t>(u->mr, u->mr + t.words)};
}

// The data of a reply: the u16 length, then that many bytes.
std::string data_of(const Answer &a) {
  if (a.words.empty()) return "";
  auto *b = reinterpret_cast<const uint8_t *>(a.words.data());
  uint16_t len;
  memcpy(&len, b, 2);
  // The length prefix is checked against the words received before any data is read. A length of
  // 12 needs 2 + 12 = 14 bytes and fits in two words; a length of 15 would need 17 and give "too
  // short", which then shows up in the failed comparison.
  if (2u + len > a.words.size() * 8) return "too short";
  return std::string(reinterpret_cast<const char *>(b + 2), len);
}

// Fills each field with its own pattern, so an answer taken from the wrong field or record differs
// from the expected one. Record r of dev_params holds the byte 0x10 + r. The valid flag stays 0,
// and a test has to set it itself.
Sst_boot_params filled_block() {
  Sst_boot_params p{};
  memcpy(p.psn, "ABCDEFGHIJKL", 12);
  p.psn_len = 12;
  for (unsigned i = 0; i < 56; ++i) p.unique_id[i] = uint8_t('a' + i % 26);
  p.chip_id = 0xC0FFEE;
  for (unsigned i = 0; i < 128; ++i) p.rot_info[i] = uint8_t(i);
  for (unsigned r = 0; r < 5; ++r) memset(p.dev_params[r], 0x10 + r, 32);
  return p;
}

TEST(SstInfService, AnswersAndRefusals) {
  Sst_boot_params p = filled_block();
  // The manager is built while p.valid is still 0, and setting the flag in p further down must
  // change its answers. It therefore has to work on this block itself, which must outlive it, and
  // read the flag at each request.
  sst_inf_manager inf(p);
  kern::test::Serving s(&inf);
  const kern::Cap_idx g = s.gate();
  constexpr int64_t Inf = Sst_inf_protocol;

  // Before the block is valid every operation answers -13; the protocol's
  // own errors come first.
  struct Refusal {
    const char *what;
    int64_t label;
    std::vector<uint64_t> words;
    int64_t result;
  } refusals[] = {
      {"PSN while not valid", Inf, {SST_INF_QUERY_PSN}, -13},
      {"chip id while not valid", Inf, {SST_INF_QUERY_CHIP_ID}, -13},
      {"record while not valid", Inf, {SST_INF_QUERY_TEEDEV | 1ull << 32}, -13},
      {"operation 5", Inf, {5}, -38},
      {"no words", Inf, {}, -1001},
      {"another protocol", Sst_key_protocol, {SST_INF_QUERY_PSN}, -39},
      {"interface query for sst_inf", kern::Proto::Meta, {uint64_t(Inf)}, 1},
      {"interface query for another", kern::Proto::Meta, {uint64_t(Sst_key_protocol)}, 0},
  };
  // The last two rows go through the Meta protocol, where the label is a yes or no: 1 for the
  // protocol this gate serves, 0 for another one.
  for (const Refusal &r : refusals) EXPECT_EQ(call(g, r.label, r.words).label, r.result) << r.what;

  p.valid = 1;
  Answer a = call(g, Inf, {SST_INF_QUERY_PSN});
  EXPECT_EQ(a.label, 0);
  // Replies are counted in whole 8-byte words: the 2-byte length and 12 bytes of data make 14
  // bytes, rounded up to two words.
  EXPECT_EQ(a.words.size(), 2u);
  EXPECT_EQ(data_of(a), "ABCDEFGHIJKL");
  a = call(g, Inf, {SST_INF_QUERY_UNIQUE_ID});
  EXPECT_EQ(a.words.size(), 7u);
  // The field has 56 filled bytes, but the answer carries 54: with the length that makes 56 bytes,
  // exactly seven words.
  EXPECT_EQ(data_of(a), std::string(reinterpret_cast<char *>(p.unique_id), 54));
  a = call(g, Inf, {SST_INF_QUERY_CHIP_ID});
  // The chip id comes back as a bare word without a length prefix, so data_of must not be used on
  // it.
  EXPECT_EQ(a.words, std::vector<uint64_t>{0xC0FFEE});
  a = call(g, Inf, {SST_INF_QUERY_ROTINFO});
  // 2 + 128 = 130 bytes need 17 words. The data begins with a zero byte, so the comparison goes by
  // length and not by terminator.
  EXPECT_EQ(a.words.size(), 17u);
  EXPECT_EQ(data_of(a), std::string(reinterpret_cast<char *>(p.rot_info), 128));
  // Record 4 in the first 32 bytes of 502.
  a = call(g, Inf, {SST_INF_QUERY_TEEDEV | 4ull << 32});
  EXPECT_EQ(a.words.size(), 63u);
  std::string rec = data_of(a);
  // Stops the test on a wrong size, because substr(32) throws on a string shorter than 32 bytes.
  ASSERT_EQ(rec.size(), 502u);
  EXPECT_EQ(rec.substr(0, 32), std::string(32, char(0x14)));
  EXPECT_EQ(rec.substr(32), std::string(470, '\0'));
  // The record number travels in the upper 32 bits of the operation word. Records 0 to 4 exist, so
  // 5 is the first one refused; 0xFFFFFFFF checks that a huge number is not taken for a small
  // negative one.
  EXPECT_EQ(call(g, Inf, {SST_INF_QUERY_TEEDEV | 5ull << 32}).label, -22);
  EXPECT_EQ(call(g, Inf, {SST_INF_QUERY_TEEDEV | 0xFFFFFFFFull << 32}).label, -22);
  EXPECT_EQ(call(g, Inf, {7}).label, -38);
}

// --- "sst_key" --------------------------------------------------------------------------

using vfstest::Vfs_peer;

TEST(SstKey, WritesTheEncipheredLogKeyOrNothing) {
  Vfs_peer &peer = Vfs_peer::shared(0x2000);
  peer.script([](uint8_t *shm, const Vfs_peer::Request &r) {
    // Open answers 5 as the file handle, write reports its full byte count and other commands
    // answer 0. The 5 must come back as the first argument of the write below.
    int32_t result = r.command == VFS_CMD_OPEN ? 5 : r.command == VFS_CMD_WRITE ? int32_t(r.arg1) : 0;
    Vfs_peer::put_result(shm, result);
  });
  Sst_boot_params p{};
  // The 256 bytes are all different, so a shifted, repeated or shortened write cannot match the
  // key. enc_log_key_ok is still 0 at this point.
  for (unsigned i = 0; i < 256; ++i) p.enc_log_key[i] = uint8_t(i ^ 0x5A);
  sst_key_manager key(p);
  kern::test::Serving s(&key);

  // Not enciphered: nothing is written, the answer is -1.
  std::string out = kern::test::capture_stdout([&] {
    EXPECT_EQ(call(s.gate(), Sst_key_protocol, {SST_KEY_WRITE_LOG_KEY}).label, -1);
  });
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_NE(out.find("no enciphered log key"), std::string::npos) << out;

  // Enciphered: opened read-write and created, 256 bytes, closed.
  p.enc_log_key_ok = 1;
  EXPECT_EQ(call(s.gate(), Sst_key_protocol, {SST_KEY_WRITE_LOG_KEY}).label, 256);
  std::vector<Vfs_peer::Request> req = peer.requests();
  // The requests are indexed next, so a wrong count has to end the test here.
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[0].command, VFS_CMD_OPEN);
  // 0x42 combines 0x2 for read-write with 0x40 for create, in Linux's numbering of the open flags.
  EXPECT_EQ(req[0].arg0, 0x42u);
  EXPECT_EQ(req[0].arg1, 0660u);
  EXPECT_STREQ(reinterpret_cast<const char *>(req[0].data.data()), "/mnt/vendor/persist/LOG.ini");
  EXPECT_EQ(req[1].command, VFS_CMD_WRITE);
  EXPECT_EQ(req[1].arg0, 5u);
  EXPECT_EQ(req[1].arg1, 256u);
  EXPECT_EQ(memcmp(req[1].data.data(), p.enc_log_key, 256), 0);
  EXPECT_EQ(req[2].command, VFS_CMD_CLOSE);

  // The file cannot be opened.
  peer.clear();
  // Open fails with -13, yet the caller sees the general -1. The single recorded request shows
  // that neither a write nor a close follows a failed open.
  peer.then([](uint8_t *shm, const Vfs_peer::Request &) { Vfs_peer::put_result(shm, -13); });
  kern::test::capture_stdout([&] {
    EXPECT_EQ(call(s.gate(), Sst_key_protocol, {SST_KEY_WRITE_LOG_KEY}).label, -1);
  });
  EXPECT_EQ(peer.requests().size(), 1u);

  EXPECT_EQ(call(s.gate(), Sst_key_protocol, {1}).label, -38);
  EXPECT_EQ(call(s.gate(), Sst_inf_protocol, {0}).label, -39);
  EXPECT_EQ(call(s.gate(), Sst_key_protocol, {}).label, -1001);
}

// --- start() ------------------------------------------------------------------------------

TEST(SstServices, StartBindsTheNamedGateOnAThreadOfItsOwn) {
  // Without the names: -1 and the message.
  std::string out = kern::test::capture_stdout([&] {
    EXPECT_EQ(sst_key_start(), -1);
    EXPECT_EQ(sst_inf_start(), -1);
  });
  EXPECT_NE(out.find("Failed! Could not register 'sst_key' capability."), std::string::npos) << out;
  EXPECT_NE(out.find("Failed! Could not register 'sst_inf' capability."), std::string::npos) << out;

  // With them: both serve, over the program's block (not valid yet).
  for (const char *name : {"sst_key", "sst_inf"}) {
    kern::Cap_idx g = kern::cap_alloc();
    ASSERT_EQ(kern::create_gate(g), 0);
    // The gate must exist and carry its name before start runs, since start finds it by name and
    // returns -1 otherwise, as checked above.
    set_name(name, g);
  }
  EXPECT_EQ(sst_key_start(), 0);
  EXPECT_EQ(sst_inf_start(), 0);
  // An answer arriving after sst_inf_start has returned shows that the service runs on another
  // thread. -13 is the refusal of a block that is not valid, so the request did reach the
  // service's own code.
  EXPECT_EQ(call(kern::get_cap("sst_inf"), Sst_inf_protocol, {SST_INF_QUERY_PSN}).label, -13);
  kern::test::capture_stdout([&] {
    EXPECT_EQ(call(kern::get_cap("sst_key"), Sst_key_protocol, {SST_KEY_WRITE_LOG_KEY}).label, -1);
  });
}

}  // namespace
