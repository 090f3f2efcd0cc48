// The multi-precision arithmetic against mbedtls's big numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "seclib_rsa.h"
#include "seclib_test_support.h"

namespace {

using seclib_test::digits_to_mpi;
using seclib_test::Mpi;
using seclib_test::mpi_to_digits;
using seclib_test::Rng;
using Wide = std::array<uint32_t, SECLIB_MP_WIDE_DIGITS>;
using Narrow = std::array<uint32_t, SECLIB_RSA_DIGITS>;

// A number of `len` digits whose shape stresses carries and estimates.
template <size_t N>
std::array<uint32_t, N> operand(Rng &rng, size_t len, int shape) {
  // Digits from `len` upwards stay zero, so the operand fills its fixed width with the least
  // significant digit first.
  std::array<uint32_t, N> a{};
  for (size_t i = 0; i < len; ++i) {
    switch (shape) {
      case 0: a[i] = rng.next32(); break;                              // random
      case 1: a[i] = 0xFFFFFFFF; break;                                // all ones
      case 2: a[i] = (rng.next32() & 1) ? 0xFFFFFFFF : 0; break;       // runs of ones and zeros
      default: a[i] = (i == len - 1) ? 0x80000000 : rng.next32() & 7;  // top bit only, small rest
    }
  }
  // Keeps the significant length exactly `len`, since shapes 0 and 2 can draw a zero top digit. A
  // divisor built with len >= 1 is therefore never zero, while len 0 gives the number zero.
  if (len > 0 && a[len - 1] == 0) a[len - 1] = 1;
  return a;
}

// Divides with both libraries and compares quotient and remainder over all 128 digits, so stale
// digits above the significant ones fail too. `v` must not be zero, because status 0 is asserted.
// A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_division_matches(const Wide &u, const Narrow &v) {
  Wide q, r;
  ASSERT_EQ(mpDivide(q.data(), r.data(), u.data(), v.data()), 0);
  Mpi mu, mv, mq, mr;
  digits_to_mpi(mu, u.data(), u.size());
  digits_to_mpi(mv, v.data(), v.size());
  ASSERT_EQ(mbedtls_mpi_div_mpi(&mq.v, &mr.v, &mu.v, &mv.v), 0);
  EXPECT_EQ(std::vector<uint32_t>(q.begin(), q.end()), mpi_to_digits(mq, q.size()));
  EXPECT_EQ(std::vector<uint32_t>(r.begin(), r.end()), mpi_to_digits(mr, r.size()));
}

TEST(SeclibMultiply, SingleDigitProductsMatchTheWideProduct) {
  // The edges sit around the half-digit boundary at 2^16 and the digit boundary at 2^32, where
  // carries between partial products appear. With the 200 random values this makes 212 * 212 =
  // 44944 ordered pairs.
  const uint32_t edges[] = {0, 1, 2, 0xFFFF, 0x10000, 0x1FFFF, 0x7FFFFFFF, 0x80000000, 0xFFFF0000, 0xFFFFFFFE,
                            0xFFFFFFFF, 0x12345678};
  Rng rng(1);
  std::vector<uint32_t> values(std::begin(edges), std::end(edges));
  for (int i = 0; i < 200; ++i) values.push_back(rng.next32());
  for (uint32_t a : values) {
    for (uint32_t b : values) {
      uint32_t out[2];
      spMultiply(out, a, b);
      // One factor is widened first, otherwise the product would be cut to 32 bits. For 0xFFFFFFFF
      // squared, p is 0xFFFFFFFE00000001, so out[0] must be 1 and out[1] 0xFFFFFFFE.
      const uint64_t p = uint64_t{a} * b;
      ASSERT_EQ(out[0], static_cast<uint32_t>(p)) << a << " * " << b;
      ASSERT_EQ(out[1], static_cast<uint32_t>(p >> 32)) << a << " * " << b;
    }
  }
}

