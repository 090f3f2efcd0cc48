// SHA-256 (libtomcrypt), MGF1 and the EMSA-PSS verification of RFC 8017.
#include <tomcrypt.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "seclib_rsa.h"

namespace {

constexpr size_t kHashLen = SECLIB_SHA256_BYTES;
constexpr size_t kWorkBytes = SECLIB_RSA_BYTES;  // each PSS work buffer

// SHA-256 over up to three pieces, so that M' of the PSS check is hashed
// where its parts lie instead of being assembled in a buffer.
int sha256_parts(const uint8_t *a, size_t alen, const uint8_t *b, size_t blen, const uint8_t *c, size_t clen,
                 uint8_t out[kHashLen]) {
  hash_state md;
  int err = sha256_init(&md);
  if (err == CRYPT_OK && alen) err = sha256_process(&md, a, alen);
  if (err == CRYPT_OK && blen) err = sha256_process(&md, b, blen);
  if (err == CRYPT_OK && clen) err = sha256_process(&md, c, clen);
  if (err == CRYPT_OK) err = sha256_done(&md, out);
  zeromem(&md, sizeof md);
  return err;
}

// The four work buffers of one decoding; each is wiped over the modulus
// length and freed however the decoding ends.
struct Work_buffer {
  uint8_t *p = static_cast<uint8_t *>(std::malloc(kWorkBytes));
  size_t wipe = 0;
  ~Work_buffer() {
    if (!p) return;
    zeromem(p, wipe);
    std::free(p);
  }
};

}  // namespace

int sha256(const uint8_t *in, size_t len, uint8_t out[SECLIB_SHA256_BYTES]) {
  return sha256_parts(in, len, nullptr, 0, nullptr, 0, out);
}

int pkcs_1_mgf1_sha256(const uint8_t *seed, size_t seedlen, uint8_t *mask, size_t masklen) {
  if (seed == nullptr || mask == nullptr) return -2;
  uint8_t block[4];
  uint8_t t[kHashLen];
  int err = CRYPT_OK;
  for (uint32_t counter = 0; masklen > 0; ++counter) {
    block[0] = static_cast<uint8_t>(counter >> 24);
    block[1] = static_cast<uint8_t>(counter >> 16);
    block[2] = static_cast<uint8_t>(counter >> 8);
    block[3] = static_cast<uint8_t>(counter);
    err = sha256_parts(seed, seedlen, block, sizeof block, nullptr, 0, t);
    if (err != CRYPT_OK) break;
    const size_t take = masklen < kHashLen ? masklen : kHashLen;
    std::memcpy(mask, t, take);
    mask += take;
    masklen -= take;
  }
  zeromem(t, sizeof t);
  zeromem(block, sizeof block);
  return err;
}

int pkcs_1_pss_decode_sha256(const uint8_t *mhash, size_t mhashlen, const uint8_t *em, size_t emlen,
                             size_t saltlen, size_t modulus_bitlen, int *res) {
  // (1) work buffers: DB, the spare (it receives H'), H and the mask.
  Work_buffer db, spare, h, mask;
  if (!db.p) return SECLIB_PSS_NO_DB;
  if (!spare.p) return SECLIB_PSS_NO_SPARE;
  if (!h.p) return SECLIB_PSS_NO_H;
  if (!mask.p) return SECLIB_PSS_NO_MASK;
  if (mhash == nullptr || em == nullptr || res == nullptr) return SECLIB_PSS_NULL_ARG;
  *res = 0;

  // (2)
  const size_t modulus_len = modulus_bitlen / 8 + (modulus_bitlen % 8 ? 1 : 0);
  if (modulus_len > kWorkBytes) return SECLIB_PSS_MODULUS_TOO_LONG;

  // (3) room for hLen + saltlen + 2 bytes, written so that a huge saltlen
  // cannot wrap the sum.
  if (saltlen > modulus_len || modulus_len - saltlen < kHashLen + 2 || emlen != modulus_len)
    return SECLIB_PSS_BAD_LENGTH;
  db.wipe = spare.wipe = h.wipe = mask.wipe = modulus_len;

  // (4)
  if (em[modulus_len - 1] != 0xBC) return SECLIB_PSS_BAD_TRAILER;

  // (5) EM = maskedDB || H || 0xBC
  const size_t db_len = modulus_len - kHashLen - 1;
  std::memcpy(db.p, em, db_len);
  std::memcpy(h.p, em + db_len, kHashLen);
  const uint8_t top_mask = static_cast<uint8_t>(0xFF >> (8 * modulus_len - modulus_bitlen + 1));
  if (em[0] & ~top_mask) return SECLIB_PSS_BAD_TOP_BITS;

  // (6) DB = maskedDB XOR MGF1(H)
  if (int err = pkcs_1_mgf1_sha256(h.p, kHashLen, mask.p, db_len); err != 0) return err;
  for (size_t i = 0; i < db_len; ++i) db.p[i] ^= mask.p[i];
  db.p[0] &= top_mask;

  // (7) DB = PS (zeros) || 0x01 || salt
  const size_t ps_len = modulus_len - saltlen - kHashLen - 2;
  for (size_t i = 0; i < ps_len; ++i)
    if (db.p[i] != 0) return SECLIB_PSS_BAD_PADDING;
  if (db.p[ps_len] != 0x01) return SECLIB_PSS_NO_SEPARATOR;

  // (8) H' = SHA-256(8 zero bytes || mHash || salt)
  static constexpr uint8_t kZeros[8] = {};
  if (int err = sha256_parts(kZeros, sizeof kZeros, mhash, mhashlen, db.p + ps_len + 1, saltlen, spare.p);
      err != CRYPT_OK)
    return err;
  if (std::memcmp(spare.p, h.p, kHashLen) == 0) *res = 1;
  return 0;
  // (9) the buffers are wiped and freed on the way out.
}
