// The public key, s^65537 mod n, and whole signature checks with signatures
// made by mbedtls (with the key pairs this build generated) and by the
// openssl command line.
#include <gtest/gtest.h>

#include <cstring>

#include "openssl_vector.h"
#include "seclib_rsa.h"
#include "seclib_test_support.h"

namespace {

using seclib_test::Bytes256;
using seclib_test::digits_to_mpi;
using seclib_test::Mpi;
using seclib_test::mpi_to_digits;
using seclib_test::Rng;
using seclib_test::Test_key;
using seclib_test::verify_pss;
using Narrow = std::array<uint32_t, SECLIB_RSA_DIGITS>;

// Turns a big-endian number into digits, least significant first. Reversing the bytes and copying
// them over the digits works on a little-endian host only; rev_buf works in place, hence the copy.
Narrow to_digits(const Bytes256 &big_endian) {
  Bytes256 b = big_endian;
  rev_buf(b.data());
  Narrow d;
  std::memcpy(d.data(), b.data(), b.size());
  return d;
}

// Fills the output with a pattern before the call, so a caller can tell a refused call that wrote
// nothing from one that cleared or partly wrote the result.
Narrow rsa(const Narrow &s, const Narrow &n, int *rc) {
  Narrow out;
  out.fill(0x5A5A5A5A);
  *rc = RSADecryption65537(s.data(), n.data(), reinterpret_cast<uint8_t *>(out.data()));
  return out;
}

TEST(SeclibPubkey, OnlyA256ByteModulusIsInstalledInDigitForm) {
  Bytes256 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(sec_set_pubk(key.data(), 256), 0);
  EXPECT_EQ(g_pubk[0], 0xFCFDFEFFu);  // the last four bytes, least significant digit first
  EXPECT_EQ(g_pubk[63], 0x00010203u);
  // Snapshot of the installed key. The lengths 257 and 512 exceed the 256 bytes of `key`, so the
  // refusal must come before any copying.
  const Narrow installed = std::to_array(g_pubk);
  for (uint32_t len : {0u, 255u, 257u, 512u}) {
    EXPECT_EQ(sec_set_pubk(key.data(), len), -1) << len;
    EXPECT_EQ(std::to_array(g_pubk), installed) << "a refused key must not replace the installed one";
  }
  // g_pubk is global and outlives the test, so clearing it also keeps this artificial key from
  // later ones.
  sec_clear_pubk();
  EXPECT_EQ(std::to_array(g_pubk), Narrow{});
}

// For 0, 1 and n - 1 the result equals the input whatever the modulus, so these checks need no
// reference library. Zero is a valid input with status 0, not an error.
TEST(SeclibRsa, FixedPointsOfTheExponent) {
  Test_key key("root");
  const Narrow n = to_digits(key.modulus());
  Narrow one{}, n_minus_1 = n;
  one[0] = 1;
  // An odd n has a non-zero lowest digit, so the subtraction cannot borrow from the next one.
  n_minus_1[0] -= 1;  // n is odd
  int rc;
  EXPECT_EQ(rsa(Narrow{}, n, &rc), Narrow{});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rsa(one, n, &rc), one);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(rsa(n_minus_1, n, &rc), n_minus_1);  // (-1)^65537 = -1
  EXPECT_EQ(rc, 0);
}

TEST(SeclibRsa, RandomRepresentativesMatchMbedtls) {
  Test_key key("root");
  const Narrow n = to_digits(key.modulus());
  Mpi mn, me;
  digits_to_mpi(mn, n.data(), n.size());
  mbedtls_mpi_lset(&me.v, 65537);
  Rng rng(6);
  for (int round = 0; round < 8; ++round) {
    Narrow s;
    for (auto &d : s) d = rng.next32();
    // A smaller top digit puts s below n whatever the other 63 digits are. n[63] must not be zero,
    // or the subtraction would wrap.
    s[63] = n[63] - 1;  // below n
    int rc;
    const Narrow out = rsa(s, n, &rc);
    ASSERT_EQ(rc, 0);
    Mpi ms, mr;
    digits_to_mpi(ms, s.data(), s.size());
    // The null argument means no cached Montgomery helper value; mbedtls computes it for each
    // call.
    ASSERT_EQ(mbedtls_mpi_exp_mod(&mr.v, &ms.v, &me.v, &mn.v, nullptr), 0);
    EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.end()), mpi_to_digits(mr, 64));
  }
}