TEST(SeclibMultiply, FullProductsMatchMbedtls) {
  Rng rng(2);
  for (int shape = 0; shape < 4; ++shape) {
    for (size_t la : {0u, 1u, 2u, 33u, 64u}) {
      for (size_t lb : {1u, 7u, 64u}) {
        // The second operand takes the next shape, so all ones meets runs of ones and zeros, for
        // example. Length 0 for `a` covers a zero factor.
        const Narrow a = operand<64>(rng, la, shape), b = operand<64>(rng, lb, (shape + 1) % 4);
        Wide p;
        // `p` starts uninitialised and is compared over its full width, so mpMultiply has to write
        // all 128 digits, including the leading zeros of a short product.
        mpMultiply(p.data(), a.data(), b.data());
        Mpi ma, mb, mp;
        digits_to_mpi(ma, a.data(), a.size());
        digits_to_mpi(mb, b.data(), b.size());
        ASSERT_EQ(mbedtls_mpi_mul_mpi(&mp.v, &ma.v, &mb.v), 0);
        ASSERT_EQ(std::vector<uint32_t>(p.begin(), p.end()), mpi_to_digits(mp, p.size()))
            << "shape " << shape << " lengths " << la << ", " << lb;
      }
    }
  }
}

TEST(SeclibShift, ShiftsMatchMbedtlsAndReturnTheNeighbouringDigit) {
  Rng rng(3);
  constexpr uint32_t kDigits = 5;
  // The counts cover no shift, shifts within a digit, whole digits, and both sides of the 160-bit
  // window: 159 keeps a single bit, 160 empties the window and 200 goes beyond it.
  for (uint32_t bits : {0u, 1u, 7u, 31u, 32u, 33u, 64u, 95u, 159u, 160u, 200u}) {
    std::array<uint32_t, kDigits> src;
    for (auto &d : src) d = rng.next32();
    // Reference: the value in a wider number, so that what leaves the window
    // can be read back as the neighbouring digit.
    std::array<uint32_t, kDigits + 2> wide{};  // digit -1 at index 0
    // The source takes indices 1 to 5. Index 6 catches what a left shift pushes out and index 0
    // what a right shift pushes out.
    std::copy(src.begin(), src.end(), wide.begin() + 1);

    {
      Mpi m;
      digits_to_mpi(m, wide.data(), wide.size());
      ASSERT_EQ(mbedtls_mpi_shift_l(&m.v, bits), 0);
      // Room for the grown number, since mbedtls fails a write that does not fit: 200 bits give 5
      // + 2 + 6 + 1 = 14 digits.
      std::vector<uint32_t> ref(kDigits + 2 + bits / 32 + 1);
      mbedtls_mpi_write_binary_le(&m.v, reinterpret_cast<unsigned char *>(ref.data()), ref.size() * 4);
      std::array<uint32_t, kDigits> dst = src;
      const uint32_t out = mpShiftLeft(dst.data(), dst.data(), bits, kDigits);  // in place
      EXPECT_TRUE(std::equal(dst.begin(), dst.end(), ref.begin() + 1)) << "left " << bits;
      // Index 6 is the digit just above the window. A shift by 32 puts src[4] there, a shift by
      // 160 puts src[0] there, and one by 200 leaves it zero.
      EXPECT_EQ(out, ref[kDigits + 1]) << "left " << bits;
    }
    {
      Mpi m;
      digits_to_mpi(m, wide.data(), wide.size());
      ASSERT_EQ(mbedtls_mpi_shift_r(&m.v, bits), 0);
      std::vector<uint32_t> ref = mpi_to_digits(m, kDigits + 2);
      std::array<uint32_t, kDigits> dst{};
      const uint32_t out = mpShiftRight(dst.data(), src.data(), bits, kDigits);
      EXPECT_TRUE(std::equal(dst.begin(), dst.end(), ref.begin() + 1)) << "right " << bits;
      // Index 0 is the digit just below the window: after a shift by 1 it holds the lowest bit of
      // src[0] as its top bit, after a shift by 32 all of src[0].
      EXPECT_EQ(out, ref[0]) << "right " << bits;
    }
  }
}

TEST(SeclibDivide, RandomOperandsMatchMbedtls) {
  Rng rng(4);
  for (int round = 0; round < 400; ++round) {
    const int shape = round % 4;
    const size_t lv = 1 + rng.next32() % 64;
    const size_t lu = rng.next32() % 129;
    // The divisor's shape moves on by one every four rounds, so 16 consecutive rounds pair each
    // dividend shape with each divisor shape. Dividends have 0 to 128 digits, hence also fewer
    // than the divisor.
    expect_division_matches(operand<128>(rng, lu, shape), operand<64>(rng, lv, (shape + round / 4) % 4));
  }
}

