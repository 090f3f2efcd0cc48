// The provider's engines, shared by both families of calls: a digest, a
// block cipher in ECB, CBC or CTR mode, AES-CMAC, HMAC and the random
// source. Each engine wipes what it holds when it is reset or destroyed.
#pragma once

#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/des.h>
#include <mbedtls/md.h>

#include <cstddef>
#include <cstdint>

#include "wy_crypto.h"

namespace wycrypto {

// Overwrites n bytes in a way the compiler keeps.
void wipe(void *p, size_t n);

// --- random source ---------------------------------------------------------------

// Fills buf from the current source; 0 or WY_CP_ERR_GENERIC.
int random_bytes(void *buf, size_t len);
// The same in the form mbedtls takes as f_rng (p_rng unused).
int mbedtls_random(void *p_rng, unsigned char *out, size_t len);

// --- digest -----------------------------------------------------------------------

class Digest {
 public:
  Digest();
  ~Digest();
  Digest(const Digest &) = delete;
  Digest &operator=(const Digest &) = delete;

  // The digest of `type`, or of HMAC under key when key is given.
  int setup(mbedtls_md_type_t type, bool hmac);
  int start();
  int start_hmac(const void *key, size_t len);
  int update(const void *data, size_t len);
  // room: bytes at out; at least size().
  int finish(void *out, size_t room);
  size_t size() const { return size_; }
  bool started() const { return started_; }

 private:
  mbedtls_md_context_t md_;
  size_t size_ = 0;
  bool hmac_ = false;
  bool started_ = false;
};

// --- block cipher ---------------------------------------------------------------------

class Block_cipher {
 public:
  enum class Kind : uint8_t { Aes, Des, Des3 };
  enum class Mode : uint8_t { Ecb, Cbc, Ctr };

  Block_cipher(Kind k, Mode m);
  ~Block_cipher();
  Block_cipher(const Block_cipher &) = delete;
  Block_cipher &operator=(const Block_cipher &) = delete;

  // (Re)starts with a key and an IV (CBC) or counter block (CTR). A failed
  // start leaves the cipher unstarted.
  int start(const void *key, size_t key_len, const void *iv, size_t iv_len, bool encrypt);
  // CTR only: the counter block of the block that holds the first byte,
  // the byte of its keystream to use first, and the most bytes to process.
  int start_at(const void *key, size_t key_len, const void *ctr, size_t ctr_len, uint32_t offset,
               uint64_t limit);
  // Whole blocks for ECB and CBC, any length for CTR. Nothing is written
  // when the call is refused.
  int update(const void *in, size_t len, void *out);
  void end() { started_ = false; }
  bool started() const { return started_; }
  size_t block_size() const { return kind_ == Kind::Aes ? 16 : 8; }

 private:
  int set_key(const void *key, size_t key_len, bool encrypt);
  void encrypt_block(const uint8_t *in, uint8_t *out);  // in the key's direction
  void reset();

  Kind kind_;
  Mode mode_;
  bool encrypt_ = true;
  bool started_ = false;
  mbedtls_aes_context aes_;
  mbedtls_des_context des_;
  mbedtls_des3_context des3_;
  uint8_t iv_[16] = {};        // CBC chaining value, CTR next counter block
  uint8_t keystream_[16] = {};  // CTR: the current block's keystream
  unsigned ks_used_ = 16;       // CTR: keystream bytes used of keystream_
  uint64_t left_ = 0;           // CTR: bytes still allowed
};

// --- AES-CMAC ------------------------------------------------------------------------

class Cmac {
 public:
  Cmac();
  ~Cmac();
  Cmac(const Cmac &) = delete;
  Cmac &operator=(const Cmac &) = delete;

  int start(const void *key16);
  int update(const void *data, size_t len);
  int finish(void *out16);
  bool started() const { return started_; }

 private:
  mbedtls_cipher_context_t c_;
  bool started_ = false;
};

}  // namespace wycrypto
