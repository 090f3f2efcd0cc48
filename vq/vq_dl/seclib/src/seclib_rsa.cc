// The current public modulus and the RSA public operation s^65537 mod n.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "seclib_rsa.h"

static_assert(std::endian::native == std::endian::little,
              "rev_buf's digit form is the little-endian layout of the u32 digits");

uint32_t g_pubk[SECLIB_RSA_DIGITS];

namespace {

struct Free_deleter {
  void operator()(void *p) const { std::free(p); }
};
using Digits = std::unique_ptr<uint32_t[], Free_deleter>;

Digits alloc_digits(uint32_t count) {
  return Digits(static_cast<uint32_t *>(std::malloc(size_t{count} * sizeof(uint32_t))));
}

// a < b over 64 digits.
bool less_than(const uint32_t *a, const uint32_t *b) {
  for (uint32_t i = SECLIB_RSA_DIGITS; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// acc = acc * b mod n, through the product, quotient and remainder buffers.
void mul_mod(uint32_t *acc, const uint32_t *b, const uint32_t *n, uint32_t *product, uint32_t *quotient,
             uint32_t *remainder) {
  mpMultiply(product, acc, b);
  mpDivide(quotient, remainder, product, n);
  std::memcpy(acc, remainder, SECLIB_RSA_BYTES);
}

}  // namespace

void rev_buf(uint8_t *buf) { std::reverse(buf, buf + SECLIB_RSA_BYTES); }

int sec_set_pubk(const uint8_t *key, uint32_t len) {
  if (key == nullptr || len != SECLIB_RSA_BYTES) return -1;
  auto *digits = reinterpret_cast<uint8_t *>(g_pubk);
  std::memcpy(digits, key, SECLIB_RSA_BYTES);
  rev_buf(digits);
  return 0;
}

void sec_clear_pubk() { std::memset(g_pubk, 0, sizeof g_pubk); }

int RSADecryption65537(const uint32_t s[SECLIB_RSA_DIGITS], const uint32_t n[SECLIB_RSA_DIGITS],
                       uint8_t out[SECLIB_RSA_BYTES]) {
  // RFC 8017, 5.2.2: a representative outside [0, n) is no signature. This
  // also refuses n = 0.
  if (!less_than(s, n)) return SECLIB_RSA_OUT_OF_RANGE;

  // (1) working buffers, each from the heap for this call only.
  Digits acc = alloc_digits(SECLIB_RSA_DIGITS);
  if (!acc) return SECLIB_RSA_NO_ACCUMULATOR;
  Digits product = alloc_digits(SECLIB_MP_WIDE_DIGITS);
  if (!product) return SECLIB_RSA_NO_PRODUCT;
  Digits quotient = alloc_digits(SECLIB_MP_WIDE_DIGITS);
  if (!quotient) return SECLIB_RSA_NO_QUOTIENT;
  Digits remainder = alloc_digits(SECLIB_MP_WIDE_DIGITS);
  if (!remainder) return SECLIB_RSA_NO_REMAINDER;

  // (2) 65537 = 2^16 + 1: sixteen squarings give s^65536, one more product
  // with s gives s^65537.
  std::memcpy(acc.get(), s, SECLIB_RSA_BYTES);
  for (int i = 0; i < 16; ++i) mul_mod(acc.get(), acc.get(), n, product.get(), quotient.get(), remainder.get());
  mul_mod(acc.get(), s, n, product.get(), quotient.get(), remainder.get());

  // (3)
  std::memcpy(out, acc.get(), SECLIB_RSA_BYTES);
  return 0;
}