TEST(SeclibDivide, EdgeOperandsMatchMbedtls) {
  Rng rng(5);
  struct Case {
    const char *what;
    Wide u;
    Narrow v;
  };
  std::vector<Case> cases;
  // Lists give the least significant digit first and are padded with zeros: {5, 0, 9} is 9 * 2^64
  // + 5. They must not be longer than the 128 and 64 digits of the arrays they are copied into.
  auto add = [&](const char *what, std::initializer_list<uint32_t> u, std::initializer_list<uint32_t> v) {
    Case c{what, {}, {}};
    std::copy(u.begin(), u.end(), c.u.begin());
    std::copy(v.begin(), v.end(), c.v.begin());
    cases.push_back(c);
  };
  // One-digit divisors: the short division, remainder of one digit.
  add("one digit, 1", {0xDEADBEEF, 0x12345678, 0xFFFFFFFF}, {1});
  add("one digit, 3", {0xDEADBEEF, 0x12345678, 0xFFFFFFFF}, {3});
  add("one digit, top bit set", {0xFFFFFFFF, 0xFFFFFFFF}, {0x80000001});
  // The dividend is 0xFFFFFFFF * 2^96, so the quotient is exactly 2^96 (digit 3 is 1, the rest
  // zero) and the remainder is zero.
  add("one digit, all ones", {0, 0, 0, 0xFFFFFFFF}, {0xFFFFFFFF});
  add("one-digit dividend and divisor", {7}, {2});
  // Equal lengths: smaller, equal, larger (the larger ones through the long
  // division).
  add("equal lengths, smaller", {5, 0, 9}, {6, 0, 9});
  add("equal lengths, equal", {5, 0, 9}, {5, 0, 9});
  add("equal lengths, larger", {7, 0, 9}, {5, 0, 9});
  add("equal lengths, quotient of a full digit", {0, 0xFFFFFFFF}, {0xFFFFFFFF, 1});
  // The dividend below the divisor, and zero.
  add("shorter dividend", {1, 2}, {1, 2, 3});
  add("zero dividend", {}, {1, 2, 3});
  // Quotient estimates that must be corrected, and the add-back step: these
  // two leave the trial subtraction negative once.
  add("add back, normalised divisor", {0, 0, 0x80000000, 0x7FFFFFFF}, {1, 0, 0x80000000});
  // Here 4 times the divisor is 2^95 + 4, one more than the dividend 2^95 + 3. An estimate of 4
  // from the leading digits is one too high; the result is quotient 3, remainder 2^93.
  add("add back, shifted divisor", {3, 0, 0x80000000}, {1, 0, 0x20000000});
  add("estimate corrected twice", {0, 0, 0x7FFF8000, 0x80000000}, {0xFFFFFFFF, 0x80000000});
  // Full-size operands: a dividend of 128 digits whose top bits leave the
  // window when normalised.
  {
    Case c{"full dividend, small top divisor digit", operand<128>(rng, 128, 1), operand<64>(rng, 64, 0)};
    // A top digit of 1 needs a shift of 31 bits to be normalised, which pushes 31 set bits of the
    // all-ones dividend into a 129th digit.
    c.v[63] = 1;
    cases.push_back(c);
  }
  cases.push_back({"full dividend, full divisor", operand<128>(rng, 128, 0), operand<64>(rng, 64, 1)});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // mpDivide gets a pointer to c.v itself, so a divisor normalised in place and not restored
    // would differ from this copy.
    const Narrow before = c.v;
    expect_division_matches(c.u, c.v);
    EXPECT_EQ(c.v, before) << "the divisor must be left as it was";
  }
}

TEST(SeclibDivide, ZeroDivisorIsRefusedWithClearedOutputs) {
  Wide u{}, q, r;
  u[0] = 42;
  // The fill makes the zeros checked below prove a write. The dividend 42 would show up in `r` if
  // it were copied there before the divisor is tested.
  q.fill(0xA5A5A5A5);
  r.fill(0xA5A5A5A5);
  const Narrow v{};
  EXPECT_EQ(mpDivide(q.data(), r.data(), u.data(), v.data()), -1);
  EXPECT_EQ(q, Wide{});
  EXPECT_EQ(r, Wide{});
}

}  // namespace
