// Multi-precision arithmetic on 32-bit digits, least significant first: the
// schoolbook product and Knuth's long division (The Art of Computer
// Programming, vol. 2, 4.3.1, Algorithm D), sized for 2048-bit RSA.
#include <bit>
#include <cstring>

#include "seclib_rsa.h"

namespace {

constexpr uint32_t kDigitBits = 32;

// Number of digits up to the highest non-zero one.
uint32_t digit_length(const uint32_t *a, uint32_t digits) {
  while (digits > 0 && a[digits - 1] == 0) --digits;
  return digits;
}

// Digit k of src, 0 outside [0, digits).
uint32_t digit_at(const uint32_t *src, int64_t k, uint32_t digits) {
  return (k >= 0 && k < digits) ? src[k] : 0;
}

// Digit k of src shifted left by nw whole digits and r bits (r < 32).
uint32_t shifted_left(const uint32_t *src, int64_t k, uint32_t nw, uint32_t r, uint32_t digits) {
  uint32_t hi = digit_at(src, k - nw, digits);
  if (r == 0) return hi;
  return (hi << r) | (digit_at(src, k - nw - 1, digits) >> (kDigitBits - r));
}

// Digit k of src shifted right by nw whole digits and r bits (r < 32).
uint32_t shifted_right(const uint32_t *src, int64_t k, uint32_t nw, uint32_t r, uint32_t digits) {
  uint32_t lo = digit_at(src, k + nw, digits);
  if (r == 0) return lo;
  return (lo >> r) | (digit_at(src, k + nw + 1, digits) << (kDigitBits - r));
}

}  // namespace

void spMultiply(uint32_t out[2], uint32_t a, uint32_t b) {
  // Four 16 x 16-bit partial products; the two middle ones straddle the
  // word boundary and carry into the high word.
  const uint32_t a_lo = a & 0xFFFF, a_hi = a >> 16;
  const uint32_t b_lo = b & 0xFFFF, b_hi = b >> 16;
  uint32_t lo = a_lo * b_lo;
  uint32_t hi = a_hi * b_hi;
  const uint32_t mid1 = a_lo * b_hi;
  const uint32_t mid2 = a_hi * b_lo;

  uint32_t t = lo + (mid1 << 16);
  if (t < lo) ++hi;
  lo = t;
  hi += mid1 >> 16;

  t = lo + (mid2 << 16);
  if (t < lo) ++hi;
  lo = t;
  hi += mid2 >> 16;

  out[0] = lo;
  out[1] = hi;
}

