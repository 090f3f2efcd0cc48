// EMSA-PSS decoding of encoded messages taken from mbedtls signatures and
// altered one field at a time, and MGF1.
#include <gtest/gtest.h>

#include <mbedtls/sha256.h>

#include <cstdint>
#include <vector>

#include "seclib_rsa.h"
#include "seclib_test_support.h"

namespace {

using seclib_test::Bytes256;
using seclib_test::Hash;
using seclib_test::sha256_of;
using seclib_test::Test_key;

// EM = maskedDB (223) || H (32) || 0xBC; DB = PS (190 zeros) || 0x01 || salt (32).
constexpr size_t kSeparator = 190;
// Holds for a 32-byte salt: PS is 223 - 1 - 32 = 190 bytes, the separator follows at 190, and the
// salt runs from 191 up to H at 223.
constexpr size_t kSaltStart = 191;

// Provides a genuine encoded message for the tests to damage. The mask over DB depends on H alone,
// so XORing a byte of maskedDB flips the same bits in the unmasked DB, and a single field can be
// altered without knowing the mask.
struct Encoded : ::testing::Test {
  const std::string message = "hosted application image";
  // Must stay declared after `message`, because members are initialised in declaration order and
  // this one hashes it.
  Hash mhash = sha256_of(message);
  Bytes256 em;
  void SetUp() override {
    Test_key key("root");
    // Applying the public exponent to the signature undoes the signing and yields EM as it was
    // encoded.
    em = key.encoded_message(key.sign_pss(message, 32));
  }
  // The defaults describe `em` as SetUp makes it. `e` holds 256 bytes whatever `emlen` says, so a
  // larger length has to be refused before it is used for reading.
  int decode(const Bytes256 &e, const Hash &h, int *res, size_t emlen = 256, size_t saltlen = 32,
             size_t bits = 2048) {
    return pkcs_1_pss_decode_sha256(h.data(), h.size(), e.data(), emlen, saltlen, bits, res);
  }
};

// The status reports whether the encoding is well formed, `res` whether the hash matches. A
// changed salt therefore gives status 0 with res 0: DB still parses, but the hash recomputed from
// the salt is no longer H.
TEST_F(Encoded, EachFieldIsCheckedInTurn) {
  struct Case {
    const char *what;
    size_t at;      // byte of EM to change, or SIZE_MAX for none
    uint8_t value;  // XORed into it
    int status;
    int res;
  } cases[] = {
      {"untouched", SIZE_MAX, 0, 0, 1},
      {"trailer 0xBD", 255, 0xBC ^ 0xBD, SECLIB_PSS_BAD_TRAILER, 0},
      {"bit above the modulus", 0, 0x80, SECLIB_PSS_BAD_TOP_BITS, 0},
      {"non-zero padding byte", 10, 0x01, SECLIB_PSS_BAD_PADDING, 0},
      {"last padding byte", kSeparator - 1, 0x40, SECLIB_PSS_BAD_PADDING, 0},
      {"separator cleared", kSeparator, 0x01, SECLIB_PSS_NO_SEPARATOR, 0},
      {"salt changed: hash mismatch", kSaltStart + 5, 0x10, 0, 0},
      {"H changed", 230, 0x01, -100, 0},
  };
  for (const Case &c : cases) {
    Bytes256 e = em;
    if (c.at != SIZE_MAX) e[c.at] ^= c.value;
    // 7 is neither result, so a decode that left `res` unwritten would fail the check.
    int res = 7;
    const int rc = decode(e, mhash, &res);
    // -100 stands for any non-zero status, as it depends on the noise which field is found wrong
    // first.
    if (c.status == -100)
      EXPECT_NE(rc, 0) << c.what;  // a new H unmasks DB into noise
    else
      EXPECT_EQ(rc, c.status) << c.what;
    EXPECT_EQ(res, c.res) << c.what;
  }
}

// The encoding is intact and only the hash comparison fails, so a caller has to look at both the
// status and `res`.
TEST_F(Encoded, AnotherMessageDecodesButDoesNotVerify) {
  int res = 7;
  EXPECT_EQ(decode(em, sha256_of(message + "!"), &res), 0);
  EXPECT_EQ(res, 0);
}

// The content is a valid encoding in all the cases, so only the lengths can cause the refusal. The
// salt needs saltlen + 32 + 2 <= 256: 223 gives 257, and SIZE_MAX - 10 would wrap round to 23 and
// seem to fit.
TEST_F(Encoded, LengthsAreRefusedBeforeTheContent) {
  struct Case {
    const char *what;
    size_t emlen, saltlen, bits;
    int status;
  } cases[] = {
      {"4096-bit modulus", 256, 32, 4096, SECLIB_PSS_MODULUS_TOO_LONG},
      {"2049-bit modulus", 256, 32, 2049, SECLIB_PSS_MODULUS_TOO_LONG},
      {"emlen 255", 255, 32, 2048, SECLIB_PSS_BAD_LENGTH},
      {"emlen 257", 257, 32, 2048, SECLIB_PSS_BAD_LENGTH},
      {"salt leaves no room for the hash", 256, 223, 2048, SECLIB_PSS_BAD_LENGTH},
      {"salt longer than the modulus", 256, 300, 2048, SECLIB_PSS_BAD_LENGTH},
      {"salt length that wraps the sum", 256, SIZE_MAX - 10, 2048, SECLIB_PSS_BAD_LENGTH},
      {"no modulus", 0, 0, 0, SECLIB_PSS_BAD_LENGTH},
  };
  for (const Case &c : cases) {
    int res = 7;
    EXPECT_EQ(decode(em, mhash, &res, c.emlen, c.saltlen, c.bits), c.status) << c.what;
    EXPECT_EQ(res, 0) << c.what;
  }
  // The largest salt that fits: PS is empty and the separator is EM's first
  // byte; this encoding has it elsewhere.
  int res = 7;
  // PS has 223 - 222 - 1 = 0 bytes, so 0x01 is expected at DB[0], where this encoding has a
  // padding zero.
  EXPECT_EQ(decode(em, mhash, &res, 256, 222), SECLIB_PSS_NO_SEPARATOR);
}

// The other arguments are valid in each call, which leaves the null pointer as the only reason to
// refuse.
TEST_F(Encoded, NullArgumentsAreRefused) {
  int res = 7;
  EXPECT_EQ(pkcs_1_pss_decode_sha256(nullptr, 32, em.data(), 256, 32, 2048, &res), SECLIB_PSS_NULL_ARG);
  EXPECT_EQ(pkcs_1_pss_decode_sha256(mhash.data(), 32, nullptr, 256, 32, 2048, &res), SECLIB_PSS_NULL_ARG);
  EXPECT_EQ(pkcs_1_pss_decode_sha256(mhash.data(), 32, em.data(), 256, 32, 2048, nullptr), SECLIB_PSS_NULL_ARG);
}

TEST(SeclibMgf1, MatchesTheDefinitionForAnyMaskLength) {
  std::vector<uint8_t> seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(3 * i + 1);
  // The lengths lie around the 32-byte hash block; 223, the length of DB, takes seven blocks with
  // the last byte dropped.
  for (size_t masklen : {0u, 1u, 31u, 32u, 33u, 223u}) {
    // T = SHA-256(seed || counter) for counter = 0, 1, ..., cut to masklen.
    std::vector<uint8_t> expected;
    for (uint32_t counter = 0; expected.size() < masklen; ++counter) {
      std::vector<uint8_t> block = seed;
      // The counter is appended as four bytes, most significant first: block 1 ends in 00 00 00
      // 01.
      for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<uint8_t>(counter >> shift));
      uint8_t t[32];
      mbedtls_sha256_ret(block.data(), block.size(), t, 0);
      expected.insert(expected.end(), t, t + 32);
    }
    expected.resize(masklen);
    // The extra byte is a guard behind the mask. It also keeps the pointer non-null for length 0,
    // which must succeed, whereas null is refused below.
    std::vector<uint8_t> mask(masklen + 1, 0xEE);
    ASSERT_EQ(pkcs_1_mgf1_sha256(seed.data(), seed.size(), mask.data(), masklen), 0);
    EXPECT_EQ(std::vector<uint8_t>(mask.begin(), mask.end() - 1), expected) << masklen;
    EXPECT_EQ(mask.back(), 0xEE) << "written past the mask, length " << masklen;
  }
  uint8_t mask[4];
  EXPECT_EQ(pkcs_1_mgf1_sha256(nullptr, 32, mask, sizeof mask), -2);
  EXPECT_EQ(pkcs_1_mgf1_sha256(seed.data(), seed.size(), nullptr, 4), -2);
}

}  // namespace