// s = n is the first value out of range, and with n = 0 no s is in range. The output must stay as
// it was because verify_pss relies on it: its zeroed EM has to survive a refused exponentiation.
TEST(SeclibRsa, RepresentativesOutsideTheModulusAreRefusedUntouched) {
  Test_key key("root");
  const Narrow n = to_digits(key.modulus());
  Narrow n_plus_1 = n, all_ones;
  n_plus_1[0] += 1;
  all_ones.fill(0xFFFFFFFF);
  Narrow five{};
  five[0] = 5;
  struct Case {
    const char *what;
    Narrow s, n;
  } cases[] = {{"s = n", n, n}, {"s = n + 1", n_plus_1, n}, {"s all ones", all_ones, n}, {"n = 0", five, Narrow{}}};
  for (const Case &c : cases) {
    int rc;
    Narrow untouched;
    untouched.fill(0x5A5A5A5A);
    EXPECT_EQ(rsa(c.s, c.n, &rc), untouched) << c.what;
    EXPECT_EQ(rc, SECLIB_RSA_OUT_OF_RANGE) << c.what;
  }
}

// Runs the whole chain through verify_pss, with a second signer's vector so that the result does
// not rest on mbedtls alone.
TEST(SeclibSignature, MbedtlsAndOpensslSignatures) {
  Test_key root("root"), other("other");
  const std::string message = "image header and body of a hosted application";
  const Bytes256 root_n = root.modulus();
  Bytes256 openssl_n, openssl_sig;
  std::memcpy(openssl_n.data(), kOpensslModulus, 256);
  std::memcpy(openssl_sig.data(), kOpensslSignature, 256);
  Bytes256 openssl_flipped = openssl_sig;
  openssl_flipped[100] ^= 0x01;

  // Two expected statuses follow from the layout. A 20-byte salt puts the separator at 223 - 32 +
  // 12 - 1 = 202, so a check for 32 bytes finds a padding zero at 190. A signature equal to the
  // modulus is refused by the exponentiation, EM stays zero, and its last byte is not 0xBC.
  struct Case {
    const char *what;
    Bytes256 modulus, signature;
    std::string message;
    size_t saltlen;
    int status;  // -100: any failure, valid must be 0
    int valid;
  } cases[] = {
      {"valid", root_n, root.sign_pss(message, 32), message, 32, 0, 1},
      {"other message", root_n, root.sign_pss(message, 32), message + ".", 32, 0, 0},
      {"signed with another key", root_n, other.sign_pss(message, 32), message, 32, -100, 0},
      {"salt of 20 bytes where 32 are expected", root_n, root.sign_pss(message, 20), message, 32,
       SECLIB_PSS_NO_SEPARATOR, 0},
      {"salt of 20 bytes, checked as such", root_n, root.sign_pss(message, 20), message, 20, 0, 1},
      {"signature equal to the modulus", root_n, root_n, message, 32, SECLIB_PSS_BAD_TRAILER, 0},
      {"openssl command line", openssl_n, openssl_sig, kOpensslMessage, 32, 0, 1},
      {"openssl, one signature bit flipped", openssl_n, openssl_flipped, kOpensslMessage, 32, -100, 0},
  };
  for (const Case &c : cases) {
    // -1 is not a result, so the check below also proves that verify_pss wrote `valid`.
    int valid = -1;
    const int rc = verify_pss(c.modulus, c.signature, c.message, c.saltlen, &valid);
    // A wrong key or a flipped bit turns EM into noise, so the failing field is not predictable;
    // either a status or a cleared `valid` counts as a refusal.
    if (c.status == -100)
      EXPECT_TRUE(rc != 0 || valid == 0) << c.what;
    else
      EXPECT_EQ(rc, c.status) << c.what;
    EXPECT_EQ(valid, c.valid) << c.what;
  }
}

}  // namespace
