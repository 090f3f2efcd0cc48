// seclib: the RSA-2048 and RSASSA-PSS layer of the image-authentication
// library of the dynamic-loading service.
//
// Numbers are fixed-size multi-precision integers: arrays of 32-bit digits,
// least significant digit first. A 2048-bit operand has 64 digits (256
// bytes); a product or a dividend has 128. Certificates carry the modulus and
// the signature as 256-byte big-endian strings; rev_buf turns such a string
// into digit form and back (this machine stores a u32 little-endian, so the
// reversed bytes are the digit array). The public exponent is always 65537 and
// is never stored.
//
// Only public data passes through here (moduli, signatures, hashes): nothing
// uses a private key or randomness, and nothing is written to be constant
// time. SHA-256 is libtomcrypt's. Every function reports by its return value.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SECLIB_RSA_DIGITS = 64;        // one 2048-bit operand
inline constexpr uint32_t SECLIB_RSA_BYTES = 256;        // the same in bytes
inline constexpr uint32_t SECLIB_MP_WIDE_DIGITS = 128;   // a product or a dividend
inline constexpr uint32_t SECLIB_SHA256_BYTES = 32;

// ---- the current public key ----------------------------------------------

// The modulus the signature checks use, in digit form.
extern uint32_t g_pubk[SECLIB_RSA_DIGITS];

// Installs a 256-byte big-endian modulus into g_pubk; any other length: -1.
int sec_set_pubk(const uint8_t *key, uint32_t len);
void sec_clear_pubk();

// Reverses a 256-byte buffer in place (big-endian string <-> digit form).
void rev_buf(uint8_t *buf);

// ---- multi-precision arithmetic --------------------------------------------

// out[0] = low, out[1] = high word of a * b.
void spMultiply(uint32_t out[2], uint32_t a, uint32_t b);

// product (128 digits) = a * b (64 digits each).
void mpMultiply(uint32_t product[SECLIB_MP_WIDE_DIGITS], const uint32_t a[SECLIB_RSA_DIGITS],
                const uint32_t b[SECLIB_RSA_DIGITS]);

// quotient, remainder (128 digits each, cleared first) = dividend / divisor.
// A zero divisor: -1 (both outputs stay cleared). The divisor is not changed.
int mpDivide(uint32_t quotient[SECLIB_MP_WIDE_DIGITS], uint32_t remainder[SECLIB_MP_WIDE_DIGITS],
             const uint32_t dividend[SECLIB_MP_WIDE_DIGITS], const uint32_t divisor[SECLIB_RSA_DIGITS]);

// dst = src << bits over `digits` digits (dst may be src). Returns the digit
// that would follow the top one: for bits < 32, the bits shifted out.
uint32_t mpShiftLeft(uint32_t *dst, const uint32_t *src, uint32_t bits, uint32_t digits);

// dst = src >> bits over `digits` digits (dst may be src). Returns the digit
// that would precede the bottom one: for bits < 32, the bits shifted out, in
// the top bits of the word.
uint32_t mpShiftRight(uint32_t *dst, const uint32_t *src, uint32_t bits, uint32_t digits);

// ---- RSA public operation ---------------------------------------------------

enum : int {
  SECLIB_RSA_NO_ACCUMULATOR = -1,  // the 256-byte accumulator could not be allocated
  SECLIB_RSA_NO_PRODUCT = -2,      // the 512-byte product buffer
  SECLIB_RSA_NO_QUOTIENT = -3,     // the 512-byte quotient buffer
  SECLIB_RSA_NO_REMAINDER = -4,    // the 512-byte remainder buffer
  SECLIB_RSA_OUT_OF_RANGE = -5,    // s >= n: not a signature representative
};

// out = s^65537 mod n, in digit form. On any failure out is left untouched.
int RSADecryption65537(const uint32_t s[SECLIB_RSA_DIGITS], const uint32_t n[SECLIB_RSA_DIGITS],
                       uint8_t out[SECLIB_RSA_BYTES]);

// ---- SHA-256, MGF1 and EMSA-PSS ----------------------------------------------

// One-shot SHA-256; 0 or a libtomcrypt error.
int sha256(const uint8_t *in, size_t len, uint8_t out[SECLIB_SHA256_BYTES]);

// MGF1 with SHA-256 (RFC 8017, B.2.1): 0, -2 for a null seed or mask, or a
// libtomcrypt error.
int pkcs_1_mgf1_sha256(const uint8_t *seed, size_t seedlen, uint8_t *mask, size_t masklen);

enum : int {
  SECLIB_PSS_NO_DB = -1,         // work buffers that could not be allocated
  SECLIB_PSS_NO_SPARE = -2,
  SECLIB_PSS_NO_H = -3,
  SECLIB_PSS_NO_MASK = -4,
  SECLIB_PSS_NULL_ARG = -5,      // mhash, em or res is null
  SECLIB_PSS_MODULUS_TOO_LONG = -6,
  SECLIB_PSS_BAD_LENGTH = -8,    // salt does not fit, or emlen is not the modulus length
  SECLIB_PSS_BAD_TRAILER = -9,   // last byte not 0xBC
  SECLIB_PSS_BAD_TOP_BITS = -10, // bits above the modulus set in EM[0]
  SECLIB_PSS_BAD_PADDING = -11,  // a non-zero byte before the separator
  SECLIB_PSS_NO_SEPARATOR = -12, // the 0x01 before the salt is missing
};

// EMSA-PSS verification (RFC 8017, 9.1.2) with SHA-256 and MGF1-SHA-256.
// *res = 1 when em is a valid encoding of mhash with a salt of saltlen bytes,
// else 0. Returns 0 when em was decoded (whatever *res says), else one of the
// statuses above or a libtomcrypt error.
int pkcs_1_pss_decode_sha256(const uint8_t *mhash, size_t mhashlen, const uint8_t *em, size_t emlen,
                             size_t saltlen, size_t modulus_bitlen, int *res);
