// Installed TA images: names, who may call, the companion file, the
// keystream continued piece by piece (a known answer of the openssl
// command line, enc -aes-128-ctr, whose counter carries through all 128
// bits), and removal of the encryption.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rpmb_env.h"
#include "sst_image_crypto.h"

namespace {

using rpmbtest::Rpmb_env;

constexpr const char *Digits = "0102030405060708090a0b0c0d0e0f80";
constexpr TEE_UUID Installer = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr TEE_UUID Some_ta = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};

const Sst_image_caller Secmgr{SECMGR_SST_CLIENT_ID, true};

// A name as a message carries it: the string with its NUL, and a length.
struct Name {
  std::string s;
  uint32_t len;
  Sst_image_name get() const { return {s.c_str(), s.size() + 1, len}; }
};
Name image_name(const std::string &digits = Digits) { return {digits + ".ta", 35}; }

// The caller's buffer, "mapped" in place; counts the mappings.
struct Buffer {
  std::vector<uint8_t> bytes;
  int maps = 0, unmaps = 0;
  int fail = 0;
  Sst_image_buffer get() {
    return {[this](uint8_t **p) {
              ++maps;
              *p = bytes.data();
              return fail;
            },
            [this](uint8_t *) { ++unmaps; }};
  }
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 3 + 1);
  return v;
}

class SstImage : public testing::Test {
 protected:
  std::string path(const std::string &rel) { return env.root() + Sst_image_dir + rel; }
  std::string image() { return path(std::string(Digits) + ".ta"); }
  std::string vec() { return image() + ".vec"; }
  int encrypt(const Sst_image_caller &who, uint32_t flag, Buffer &b, const Name &n = image_name()) {
    return sst_image_encrypt(who, flag, b.bytes.size(), n.get(), b.get());
  }
  Rpmb_env env;
};

TEST_F(SstImage, NamesAreThirtyTwoDigitsAndTheirLength) {
  struct Case {
    const char *s;
    uint32_t len;
    bool with_ta, ok;
  } cases[] = {
      {"0102030405060708090a0b0c0d0e0f80.ta", 35, true, true},
      {"0102030405060708090a0b0c0d0e0f80", 32, false, true},
      {"0102030405060708090A0B0C0D0E0F80.ta", 35, true, false},  // upper case
      {"0102030405060708090a0b0c0d0e0f8.ta", 34, true, false},
      {"0102030405060708090a0b0c0d0e0f80.ta", 34, true, false},  // length disagrees
      {"0102030405060708090a0b0c0d0e0f80.ta", 32, false, false},
      {"../../../../../../../../etc/pw.ta", 35, true, false},
      {"0102030405060708/90a0b0c0d0e0f80.ta", 35, true, false},
      {"0102030405060708090a0b0c0d0e0f80.tx", 35, true, false},
      {"", 0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.s);
    Name n{c.s, c.len};
    EXPECT_EQ(sst_image_name_ok(n.get(), c.with_ta), c.ok);
  }
  // A NUL inside: the name ends there.
  std::string inner = std::string("0102030405") + '\0' + "060708090a0b0c0d0e0f80.ta";
  EXPECT_FALSE(sst_image_name_ok({inner.data(), inner.size() + 1, 35}, true));
}

TEST_F(SstImage, CounterAdditionsCarryThroughAllBits) {
  struct Case {
    const char *from;
    uint64_t add;
    const char *to;
  } cases[] = {
      {"00000000000000000000000000000000", 1, "00000000000000000000000000000001"},
      {"00ffffffffffffffffffffffffffffff", 1, "01000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffff", 1, "00000000000000000000000000000000"},
      {"0000000000000000ffffffffffffff00", 0x1FF, "000000000000000100000000000000ff"},
      {"00000000000000000000000000000001", UINT64_MAX, "00000000000000010000000000000000"},
  };
  for (const Case &c : cases) {
    uint8_t ctr[16];
    auto f = rpmbtest::unhex(c.from);
    memcpy(ctr, f.data(), 16);
    sst_ctr_add(ctr, c.add);
    EXPECT_EQ(rpmbtest::hex(ctr, 16), c.to) << c.from;
  }
}

// 100 bytes (i * 3 + 1) under the tests' root key's first 16 bytes from
// the counter 00 ff ... ff.
constexpr const char *Known_image =
    "01d39334934c8350c8845847852050be5be5304d2562c7f1fadbcfe1263b521c5db2e1bb1d1b576c9f23e7dcfbed5f31"
    "cd5276626b9b288c52e3fcd5aa71b82493354f809569e2286928bec27dd67721e8462f0ce2b1c54d569671c87c463074"
    "ad62702c";

TEST_F(SstImage, PiecesContinueTheKeystreamOfTheImage) {
  // The companion file with a counter whose low bytes carry.
  std::string counter(16, '\xff');
  counter[0] = 0;
  nwtest::write_file(vec(), counter + std::string(240, '\0'));
  auto plain = pattern(100);
  size_t at = 0;
  for (size_t piece : {20, 30, 50}) {  // the second starts at counter + 1, byte 4
    Buffer b;
    b.bytes.assign(plain.begin() + at, plain.begin() + at + piece);
    ASSERT_EQ(encrypt(Secmgr, 1, b), 0);
    EXPECT_EQ(b.maps, 1);
    EXPECT_EQ(b.unmaps, 1);
    at += piece;
  }
  std::string stored = nwtest::read_file(image());
  EXPECT_EQ(rpmbtest::hex(reinterpret_cast<const uint8_t *>(stored.data()), stored.size()),
            Known_image);
}

