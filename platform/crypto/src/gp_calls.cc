// The GlobalPlatform-style calls crypto_hash_*, crypto_mac_* and
// crypto_cipher_* over the same engines. Each kind of context carries a
// mark of its own, so that a context of one kind is refused by the calls of
// another.
#include <new>

#include "cp_engine.h"

using namespace wycrypto;

namespace {

// Wraps a Digest or a Block_cipher in an opaque context and passes the calls made on it through.
// An alloc call picks the engine and stamps the context with its mark. Later calls get the typed
// pointer back through digest_of or cipher_of, and a mismatch becomes WY_CP_ERR_BAD_PARAM, or no
// action in the free calls. The order is alloc, init, update as often as needed, final, free; a
// context can be started again by another init.
enum Mark : uint32_t { Hash = 0x67706868, Mac = 0x6770686d, Cipher = 0x67706863, Dead = 0 };

struct Digest_ctx {
  // First field here and in Cipher_ctx, so the check reads the same place before the kind behind
  // the void pointer is known.
  uint32_t mark;
  Digest d;
};

struct Cipher_ctx {
  uint32_t mark;
  Block_cipher c;
  Cipher_ctx(Block_cipher::Mode m) : mark(Cipher), c(Block_cipher::Kind::Aes, m) {}
};

Digest_ctx *digest_of(void *ctx, Mark m) {
  auto *c = static_cast<Digest_ctx *>(ctx);
  return c && c->mark == m ? c : nullptr;
}

Cipher_ctx *cipher_of(void *ctx) {
  auto *c = static_cast<Cipher_ctx *>(ctx);
  return c && c->mark == Cipher ? c : nullptr;
}

// Writes the caller's pointer after setup has succeeded; on failure the null stored by the alloc
// call stays there.
int alloc_digest(void **ctx, Mark m) {
  auto *c = new (std::nothrow) Digest_ctx{m, {}};
  if (!c) return WY_CP_ERR_NO_MEMORY;
  // The flag is true for a Mac context, which crypto_mac_init later keys through start_hmac.
  if (int r = c->d.setup(MBEDTLS_MD_SHA256, m == Mac); r != WY_CP_OK) {
    delete c;
    return r;
  }
  *ctx = c;
  return WY_CP_OK;
}

void free_digest(void *ctx, Mark m) {
  if (Digest_ctx *c = digest_of(ctx, m)) {
    c->mark = Dead;
    delete c;  // the digest wipes its state
  }
}

}  // namespace

extern "C" {

// --- SHA-256 ------------------------------------------------------------------------

int crypto_hash_alloc_ctx(void **ctx, uint32_t algo) {
  // The order matters: ctx is checked before it is written, and it is cleared before the algorithm
  // is judged, so a refused algorithm leaves the caller with null.
  if (!ctx) return WY_CP_ERR_BAD_PARAM;
  *ctx = nullptr;
  if (algo != WY_CRYPTO_ALG_SHA256) return WY_CP_ERR_NOT_SUPPORTED;
  return alloc_digest(ctx, Hash);
}

int crypto_hash_init(void *ctx) {
  Digest_ctx *c = digest_of(ctx, Hash);
  return c ? c->d.start() : WY_CP_ERR_BAD_PARAM;
}

int crypto_hash_update(void *ctx, const void *data, size_t len) {
  Digest_ctx *c = digest_of(ctx, Hash);
  return c ? c->d.update(data, len) : WY_CP_ERR_BAD_PARAM;
}

int crypto_hash_final(void *ctx, void *digest, size_t len) {
  Digest_ctx *c = digest_of(ctx, Hash);
  return c ? c->d.finish(digest, len) : WY_CP_ERR_BAD_PARAM;
}

void crypto_hash_free_ctx(void *ctx) { free_digest(ctx, Hash); }

// --- HMAC-SHA256 ----------------------------------------------------------------------

int crypto_mac_alloc_ctx(void **ctx, uint32_t algo) {
  if (!ctx) return WY_CP_ERR_BAD_PARAM;
  *ctx = nullptr;
  if (algo != WY_CRYPTO_ALG_HMAC_SHA256) return WY_CP_ERR_NOT_SUPPORTED;
  return alloc_digest(ctx, Mac);
}

int crypto_mac_init(void *ctx, const void *key, size_t key_len) {
  Digest_ctx *c = digest_of(ctx, Mac);
  return c ? c->d.start_hmac(key, key_len) : WY_CP_ERR_BAD_PARAM;
}

int crypto_mac_update(void *ctx, const void *data, size_t len) {
  Digest_ctx *c = digest_of(ctx, Mac);
  return c ? c->d.update(data, len) : WY_CP_ERR_BAD_PARAM;
}

int crypto_mac_final(void *ctx, void *mac, size_t len) {
  Digest_ctx *c = digest_of(ctx, Mac);
  return c ? c->d.finish(mac, len) : WY_CP_ERR_BAD_PARAM;
}

void crypto_mac_free_ctx(void *ctx) { free_digest(ctx, Mac); }

// --- AES-ECB and AES-CBC without padding -------------------------------------------------

int crypto_cipher_alloc_ctx(void **ctx, uint32_t algo) {
  if (!ctx) return WY_CP_ERR_BAD_PARAM;
  *ctx = nullptr;
  Block_cipher::Mode m;
  if (algo == WY_CRYPTO_ALG_AES_ECB_NOPAD)
    m = Block_cipher::Mode::Ecb;
  else if (algo == WY_CRYPTO_ALG_AES_CBC_NOPAD)
    m = Block_cipher::Mode::Cbc;
  else
    return WY_CP_ERR_NOT_SUPPORTED;
  auto *c = new (std::nothrow) Cipher_ctx(m);
  if (!c) return WY_CP_ERR_NO_MEMORY;
  *ctx = c;
  return WY_CP_OK;
}

int crypto_cipher_init(void *ctx, uint32_t mode, const void *key, size_t key_len, const void *iv,
                       size_t iv_len) {
  Cipher_ctx *c = cipher_of(ctx);
  if (!c) return WY_CP_ERR_BAD_PARAM;
  // Checked before start, because the comparison passed there yields a bool: without this line an
  // unknown mode such as 7 would decipher.
  if (mode != WY_CRYPTO_MODE_ENCRYPT && mode != WY_CRYPTO_MODE_DECRYPT) return WY_CP_ERR_BAD_PARAM;
  return c->c.start(key, key_len, iv, iv_len, mode == WY_CRYPTO_MODE_ENCRYPT);
}

int crypto_cipher_update(void *ctx, const void *in, size_t len, void *out) {
  Cipher_ctx *c = cipher_of(ctx);
  return c ? c->c.update(in, len, out) : WY_CP_ERR_BAD_PARAM;
}

int crypto_cipher_final(void *ctx, const void *in, size_t len, void *out) {
  Cipher_ctx *c = cipher_of(ctx);
  if (!c) return WY_CP_ERR_BAD_PARAM;
  // The last piece goes through the same update as the others, and the operation ends if that
  // succeeds. After an error end() is not called and the code of update is returned.
  int r = c->c.update(in, len, out);
  if (r == WY_CP_OK) c->c.end();
  return r;
}

void crypto_cipher_free_ctx(void *ctx) {
  if (Cipher_ctx *c = cipher_of(ctx)) {
    c->mark = Dead;
    delete c;
  }
}

}  // extern "C"