void mpMultiply(uint32_t product[SECLIB_MP_WIDE_DIGITS], const uint32_t a[SECLIB_RSA_DIGITS],
                const uint32_t b[SECLIB_RSA_DIGITS]) {
  std::memset(product, 0, SECLIB_MP_WIDE_DIGITS * sizeof(uint32_t));
  for (uint32_t j = 0; j < SECLIB_RSA_DIGITS; ++j) {
    if (b[j] == 0) continue;
    // product[j ..] += a * b[j], one 64-bit multiply-accumulate per digit:
    // a[i] * b[j] + product[i + j] + carry is at most 2^64 - 1.
    uint64_t carry = 0;
    for (uint32_t i = 0; i < SECLIB_RSA_DIGITS; ++i) {
      const uint64_t t = uint64_t{a[i]} * b[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint32_t>(t);
      carry = t >> 32;
    }
    product[j + SECLIB_RSA_DIGITS] = static_cast<uint32_t>(carry);
  }
}

uint32_t mpShiftLeft(uint32_t *dst, const uint32_t *src, uint32_t bits, uint32_t digits) {
  const uint32_t nw = bits / kDigitBits, r = bits % kDigitBits;
  const uint32_t out = shifted_left(src, digits, nw, r, digits);
  // From the top down, so that dst may be src: digit i reads only src digits
  // at or below i.
  for (uint32_t i = digits; i-- > 0;) dst[i] = shifted_left(src, i, nw, r, digits);
  return out;
}

uint32_t mpShiftRight(uint32_t *dst, const uint32_t *src, uint32_t bits, uint32_t digits) {
  const uint32_t nw = bits / kDigitBits, r = bits % kDigitBits;
  const uint32_t out = shifted_right(src, -1, nw, r, digits);
  // From the bottom up: digit i reads only src digits at or above i.
  for (uint32_t i = 0; i < digits; ++i) dst[i] = shifted_right(src, i, nw, r, digits);
  return out;
}

int mpDivide(uint32_t quotient[SECLIB_MP_WIDE_DIGITS], uint32_t remainder[SECLIB_MP_WIDE_DIGITS],
             const uint32_t dividend[SECLIB_MP_WIDE_DIGITS], const uint32_t divisor[SECLIB_RSA_DIGITS]) {
  constexpr uint64_t kBase = uint64_t{1} << kDigitBits;
  std::memset(quotient, 0, SECLIB_MP_WIDE_DIGITS * sizeof(uint32_t));
  std::memset(remainder, 0, SECLIB_MP_WIDE_DIGITS * sizeof(uint32_t));

  // (1) lengths
  const uint32_t n = digit_length(divisor, SECLIB_RSA_DIGITS);
  if (n == 0) return -1;
  const uint32_t m = digit_length(dividend, SECLIB_MP_WIDE_DIGITS);

  // The normalised dividend takes one digit more than the dividend: a full
  // 128-digit dividend can carry bits out of its top when shifted.
  uint32_t un[SECLIB_MP_WIDE_DIGITS + 1];
  uint32_t vn[SECLIB_RSA_DIGITS];
  const uint32_t shift = std::countl_zero(divisor[n - 1]);

  // (2) a one-digit divisor: short division from the top.
  if (n == 1) {
    const uint32_t d = divisor[0] << shift;
    uint64_t rem = mpShiftLeft(un, dividend, shift, SECLIB_MP_WIDE_DIGITS);
    for (uint32_t j = SECLIB_MP_WIDE_DIGITS; j-- > 0;) {
      const uint64_t cur = (rem << kDigitBits) | un[j];
      quotient[j] = static_cast<uint32_t>(cur / d);
      rem = cur % d;
    }
    remainder[0] = static_cast<uint32_t>(rem) >> shift;
    return 0;
  }

  // (3) a dividend shorter than the divisor, or of the same length and not
  // larger.
  if (m < n) {
    std::memcpy(remainder, dividend, SECLIB_MP_WIDE_DIGITS * sizeof(uint32_t));
    return 0;
  }
  if (m == n) {
    int order = 0;
    for (uint32_t i = n; i-- > 0;) {
      if (dividend[i] != divisor[i]) {
        order = dividend[i] < divisor[i] ? -1 : 1;
        break;
      }
    }
    if (order == 0) {
      quotient[0] = 1;
      return 0;
    }
    if (order < 0) {
      std::memcpy(remainder, dividend, SECLIB_MP_WIDE_DIGITS * sizeof(uint32_t));
      return 0;
    }
  }

  // (4) normalise so that the divisor's top digit has its top bit set, then
  // one quotient digit per step from the top.
  mpShiftLeft(vn, divisor, shift, n);
  un[SECLIB_MP_WIDE_DIGITS] = mpShiftLeft(un, dividend, shift, SECLIB_MP_WIDE_DIGITS);
  const uint64_t v1 = vn[n - 1], v2 = vn[n - 2];
  for (uint32_t j = m - n + 1; j-- > 0;) {
    // Estimate from the top two remainder digits, then correct at most twice
    // with the second divisor digit.
    const uint64_t top = (uint64_t{un[j + n]} << kDigitBits) | un[j + n - 1];
    uint64_t qhat = top / v1;
    uint64_t rhat = top % v1;
    while (qhat >= kBase || qhat * v2 > ((rhat << kDigitBits) | un[j + n - 2])) {
      --qhat;
      rhat += v1;
      if (rhat >= kBase) break;
    }

    // Multiply and subtract qhat * vn from un[j .. j + n].
    int64_t borrow = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t p = qhat * vn[i];
      const int64_t t = int64_t{un[i + j]} - borrow - static_cast<int64_t>(p & 0xFFFFFFFF);
      un[i + j] = static_cast<uint32_t>(t);
      borrow = static_cast<int64_t>(p >> kDigitBits) - (t >> kDigitBits);
    }
    const int64_t t = int64_t{un[j + n]} - borrow;
    un[j + n] = static_cast<uint32_t>(t);

    // Gone negative: qhat was one too large; add the divisor back once.
    if (t < 0) {
      --qhat;
      uint64_t carry = 0;
      for (uint32_t i = 0; i < n; ++i) {
        const uint64_t s = uint64_t{un[i + j]} + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(s);
        carry = s >> kDigitBits;
      }
      un[j + n] += static_cast<uint32_t>(carry);
    }
    quotient[j] = static_cast<uint32_t>(qhat);
  }

  // (5) the remainder is the low n digits, shifted back.
  mpShiftRight(remainder, un, shift, n);
  return 0;
}
