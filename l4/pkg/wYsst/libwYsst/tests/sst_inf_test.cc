// The "sst_inf" queries of libwYsst against a scripted "sst_inf".
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/registry.h"
#include "sst_inf_protocol.h"
#include "test_support.h"
#include "wy_sst.h"

using namespace kern;

namespace {

// Answers each operation as it is told: a label, or a data reply of the
// given bytes (u16 length first; `claim` overrides the length), or a word.
// Records the first word of every request.
class Fake_inf : public Server_object {
 public:
  // The tests fill this by position, as in {0, "", -1, true, 0x6789}, so the order of the fields
  // matters. A label other than 0 wins over `word`, and `word` wins over `data`.
  struct Reply {
    int64_t label = 0;
    std::string data;
    int claim = -1;
    bool word = false;
    uint64_t value = 0;
  };
  // Replaces an earlier answer, which lets a test change the reply between two calls.
  void on(uint32_t op, Reply r) {
    std::lock_guard l(lock_);
    replies_[op] = std::move(r);
  }
  // Returns a copy, so the caller can read it without holding the lock.
  std::vector<uint64_t> requests() {
    std::lock_guard l(lock_);
    return requests_;
  }
  Msg_tag dispatch(uint64_t, Msg_tag tag, Ipc_stream &) override {
    Utcb *u = utcb();
    std::lock_guard l(lock_);
    // A request without words is recorded as all ones, so that a stale register is not mistaken
    // for its content.
    requests_.push_back(tag.words ? u->mr[0] : ~0ull);
    // An operation that was not set up gets a default Reply: label 0 and an empty data reply of
    // one word.
    Reply r = replies_[uint32_t(u->mr[0])];
    if (r.label != 0) return Msg_tag(r.label);
    if (r.word) {
      u->mr[0] = r.value;
      return Msg_tag(0, 1);
    }
    // {0, "short", 128} claims 128 bytes but sends 7, rounded up to one word, which the client
    // must refuse.
    uint16_t len = r.claim >= 0 ? uint16_t(r.claim) : uint16_t(r.data.size());
    auto *b = reinterpret_cast<uint8_t *>(u->mr);
    // The buffer is the same memory as the request, so it may be cleared only after the operation
    // has been read. Zeroing keeps old bytes out of the padding.
    memset(b, 0, 504);
    memcpy(b, &len, 2);
    memcpy(b + 2, r.data.data(), r.data.size());
    // Rounds up to whole words: 12 bytes of data make (2 + 12 + 7) / 8 = 2 words, and 502 bytes
    // make 63.
    return Msg_tag(0, unsigned((2 + r.data.size() + 7) / 8));
  }

 private:
  std::mutex lock_;  // guards replies_ and requests_
  std::map<uint32_t, Reply> replies_;
  std::vector<uint64_t> requests_;
  // Declared after the lock and the containers, so it is built after them and destroyed before
  // them; dispatch uses all three.
  test::Serving serving_{this};