TEST_F(SstImage, AnImageEncryptedInTwoPiecesDecryptsWhole) {
  auto plain = pattern(8192);
  Buffer first, second;
  first.bytes.assign(plain.begin(), plain.begin() + 4096);
  second.bytes.assign(plain.begin() + 4096, plain.end());
  ASSERT_EQ(encrypt(Secmgr, 0, first), 0);
  ASSERT_EQ(encrypt(Secmgr, 1, second), 0);
  std::string vecf = nwtest::read_file(vec());
  ASSERT_EQ(vecf.size(), Sst_image_vec_size);
  EXPECT_EQ(vecf.substr(16), std::string(240, '\0'));
  std::string stored = nwtest::read_file(image());
  ASSERT_EQ(stored.size(), 8192u);
  Buffer whole;
  whole.bytes.assign(stored.begin(), stored.end());
  EXPECT_NE(whole.bytes, plain);
  Name digits{Digits, 32};
  ASSERT_EQ(sst_image_decrypt(Secmgr, 8192, digits.get(), whole.get()), 0);
  EXPECT_EQ(whole.bytes, plain);

  // Flag 0 starts again: a fresh counter, the image from nothing.
  Buffer again;
  again.bytes.assign(plain.begin(), plain.begin() + 4096);
  ASSERT_EQ(encrypt(Secmgr, 0, again), 0);
  EXPECT_EQ(nwtest::read_file(image()).size(), 4096u);
  EXPECT_NE(nwtest::read_file(vec()).substr(0, 16), vecf.substr(0, 16));

  // Deleted: both files go.
  ASSERT_EQ(sst_image_delete(Secmgr, image_name().get()), 0);
  EXPECT_FALSE(std::filesystem::exists(image()));
  EXPECT_FALSE(std::filesystem::exists(vec()));
  EXPECT_EQ(sst_image_decrypt(Secmgr, 8192, digits.get(), whole.get()), -1);  // no companion
}

TEST_F(SstImage, BadNamesTouchNoFile) {
  nwtest::write_file(image(), "old image");
  Buffer b;
  b.bytes = pattern(64);
  Name short_len{std::string(Digits) + ".ta", 34};
  EXPECT_EQ(encrypt(Secmgr, 0, b, short_len), -1);
  EXPECT_EQ(sst_image_delete(Secmgr, short_len.get()), -1);
  Name non_hex{"0102030405060708090a0b0c0d0e0fzz.ta", 35};
  EXPECT_EQ(encrypt(Secmgr, 0, b, non_hex), -1);
  EXPECT_EQ(b.maps, 0);
  EXPECT_EQ(nwtest::read_file(image()), "old image");
  EXPECT_FALSE(std::filesystem::exists(vec()));
  // The digits with ".ta" are not a name for decryption.
  EXPECT_EQ(sst_image_decrypt(Secmgr, 64, image_name().get(), b.get()), -1);
}

TEST_F(SstImage, OnlyTheSecurityManagerAndInstallersMayCall) {
  sst_image_installer_add_for_tests(Installer);
  Buffer b;
  b.bytes = pattern(64);
  Sst_image_caller installer{Installer, true}, ta{Some_ta, true}, rpmb_client{SECMGR_SST_CLIENT_ID, false};
  EXPECT_EQ(encrypt(ta, 0, b), -1);
  EXPECT_EQ(encrypt(rpmb_client, 0, b), -1);
  EXPECT_FALSE(std::filesystem::exists(vec()));
  ASSERT_EQ(encrypt(installer, 0, b), 0);

  std::string stored = nwtest::read_file(image());
  Buffer whole;
  whole.bytes.assign(stored.begin(), stored.end());
  Name digits{Digits, 32};
  // Only the security manager removes the encryption: for anyone else the
  // operation would be a keystream oracle.
  EXPECT_EQ(sst_image_decrypt(installer, 64, digits.get(), whole.get()), -1);
  EXPECT_EQ(sst_image_decrypt(ta, 64, digits.get(), whole.get()), -1);
  EXPECT_EQ(whole.maps, 0);
  EXPECT_EQ(sst_image_delete(ta, image_name().get()), -1);
  EXPECT_TRUE(std::filesystem::exists(image()));
  EXPECT_EQ(sst_image_delete(installer, image_name().get()), 0);
  EXPECT_FALSE(std::filesystem::exists(image()));
}

TEST_F(SstImage, FailuresOfTheCompanionAndTheMapping) {
  Buffer b;
  b.bytes = pattern(32);
  // A companion file shorter than a counter.
  nwtest::write_file(vec(), "short");
  EXPECT_EQ(encrypt(Secmgr, 1, b), -5);
  EXPECT_EQ(b.maps, 0);
  std::filesystem::remove(vec());
  // A mapping that fails is answered with its error, and nothing appended.
  b.fail = -1;
  EXPECT_EQ(encrypt(Secmgr, 1, b), -1);
  EXPECT_EQ(b.unmaps, 0);
  EXPECT_FALSE(std::filesystem::exists(image()));
  EXPECT_EQ(nwtest::read_file(vec()).size(), Sst_image_vec_size);  // made before the mapping
}

}  // namespace
