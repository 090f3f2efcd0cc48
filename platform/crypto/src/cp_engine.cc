// The digest, block cipher and CMAC engines over mbedtls.
#include "cp_engine.h"

#include <mbedtls/cmac.h>
#include <mbedtls/platform_util.h>

#include <cstring>

namespace wycrypto {

void wipe(void *p, size_t n) { mbedtls_platform_zeroize(p, n); }

// ---------------------------------------------------------------------------
// Digest
// ---------------------------------------------------------------------------

Digest::Digest() { mbedtls_md_init(&md_); }
Digest::~Digest() { mbedtls_md_free(&md_); }

// Has to run before any start, since it binds the context to one algorithm and decides which of
// start and start_hmac will work.
int Digest::setup(mbedtls_md_type_t type, bool hmac) {
  const mbedtls_md_info_t *info = mbedtls_md_info_from_type(type);
  if (!info) return WY_CP_ERR_NOT_SUPPORTED;
  if (mbedtls_md_setup(&md_, info, hmac ? 1 : 0) != 0) return WY_CP_ERR_NO_MEMORY;
  hmac_ = hmac;
  size_ = mbedtls_md_get_size(info);
  return WY_CP_OK;
}

int Digest::start() {
  if (hmac_) return WY_CP_ERR_BAD_STATE;
  // A new start in the middle of a message discards what was hashed so far. started_ follows the
  // result, so after a failed start update and finish are refused.
  started_ = mbedtls_md_starts(&md_) == 0;
  return started_ ? WY_CP_OK : WY_CP_ERR_GENERIC;
}

int Digest::start_hmac(const void *key, size_t len) {
  if (!hmac_) return WY_CP_ERR_BAD_STATE;
  if (!key || len == 0) return WY_CP_ERR_BAD_PARAM;
  started_ = mbedtls_md_hmac_starts(&md_, static_cast<const unsigned char *>(key), len) == 0;
  return started_ ? WY_CP_OK : WY_CP_ERR_GENERIC;
}

int Digest::update(const void *data, size_t len) {
  if (!started_) return WY_CP_ERR_BAD_STATE;
  // An empty piece is valid even with a null pointer, but only once the digest is started.
  if (len == 0) return WY_CP_OK;
  if (!data) return WY_CP_ERR_BAD_PARAM;
  auto *d = static_cast<const unsigned char *>(data);
  int r = hmac_ ? mbedtls_md_hmac_update(&md_, d, len) : mbedtls_md_update(&md_, d, len);
  return r == 0 ? WY_CP_OK : WY_CP_ERR_GENERIC;
}

// The argument checks come before started_ is cleared, so a caller that gave 20 bytes for a
// SHA-256 value gets WY_CP_ERR_SHORT_BUFFER and can call again with 32.
int Digest::finish(void *out, size_t room) {
  if (!started_) return WY_CP_ERR_BAD_STATE;
  if (!out) return WY_CP_ERR_BAD_PARAM;
  if (room < size()) return WY_CP_ERR_SHORT_BUFFER;
  // The result goes through a local buffer so that out is untouched if mbedtls fails.
  unsigned char buf[MBEDTLS_MD_MAX_SIZE];
  int r = hmac_ ? mbedtls_md_hmac_finish(&md_, buf) : mbedtls_md_finish(&md_, buf);
  started_ = false;
  if (r == 0) memcpy(out, buf, size());
  wipe(buf, sizeof(buf));
  return r == 0 ? WY_CP_OK : WY_CP_ERR_GENERIC;
}


// ---------------------------------------------------------------------------
// Block cipher
// ---------------------------------------------------------------------------

Block_cipher::Block_cipher(Kind k, Mode m) : kind_(k), mode_(m) {
  // All three contexts are initialised whatever the kind, because reset and the destructor free
  // all three without looking at kind_.
  mbedtls_aes_init(&aes_);
  mbedtls_des_init(&des_);
  mbedtls_des3_init(&des3_);
}

Block_cipher::~Block_cipher() {
  mbedtls_aes_free(&aes_);
  mbedtls_des_free(&des_);
  mbedtls_des3_free(&des3_);
  wipe(iv_, sizeof(iv_));
  wipe(keystream_, sizeof(keystream_));
}

void Block_cipher::reset() {
  started_ = false;
  mbedtls_aes_free(&aes_);
  mbedtls_des_free(&des_);
  mbedtls_des3_free(&des3_);
  // The freed contexts are initialised again so that set_key can load a new key into them.
  mbedtls_aes_init(&aes_);
  mbedtls_des_init(&des_);
  mbedtls_des3_init(&des3_);
  wipe(iv_, sizeof(iv_));
  wipe(keystream_, sizeof(keystream_));
  // 16 means that no keystream is left, so the next CTR byte makes a fresh block.
  ks_used_ = 16;
  left_ = 0;
}

// encrypt_ records the direction of the loaded key schedule, not the caller's request: for CTR it
// is true even when decrypting. A decryption schedule there would yield a different keystream.
int Block_cipher::set_key(const void *key, size_t key_len, bool encrypt) {
  if (!key) return WY_CP_ERR_BAD_PARAM;
  auto *k = static_cast<const unsigned char *>(key);
  // CTR enciphers the counter in both directions.
  bool enc = encrypt || mode_ == Mode::Ctr;
  int r;
  switch (kind_) {
    case Kind::Aes:
      if (key_len != 16 && key_len != 24 && key_len != 32) return WY_CP_ERR_BAD_PARAM;
      r = enc ? mbedtls_aes_setkey_enc(&aes_, k, unsigned(key_len * 8))
              : mbedtls_aes_setkey_dec(&aes_, k, unsigned(key_len * 8));
      break;
    case Kind::Des:
      if (key_len != MBEDTLS_DES_KEY_SIZE) return WY_CP_ERR_BAD_PARAM;
      r = enc ? mbedtls_des_setkey_enc(&des_, k) : mbedtls_des_setkey_dec(&des_, k);
      break;
    case Kind::Des3:
      // 16 bytes select two-key triple DES and 24 bytes three-key.
      if (key_len == 2 * MBEDTLS_DES_KEY_SIZE)
        r = enc ? mbedtls_des3_set2key_enc(&des3_, k) : mbedtls_des3_set2key_dec(&des3_, k);
      else if (key_len == 3 * MBEDTLS_DES_KEY_SIZE)
        r = enc ? mbedtls_des3_set3key_enc(&des3_, k) : mbedtls_des3_set3key_dec(&des3_, k);
      else
        return WY_CP_ERR_BAD_PARAM;
      break;
    default:
      return WY_CP_ERR_NOT_SUPPORTED;
  }
  encrypt_ = enc;
  return r == 0 ? WY_CP_OK : WY_CP_ERR_GENERIC;
}

void Block_cipher::encrypt_block(const uint8_t *in, uint8_t *out) {
  switch (kind_) {
    case Kind::Aes:
      // AES needs the direction named again, and it must match the loaded schedule. For DES and
      // triple DES the schedule alone decides it.
      mbedtls_aes_crypt_ecb(&aes_, encrypt_ ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in, out);
      break;
    case Kind::Des:
      mbedtls_des_crypt_ecb(&des_, in, out);
      break;
    case Kind::Des3:
      mbedtls_des3_crypt_ecb(&des3_, in, out);
      break;
  }
}

int Block_cipher::start(const void *key, size_t key_len, const void *iv, size_t iv_len,
                        bool encrypt) {
  // Checked before anything changes: a refused start keeps nothing of the
  // old operation either.
  reset();
  // ECB ignores the IV. CBC needs one block, 16 bytes for AES and 8 for DES or triple DES, so the
  // copy below cannot overrun iv_.
  if (mode_ != Mode::Ecb && (!iv || iv_len != (mode_ == Mode::Ctr ? 16 : block_size())))
    return WY_CP_ERR_BAD_PARAM;
  int r = set_key(key, key_len, encrypt);
  if (r != WY_CP_OK) {
    reset();
    return r;
  }
  if (mode_ != Mode::Ecb) memcpy(iv_, iv, iv_len);
  ks_used_ = 16;
  // In effect no limit; start_at replaces it with the caller's.
  left_ = UINT64_MAX;
  started_ = true;
  return WY_CP_OK;
}

int Block_cipher::start_at(const void *key, size_t key_len, const void *ctr, size_t ctr_len,
                           uint32_t offset, uint64_t limit) {
  if (mode_ != Mode::Ctr) return WY_CP_ERR_NOT_SUPPORTED;
  // Even this early refusal ends the previous operation, as a refused start does.
  if (offset >= 16) {
    reset();
    return WY_CP_ERR_BAD_PARAM;
  }
  int r = start(key, key_len, ctr, ctr_len, true);
  if (r != WY_CP_OK) return r;
  // The first block's keystream, of which `offset` bytes are passed over.
  uint8_t none[16] = {};
  left_ = 16;
  // With offset 5 this encrypts the counter block, moves iv_ to the next counter and leaves
  // ks_used_ at 5, so the first data byte meets keystream_[5]. With offset 0 it does nothing. The
  // input is zero, so the output is raw keystream and is wiped.
  update(none, offset, none);
  wipe(none, sizeof(none));
  // Set after the skip so that the skipped bytes do not count against the limit.
  left_ = limit;
  return WY_CP_OK;
}

int Block_cipher::update(const void *in, size_t len, void *out) {
  if (!started_) return WY_CP_ERR_BAD_STATE;
  if (len == 0) return WY_CP_OK;
  if (!in || !out) return WY_CP_ERR_BAD_PARAM;
  auto *src = static_cast<const uint8_t *>(in);
  auto *dst = static_cast<uint8_t *>(out);
  const size_t bs = block_size();

  if (mode_ == Mode::Ctr) {
    // The call is refused as a whole: with 4 bytes left, a request for 8 writes nothing and the 4
    // remain available.
    if (len > left_) return WY_CP_ERR_BAD_PARAM;
    left_ -= len;
    for (size_t i = 0; i < len; ++i) {
      // ks_used_ and keystream_ outlive the call, so pieces of 5 and 20 bytes give the same output
      // as one of 25.
      if (ks_used_ == 16) {
        // iv_ is encrypted before it is stepped, so between blocks it holds the next counter. The
        // carry runs leftwards: an ending of 00 ff becomes 01 00, and all ff wraps to zero.
        encrypt_block(iv_, keystream_);
        // The next counter: the whole block plus one, big-endian.
        for (int b = 15; b >= 0 && ++iv_[b] == 0; --b) {
        }
        ks_used_ = 0;
      }
      dst[i] = src[i] ^ keystream_[ks_used_++];
    }
    return WY_CP_OK;
  }

  // Partial blocks are not buffered between calls, so each piece must be a multiple of the block
  // size.
  if (len % bs != 0) return WY_CP_ERR_BAD_PARAM;
  uint8_t blk[16], res[16];
  for (size_t off = 0; off < len; off += bs) {
    memcpy(blk, src + off, bs);  // in may be out
    if (mode_ == Mode::Ecb) {
      encrypt_block(blk, res);
    } else if (encrypt_) {
      for (size_t i = 0; i < bs; ++i) blk[i] ^= iv_[i];
      encrypt_block(blk, res);
      // Each ciphertext block is chained into the next plaintext block, also across calls.
      memcpy(iv_, res, bs);
    } else {
      encrypt_block(blk, res);
      for (size_t i = 0; i < bs; ++i) res[i] ^= iv_[i];
      // The chaining value comes from the saved copy in blk, because writing res would overwrite
      // the ciphertext when out is in.
      memcpy(iv_, blk, bs);
    }
    memcpy(dst + off, res, bs);
  }
  wipe(blk, sizeof(blk));
  wipe(res, sizeof(res));
  return WY_CP_OK;
}

// ---------------------------------------------------------------------------
// AES-CMAC
// ---------------------------------------------------------------------------

Cmac::Cmac() { mbedtls_cipher_init(&c_); }
Cmac::~Cmac() { mbedtls_cipher_free(&c_); }

int Cmac::start(const void *key16) {
  if (!key16) return WY_CP_ERR_BAD_PARAM;
  // mbedtls makes a CMAC state at every start and frees only the last one:
  // each start begins with a fresh context (the old one wiped and freed).
  started_ = false;
  mbedtls_cipher_free(&c_);
  mbedtls_cipher_init(&c_);
  // The key is fixed at 16 bytes, which the 128 bits passed below must match.
  const mbedtls_cipher_info_t *info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_128_ECB);
  if (!info || mbedtls_cipher_setup(&c_, info) != 0) return WY_CP_ERR_NO_MEMORY;
  started_ = mbedtls_cipher_cmac_starts(&c_, static_cast<const unsigned char *>(key16), 128) == 0;
  return started_ ? WY_CP_OK : WY_CP_ERR_GENERIC;
}

int Cmac::update(const void *data, size_t len) {
  if (!started_) return WY_CP_ERR_BAD_STATE;
  if (len == 0) return WY_CP_OK;
  if (!data) return WY_CP_ERR_BAD_PARAM;
  return mbedtls_cipher_cmac_update(&c_, static_cast<const unsigned char *>(data), len) == 0
             ? WY_CP_OK
             : WY_CP_ERR_GENERIC;
}

// A null out16 leaves the MAC running. Past that check it is over, even if mbedtls fails, and a
// new start with the key is needed. out16 must have room for 16 bytes.
int Cmac::finish(void *out16) {
  if (!started_) return WY_CP_ERR_BAD_STATE;
  if (!out16) return WY_CP_ERR_BAD_PARAM;
  started_ = false;
  return mbedtls_cipher_cmac_finish(&c_, static_cast<unsigned char *>(out16)) == 0
             ? WY_CP_OK
             : WY_CP_ERR_GENERIC;
}

}  // namespace wycrypto