 public:
  Cap_idx gate() const { return serving_.gate(); }
};

// Matches the text together with its newline, so a line that goes on after the text is not
// counted.
size_t count_lines(const std::string &out, const std::string &line) {
  size_t n = 0;
  for (size_t p = out.find(line + "\n"); p != std::string::npos; p = out.find(line + "\n", p + 1)) ++n;
  return n;
}

TEST(SstInf, WithoutTheServiceOrWithBadArguments) {
  // The -2 results below depend on the name being absent. The other tests add it, so this one must
  // not run after them with the same name table.
  ASSERT_TRUE(cap_is_invalid(get_cap("sst_inf")));
  uint8_t buf[128];
  uint32_t len32 = 12;
  uint64_t len = 54;
  uint32_t id;
  std::string out = test::capture_stdout([&] {
    EXPECT_EQ(wy_pf_info_get_psn(buf, &len32), -2);
    EXPECT_EQ(sst_query_unique_id(buf, &len), -2);
    EXPECT_EQ(sst_query_chip_id(&id), -2);
    // 128 and 32 are acceptable lengths; a wrong one would end in -1 before the gate is looked up.
    EXPECT_EQ(sst_query_rotinfo(buf, 128), -2);
    EXPECT_EQ(sst_query_teedev(0, buf, 32), -2);
  });
  EXPECT_EQ(count_lines(out, "failed to get 'sst_inf' capability"), 5u);

  // The service is still missing, yet the answer is -1: arguments are checked before the gate.
  out = test::capture_stdout([&] {
    EXPECT_EQ(wy_pf_info_get_psn(nullptr, &len32), -1);
    EXPECT_EQ(wy_pf_info_get_psn(buf, nullptr), -1);
    EXPECT_EQ(sst_query_unique_id(buf, nullptr), -1);
    EXPECT_EQ(sst_query_chip_id(nullptr), -1);
    // One below and one above the exact length; for the TEE device 31 is one below the minimum.
    EXPECT_EQ(sst_query_rotinfo(buf, 127), -1);
    EXPECT_EQ(sst_query_rotinfo(buf, 129), -1);
    EXPECT_EQ(sst_query_teedev(0, buf, 31), -1);
    EXPECT_EQ(wy_pf_info_get_deviceinfo(nullptr), -1);
  });
  EXPECT_EQ(count_lines(out, "invalid parameters"), 8u);
}

TEST(SstInf, RepliesAreCopiedAsFarAsTheCallerAllows) {
  Fake_inf srv;
  ASSERT_TRUE(add_name("sst_inf", srv.gate()));
  std::string uid(54, '\0');
  for (size_t i = 0; i < uid.size(); ++i) uid[i] = char('A' + i % 26);
  // 502 is the most data a reply can hold here: 504 bytes less the two of the length.
  std::string rot(128, '\0'), dev(502, '\0');
  for (size_t i = 0; i < rot.size(); ++i) rot[i] = char(i);
  for (size_t i = 0; i < 32; ++i) dev[i] = char(0x40 + i);
  srv.on(SST_INF_QUERY_PSN, {0, "PSN000000042"});
  srv.on(SST_INF_QUERY_UNIQUE_ID, {0, uid});
  srv.on(SST_INF_QUERY_CHIP_ID, {0, "", -1, true, 0x6789});
  srv.on(SST_INF_QUERY_ROTINFO, {0, rot});
  srv.on(SST_INF_QUERY_TEEDEV, {0, dev});

  char buf[600];
  // Less room than the 12 bytes of the answer, so it is cut to "PSN00"; with room for 100 the
  // length comes back as 12.
  uint32_t len32 = 5;
  ASSERT_EQ(wy_pf_info_get_psn(buf, &len32), 0);
  EXPECT_EQ(std::string(buf, len32), "PSN00");
  len32 = 100;
  ASSERT_EQ(wy_pf_info_get_psn(buf, &len32), 0);
  EXPECT_EQ(std::string(buf, len32), "PSN000000042");

  struct Case {
    // The last two pairs go past 16 bits: 65546 counts as 10 and 65536 as 0.
    uint64_t asked, copied;
  } cases[] = {{64, 54}, {10, 10}, {65536 + 10, 10}, {65536, 0}};
  for (const Case &c : cases) {
    uint64_t len = c.asked;
    // Cleared for each case, or bytes left by the one before could satisfy the comparison.
    memset(buf, 0, sizeof(buf));
    ASSERT_EQ(sst_query_unique_id(buf, &len), 0) << c.asked;
    EXPECT_EQ(len, c.copied) << c.asked;
    EXPECT_EQ(std::string(buf, len), uid.substr(0, c.copied)) << c.asked;
  }

  uint32_t id = 0;
  ASSERT_EQ(sst_query_chip_id(&id), 0);
  EXPECT_EQ(id, 0x6789u);
  ASSERT_EQ(sst_query_rotinfo(buf, 128), 0);
  EXPECT_EQ(std::string(buf, 128), rot);
  // The filler shows where copying stops: 40 bytes are asked for, more than the record of 32, and
  // byte 40 must keep its 0x11.
  memset(buf, 0x11, sizeof(buf));
  ASSERT_EQ(sst_query_teedev(3, buf, 40), 0);
  EXPECT_EQ(std::string(buf, 40), dev.substr(0, 40));
  EXPECT_EQ(buf[40], 0x11) << "no more than asked";
  ASSERT_EQ(wy_pf_get_dev_para(buf), 0);
  EXPECT_EQ(std::string(buf, 32), dev.substr(0, 32));
  // The index travels as the u32 at offset 4 of the first word.
  std::vector<uint64_t> req = srv.requests();
  // The two TEE device queries were the last calls, so they are the last two entries: index 3,
  // then the 4 that wy_pf_get_dev_para passes.
  ASSERT_GE(req.size(), 2u);
  EXPECT_EQ(req[req.size() - 2], SST_INF_QUERY_TEEDEV | 3ull << 32);
  EXPECT_EQ(req.back(), SST_INF_QUERY_TEEDEV | 4ull << 32);
}

TEST(SstInf, FailuresOfTheServer) {
  Fake_inf srv;
  ASSERT_TRUE(add_name("sst_inf", srv.gate()));
  // The values of the labels do not matter to the callers: -13 and -22 both come out as -3.
  srv.on(SST_INF_QUERY_PSN, {-13});
  srv.on(SST_INF_QUERY_CHIP_ID, {-13});
  srv.on(SST_INF_QUERY_ROTINFO, {0, "short", 128});  // claims more than it holds
  srv.on(SST_INF_QUERY_TEEDEV, {-22});
  srv.on(SST_INF_QUERY_UNIQUE_ID, {-13});
  char buf[600];
  uint32_t len32 = 12, id;
  uint64_t len = 64;
  wy_pf_deviceinfo *info = nullptr;
  std::string out = test::capture_stdout([&] {
    EXPECT_EQ(wy_pf_info_get_psn(buf, &len32), -3);
    EXPECT_EQ(sst_query_chip_id(&id), -3);
    EXPECT_EQ(sst_query_rotinfo(buf, 128), -3);
    EXPECT_EQ(sst_query_teedev(5, buf, 32), -3);
    EXPECT_EQ(sst_query_unique_id(buf, &len), -3);
    // The unique id is asked for first and fails, so the chip id is not queried and no record is
    // allocated.
    EXPECT_EQ(wy_pf_info_get_deviceinfo(&info), -1);
  });
  EXPECT_EQ(len32, 12u) << "unchanged";
  EXPECT_EQ(info, nullptr);
  for (const char *text : {"failed to get psn", "failed to get keymaster rotinfo", "failed to get TEE device",
                           "failed to get unique id client", "failed to get unique id"})
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
}

TEST(SstInf, DeviceInfoReversesWholeGroupsOfFour) {
  Fake_inf srv;
  ASSERT_TRUE(add_name("sst_inf", srv.gate()));
  // Set once for all cases; the loop changes just the unique id.
  srv.on(SST_INF_QUERY_CHIP_ID, {0, "", -1, true, 0xABCD});
  // The lengths cover two groups with two bytes over, whole groups, less than one group, and an id
  // of 54 that is cut to 28. In the last, the final group "yzAB" becomes "BAzy".
  struct Case {
    std::string id;
    uint32_t len;
    std::string bytes;
  } cases[] = {
      {"0123456789", 10, "3210765489"},
      {"01234567", 8, "32107654"},
      {"012", 3, "012"},
      {std::string(54, 'x').replace(0, 30, "abcdefghijklmnopqrstuvwxyzABCD"), 28,
       "dcbahgfelkjiponmtsrqxwvuBAzy"},
  };
  for (const Case &c : cases) {
    srv.on(SST_INF_QUERY_UNIQUE_ID, {0, c.id});
    wy_pf_deviceinfo *info = nullptr;
    ASSERT_EQ(wy_pf_info_get_deviceinfo(&info), 0) << c.id;
    EXPECT_EQ(info->tag, 9u);
    EXPECT_EQ(info->chip_id, 0xABCDu);
    EXPECT_EQ(info->id_len, c.len) << c.id;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info->id), info->id_len), c.bytes) << c.id;
    // Each successful call allocates a new record, which belongs to the test.
    free(info);
  }
}

}  // namespace
