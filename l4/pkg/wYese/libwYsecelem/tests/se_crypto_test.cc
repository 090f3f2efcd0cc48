// libsecelem's crypto adapter on the crypto provider: known answers of
// every wrapper (AES-CBC of SP 800-38A, AES-CMAC of RFC 4493, SHA-256 of
// FIPS 180, ECDH of RFC 5903; DES, 3DES and the retail MAC as the openssl
// command line computes them), and what the provider's refusals become.
#include <gtest/gtest.h>

#include <string>

#include "hex.h"
#include "kern/kip.h"
#include "scp_x_vectors.h"
#include "se_crypto.h"
#include "test_support.h"
#include "wy_crypto_testing.h"
#include "wy_log.h"

using cptest::Bytes;
using cptest::hex;

namespace {

// SP 800-38A and RFC 4493 share this key and the message below, so the CBC row and the CMAC cases
// both use them.
const char *const Aes_key = "2b3f4c92420bce57e3989dce43c2c7c5";
// Four AES blocks, 64 bytes; the CMAC cases take their shorter messages as prefixes of it.
const char *const Sp_plain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

TEST(SeCrypto, CiphersOfKnownAnswers) {
  using Cipher = int (*)(const uint8_t *, const uint8_t *, const uint8_t *, uint32_t, uint8_t *, uint32_t *);
  using Ecb = int (*)(const uint8_t *, const uint8_t *, uint32_t, uint8_t *, uint32_t *);
  // Exactly one of cbc and ecb is set in a row, and the loop picks the call by it. ECB rows leave
  // iv empty because it is never passed on.
  struct Row {
    const char *what;
    Cipher cbc;
    Ecb ecb;
    const char *key, *iv, *in, *out;
  } rows[] = {
      {"AES_CBC (SP 800-38A F.2.1)", AES_CBC, nullptr, Aes_key, "009e604a6e419cd6a010ed980eea3d8a", Sp_plain,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"DES_ECB", nullptr, DES_ECB, "0123456789abcdef", "", "4e6f772069732074", "3fa40e8a984d4815"},
      {"de_DES_ECB", nullptr, de_DES_ECB, "0123456789abcdef", "", "3fa40e8a984d4815", "4e6f772069732074"},
      {"DES3_ECB", nullptr, DES3_ECB, "0123456789abcdef23456789abcdef01", "", "4e6f772069732074",
       "b7835779ee26acb7"},
      {"DES_CBC", DES_CBC, nullptr, "0123456789abcdef", "1234567890abcdef",
       "4e6f77206973207468652074696d6520666f7220616c6c20", "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
      {"DES3_CBC", DES3_CBC, nullptr, "0123456789abcdef23456789abcdef01", "1234567890abcdef",
       "4e6f77206973207468652074696d6520", "134b98f8eeb3f6079f1a82e0640d5f2f"},
      {"TDES_CBC", TDES_CBC, nullptr, "0123456789abcdef23456789abcdef01", "1234567890abcdef",
       "4e6f77206973207468652074696d6520", "134b98f8eeb3f6079f1a82e0640d5f2f"},
  };
  for (const Row &r : rows) {
    // The output gets 8 bytes more than the input, so a wrapper that added a padding block would
    // show up as a longer result instead of being cut off.
    Bytes key = hex(r.key), iv = hex(r.iv), in = hex(r.in), out(in.size() + 8);
    uint32_t n = uint32_t(out.size());
    int got = r.cbc ? r.cbc(key.data(), iv.data(), in.data(), uint32_t(in.size()), out.data(), &n)
                    : r.ecb(key.data(), in.data(), uint32_t(in.size()), out.data(), &n);
    ASSERT_EQ(got, 0) << r.what;
    // Cutting to the reported length makes the comparison check n as well as the bytes.
    out.resize(n);
    EXPECT_EQ(out, hex(r.out)) << r.what;
  }
}

// Checks the one-shot MAC against the one with a chaining value, the digest around its padding
// boundary, and key agreement from both ends.
TEST(SeCrypto, MacsDigestAndEcdhOfKnownAnswers) {
  Bytes key = hex(Aes_key), m = hex(Sp_plain);
  uint8_t mac[16];
  // RFC 4493: 0, 16, 40 and 64 bytes.
  struct Cmac {
    size_t len;
    const char *mac;
  } cmacs[] = {{0, "bb1d6929e95937287fa37d129b756746"},
               {16, "070a16b46b4d4144f79bdd9dd04a287c"},
               {40, "dfa66747de9ae63030ca32611497c827"},
               {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
  for (const Cmac &c : cmacs) {
    ASSERT_EQ(AES_MAC(key.data(), m.data(), uint32_t(c.len), mac), 0) << c.len;
    EXPECT_EQ(Bytes(mac, mac + 16), hex(c.mac)) << "AES_MAC of " << c.len;
    // AES_CMAC takes a full 16-byte block as chaining value, which the empty message cannot
    // supply. At 16 bytes the data part is empty and the chaining value is the whole message; at
    // 40 it is 16 + 24.
    if (c.len < 16) continue;
    // The first block as chaining value, the rest as data: the same MAC.
    ASSERT_EQ(AES_CMAC(key.data(), m.data() + 16, uint32_t(c.len - 16), m.data(), mac), 0);
    EXPECT_EQ(Bytes(mac, mac + 16), hex(c.mac)) << "AES_CMAC of " << c.len;
  }
  // FIPS 180: "abc", the empty message, 56 bytes.
  struct Sha {
    std::string msg;
    const char *digest;
  } shas[] = {{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
              {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
              {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}};
  for (const Sha &s : shas) {
    // Larger than a digest on purpose: n must drop from 40 to 32, or the comparison sees 8 bytes
    // too many.
    uint8_t d[40];
    uint32_t n = sizeof(d);
    ASSERT_EQ(calculate_sha256(reinterpret_cast<const uint8_t *>(s.msg.data()), uint32_t(s.msg.size()), d, &n), 0);
    EXPECT_EQ(Bytes(d, d + n), hex(s.digest)) << s.msg;
  }
  // RFC 5903 from both sides.
  uint8_t secret[32];
  uint32_t n = sizeof(secret);
  Bytes i = hex(scpx::Host_d), gix = hex(scpx::Host_x), giy = hex(scpx::Host_y);
  Bytes r = hex(scpx::Card_d), grx = hex(scpx::Card_x), gry = hex(scpx::Card_y);
  // The arguments are the own private value, the own public x and y, then the peer's x and y. The
  // second call swaps the roles and must reach the same secret.
  ASSERT_EQ(calculate_ecdh(i.data(), 32, gix.data(), 32, giy.data(), 32, grx.data(), 32, gry.data(), 32, secret, &n),
            0);
  EXPECT_EQ(Bytes(secret, secret + n), hex(scpx::Shared));
  n = sizeof(secret);
  ASSERT_EQ(calculate_ecdh(r.data(), 32, grx.data(), 32, gry.data(), 32, gix.data(), 32, giy.data(), 32, secret, &n),
            0);
  EXPECT_EQ(Bytes(secret, secret + n), hex(scpx::Shared));
  // A private value of 31 bytes instead of 32 is refused with -2.
  EXPECT_EQ(calculate_ecdh(i.data(), 31, gix.data(), 32, giy.data(), 32, grx.data(), 32, gry.data(), 32, secret, &n),
            -2);
}

// The retail MAC chains single DES under the first key half and applies the second half only in
// the last step, so the two halves here differ. Padding is always added: 13 bytes grow to 16, and
// 8 also grow to 16.
TEST(SeCrypto, RetailMac) {
  const Bytes key = hex("0123456789abcdef fedcba9876543210");
  struct Row {
    const char *what, *iv, *data, *mac;
  } rows[] = {
      // 8 bytes of data take a whole block of padding: 16 bytes.
      {"8 bytes", "0000000000000000", "4e6f772069732074", "54c077ec710a06cb"},
      {"8 bytes, an IV", "a1a2a3a4a5a6a7a8", "4e6f772069732074", "0469e5e8d3103bdc"},
      {"13 bytes", "0000000000000000", "4e6f77206973207468652074 69", "5a2d8a681cdf7ef8"},
  };
  for (const Row &r : rows) {
    Bytes iv = hex(r.iv), data = hex(r.data);
    uint8_t mac[8];
    // n states the room for the MAC and must come back as 8, the size of one DES block.
    uint32_t n = sizeof(mac);
    ASSERT_EQ(TDES_MAC(key.data(), iv.data(), data.data(), uint32_t(data.size()), mac, &n), 0) << r.what;
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(Bytes(mac, mac + 8), hex(r.mac)) << r.what;
  }
  // The data must be shorter than 1024 bytes: 1023 is computed, 1024 and
  // more are refused instead of overrunning.
  Bytes iv(8), big(4096, 0x5A);
  uint8_t mac[8];
  uint32_t n = sizeof(mac);
  // With at least one byte of padding, 1023 bytes fill exactly 1024, the largest padded length
  // accepted; 1024 bytes would need 1032.
  EXPECT_EQ(TDES_MAC(key.data(), iv.data(), big.data(), 1023, mac, &n), 0);
  // The buffer really holds 4096 bytes, so both lengths describe readable input and the refusal is
  // about the limit alone.
  for (uint32_t len : {1024u, 4096u}) {
    n = sizeof(mac);
    EXPECT_EQ(TDES_MAC(key.data(), iv.data(), big.data(), len, mac, &n), -2) << len;
  }
  // One byte short of the 8-byte MAC. Just the sign of the result is checked, not a particular
  // code.
  n = 7;
  EXPECT_LT(TDES_MAC(key.data(), iv.data(), big.data(), 8, mac, &n), 0) << "room for less than the MAC";
}

// Provider failures must reach the caller as negative results and leave a log line naming the
// provider call that failed.
TEST(SeCrypto, RefusalsOfTheProviderAndRandomBytes) {
  kern::kip_set_log_threshold(WY_LOG_ERROR);
  Bytes key = hex("0123456789abcdef"), in(7), out(16);
  uint32_t n = uint32_t(out.size());
  int r = 0;
  // DES works on 8-byte blocks, so 7 bytes cannot be encrypted without padding. The expected line
  // names sc_finish, the step that receives the data, so the start with a valid key has already
  // passed.
  std::string log = kern::test::capture_stdout([&] { r = DES_ECB(key.data(), in.data(), 7, out.data(), &n); });
  EXPECT_LT(r, 0) << "a partial block";
  EXPECT_NE(log.find("call wy_pf_cp_sc_finish failed !!! r="), std::string::npos) << log;

  // Random bytes come from the provider's source; its failure is returned.
  wy_pf_cp_set_random_source(
      [](void *, uint8_t *o, size_t len) {
        // Counts up from 0xA0, so four bytes read a0 a1 a2 a3 and a shifted, repeated or unfilled
        // byte would be noticed.
        for (size_t i = 0; i < len; ++i) o[i] = uint8_t(0xA0 + i);
        return 0;
      },
      nullptr);
  uint8_t b[4];
  ASSERT_EQ(generate_random(b, 4), 0);
  EXPECT_EQ(Bytes(b, b + 4), hex("a0a1a2a3"));
  // This source fails with a positive 1, yet the caller must see a negative result.
  wy_pf_cp_set_random_source([](void *, uint8_t *, size_t) { return 1; }, nullptr);
  log = kern::test::capture_stdout([&] { r = generate_random(b, 4); });
  EXPECT_LT(r, 0);
  EXPECT_NE(log.find("call wy_pf_cp_rd_random failed !!! r="), std::string::npos) << log;
  // The source is a provider-wide setting that outlives this test; clearing it keeps the failing
  // one from reaching later tests.
  wy_pf_cp_set_random_source(nullptr, nullptr);
}

}  // namespace
