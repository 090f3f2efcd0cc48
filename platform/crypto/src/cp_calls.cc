// The context calls wy_pf_cp_*: a context per operation over the engines.
#include <memory>
#include <new>

#include "cp_asym.h"
#include "cp_engine.h"

using namespace wycrypto;

// Each context holds at most one engine, the one that matches cls. A context of class
// WY_CP_CLASS_ASYM holds none, as its key arrives with every call. The calls below dereference md,
// sc or mc without a null check, relying on wy_pf_cp_open having made the engine of that class.
struct wy_cp_ctx {
  static constexpr uint32_t Live = 0x77796370;  // "wycp"
  uint32_t magic = Live;
  uint32_t cls = 0;
  uint32_t alg = 0;
  std::unique_ptr<Digest> md;
  std::unique_ptr<Block_cipher> sc;
  std::unique_ptr<Cmac> mc;
};

namespace {

// *t is written only when true is returned, so the caller may read it only then.
bool digest_type(uint32_t alg, mbedtls_md_type_t *t) {
  switch (alg) {
    case WY_CP_MD_MD5: *t = MBEDTLS_MD_MD5; return true;
    case WY_CP_MD_SHA1: *t = MBEDTLS_MD_SHA1; return true;
    case WY_CP_MD_SHA224: *t = MBEDTLS_MD_SHA224; return true;
    case WY_CP_MD_SHA256: *t = MBEDTLS_MD_SHA256; return true;
    case WY_CP_MD_SHA384: *t = MBEDTLS_MD_SHA384; return true;
    case WY_CP_MD_SHA512: *t = MBEDTLS_MD_SHA512; return true;
    default: return false;
  }
}

// Splits one algorithm number into the two settings Block_cipher takes: WY_CP_SC_DES3_CBC gives
// Des3 and Cbc. CTR is offered for AES alone. As above, the outputs are set only on true.
bool cipher_kind(uint32_t alg, Block_cipher::Kind *k, Block_cipher::Mode *m) {
  using K = Block_cipher::Kind;
  using M = Block_cipher::Mode;
  switch (alg) {
    case WY_CP_SC_AES_ECB: *k = K::Aes; *m = M::Ecb; return true;
    case WY_CP_SC_AES_CBC: *k = K::Aes; *m = M::Cbc; return true;
    case WY_CP_SC_AES_CTR: *k = K::Aes; *m = M::Ctr; return true;
    case WY_CP_SC_DES_ECB: *k = K::Des; *m = M::Ecb; return true;
    case WY_CP_SC_DES_CBC: *k = K::Des; *m = M::Cbc; return true;
    case WY_CP_SC_DES3_ECB: *k = K::Des3; *m = M::Ecb; return true;
    case WY_CP_SC_DES3_CBC: *k = K::Des3; *m = M::Cbc; return true;
    default: return false;
  }
}

// The context if it is a live one of class `cls`, else null with *err set.
wy_cp_ctx *of_class(wy_cp_ctx *ctx, uint32_t cls, int *err) {
  if (!ctx || ctx->magic != wy_cp_ctx::Live) {
    *err = WY_CP_ERR_BAD_PARAM;
    return nullptr;
  }
  // A live context used with another family's call is a state error, not a bad parameter. This
  // check keeps the callers from reaching an engine pointer that is null.
  if (ctx->cls != cls) {
    *err = WY_CP_ERR_BAD_STATE;
    return nullptr;
  }
  return ctx;
}

// Declares err_ and c in the calling function and returns from it on failure, so it can stand only
// once per function, before any use of c, and only where the return type is int.
#define WY_CP_CTX(ctx, cls)                 \
  int err_ = 0;                             \
  wy_cp_ctx *c = of_class(ctx, cls, &err_); \
  if (!c) return err_

bool valid_dir(uint32_t dir) { return dir == WY_CP_ENCRYPT || dir == WY_CP_DECRYPT; }

}  // namespace

extern "C" {

// On every failure *ctx stays null and the unique_ptr frees the half-built context. An opened
// digest, cipher or MAC still has to be started before it accepts data.
int wy_pf_cp_open(wy_cp_ctx **ctx, uint32_t cls, uint32_t alg) {
  if (!ctx) return WY_CP_ERR_BAD_PARAM;
  *ctx = nullptr;
  std::unique_ptr<wy_cp_ctx> c(new (std::nothrow) wy_cp_ctx);
  if (!c) return WY_CP_ERR_NO_MEMORY;
  c->cls = cls;
  c->alg = alg;
  mbedtls_md_type_t md;
  Block_cipher::Kind kind;
  Block_cipher::Mode mode;
  if (cls == WY_CP_CLASS_DIGEST && digest_type(alg, &md)) {
    c->md.reset(new (std::nothrow) Digest);
    if (!c->md) return WY_CP_ERR_NO_MEMORY;
    // false selects a plain digest, the kind that Digest::start accepts.
    if (int r = c->md->setup(md, false); r != WY_CP_OK) return r;
  } else if (cls == WY_CP_CLASS_CIPHER && cipher_kind(alg, &kind, &mode)) {
    c->sc.reset(new (std::nothrow) Block_cipher(kind, mode));
    if (!c->sc) return WY_CP_ERR_NO_MEMORY;
  } else if (cls == WY_CP_CLASS_MAC && alg == WY_CP_MC_AES_CMAC) {
    c->mc.reset(new (std::nothrow) Cmac);
    // The last branch tests for what is left over: an asymmetric algorithm passes without an
    // engine, while an unknown class, or an algorithm of another class, ends here as unsupported.
    if (!c->mc) return WY_CP_ERR_NO_MEMORY;
  } else if (!(cls == WY_CP_CLASS_ASYM &&
               (alg == WY_CP_AC_RSA_CRT || alg == WY_CP_AC_ECDH_P256))) {
    return WY_CP_ERR_NOT_SUPPORTED;
  }
  *ctx = c.release();
  return WY_CP_OK;
}

// Closing null succeeds. An operation still in progress is dropped without a result.
int wy_pf_cp_close(wy_cp_ctx *ctx) {
  if (!ctx) return WY_CP_OK;
  if (ctx->magic != wy_cp_ctx::Live) return WY_CP_ERR_BAD_PARAM;
  // The engines wipe their keys and state as they go.
  ctx->md.reset();
  ctx->sc.reset();
  ctx->mc.reset();
  ctx->magic = 0;
  delete ctx;
  return WY_CP_OK;
}

// --- digest ---------------------------------------------------------------------

int wy_pf_cp_md_start(wy_cp_ctx *ctx) {
  WY_CP_CTX(ctx, WY_CP_CLASS_DIGEST);
  return c->md->start();
}

int wy_pf_cp_md_update(wy_cp_ctx *ctx, const void *data, uint32_t len) {
  WY_CP_CTX(ctx, WY_CP_CLASS_DIGEST);
  return c->md->update(data, len);
}

int wy_pf_cp_md_finish(wy_cp_ctx *ctx, void *out, uint32_t *len) {
  WY_CP_CTX(ctx, WY_CP_CLASS_DIGEST);
  if (!len) return WY_CP_ERR_BAD_PARAM;
  // *len is the room at out on entry and the digest's size on success. If the call fails it keeps
  // the caller's value.
  int r = c->md->finish(out, *len);
  if (r == WY_CP_OK) *len = uint32_t(c->md->size());
  return r;
}

// --- symmetric cipher -------------------------------------------------------------

int wy_pf_cp_sc_start(wy_cp_ctx *ctx, const void *key, uint32_t key_len, const void *iv,
                      uint32_t iv_len, uint32_t dir) {
  WY_CP_CTX(ctx, WY_CP_CLASS_CIPHER);
  if (!valid_dir(dir)) return WY_CP_ERR_BAD_PARAM;
  return c->sc->start(key, key_len, iv, iv_len, dir == WY_CP_ENCRYPT);
}

// Starts CTR in the middle of a block: with params->offset 5, the first data byte is combined with
// byte 5 of the keystream made from ctr_block. params->length caps the bytes of all later updates
// together, the finishing one included. dir is checked but not passed on, since CTR does the same
// work both ways.
int wy_pf_cp_sc_start_params(wy_cp_ctx *ctx, const void *key, uint32_t key_len,
                             const void *ctr_block, uint32_t ctr_len, uint32_t dir,
                             const wy_cp_sc_params *params) {
  WY_CP_CTX(ctx, WY_CP_CLASS_CIPHER);
  if (c->alg != WY_CP_SC_AES_CTR) return WY_CP_ERR_NOT_SUPPORTED;
  if (!valid_dir(dir) || !params) return WY_CP_ERR_BAD_PARAM;
  return c->sc->start_at(key, key_len, ctr_block, ctr_len, params->offset, params->length);
}

int wy_pf_cp_sc_update(wy_cp_ctx *ctx, const void *in, uint32_t len, void *out) {
  WY_CP_CTX(ctx, WY_CP_CLASS_CIPHER);
  return c->sc->update(in, len, out);
}

int wy_pf_cp_sc_finish(wy_cp_ctx *ctx, const void *in, uint32_t len, void *out,
                       uint32_t *out_len) {
  WY_CP_CTX(ctx, WY_CP_CLASS_CIPHER);
  // Tested ahead of the lengths, so an unstarted cipher reports its state even when the other
  // arguments are wrong too.
  if (!c->sc->started()) return WY_CP_ERR_BAD_STATE;
  if (!out_len) return WY_CP_ERR_BAD_PARAM;
  // Output is as long as input, because no padding is added or removed. A final AES-CBC piece of
  // 20 bytes is therefore refused by update, and the operation stays started. With len 0 the call
  // just ends the operation.
  if (*out_len < len) return WY_CP_ERR_SHORT_BUFFER;
  int r = c->sc->update(in, len, out);
  if (r != WY_CP_OK) return r;
  c->sc->end();
  *out_len = len;
  return WY_CP_OK;
}

// --- MAC ----------------------------------------------------------------------------

int wy_pf_cp_mc_start(wy_cp_ctx *ctx, const void *key16) {
  WY_CP_CTX(ctx, WY_CP_CLASS_MAC);
  return c->mc->start(key16);
}

int wy_pf_cp_mc_update(wy_cp_ctx *ctx, const void *data, uint32_t len) {
  WY_CP_CTX(ctx, WY_CP_CLASS_MAC);
  return c->mc->update(data, len);
}

int wy_pf_cp_mc_finish(wy_cp_ctx *ctx, void *out16) {
  WY_CP_CTX(ctx, WY_CP_CLASS_MAC);
  return c->mc->finish(out16);
}

// --- asymmetric ----------------------------------------------------------------------

int wy_pf_cp_ac_rsadec_crt(wy_cp_ctx *ctx, const void *key, uint32_t key_len, const void *in,
                           uint32_t in_len, void *out, uint32_t *out_len) {
  WY_CP_CTX(ctx, WY_CP_CLASS_ASYM);
  // Both asymmetric algorithms share one class, so the class check alone would let an ECDH context
  // through.
  if (c->alg != WY_CP_AC_RSA_CRT) return WY_CP_ERR_BAD_STATE;
  return rsa_crt_decrypt(key, key_len, in, in_len, out, out_len);
}

// in1 is the own private scalar, in4 and in5 are the peer's x and y coordinates. *out_len must be
// at least 32 on entry.
int wy_pf_cp_ac_ecdh(wy_cp_ctx *ctx, const void *in1, const void *in2, const void *in3,
                     const void *in4, const void *in5, void *out, uint32_t *out_len) {
  WY_CP_CTX(ctx, WY_CP_CLASS_ASYM);
  if (c->alg != WY_CP_AC_ECDH_P256) return WY_CP_ERR_BAD_STATE;
  (void)in2;  // the own public point is not needed for the shared secret
  (void)in3;
  return ecdh_p256(in1, in4, in5, out, out_len);
}

}  // extern "C"
