// RSA-CRT decryption and ECDH on P-256 over mbedtls.
#include "cp_asym.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <mutex>

#include "cp_engine.h"

namespace wycrypto {

namespace {

// mbedtls objects freed (and so wiped) at the end of a scope.
struct Mpis {
  mbedtls_mpi v[4];
  Mpis() {
    for (auto &m : v) mbedtls_mpi_init(&m);
  }
  ~Mpis() {
    for (auto &m : v) mbedtls_mpi_free(&m);
  }
};

struct Rsa {
  mbedtls_rsa_context ctx;
  Rsa() { mbedtls_rsa_init(&ctx, MBEDTLS_RSA_PKCS_V15, 0); }
  ~Rsa() { mbedtls_rsa_free(&ctx); }
};

// True when the big-endian field holds the value v.
bool field_is(const uint8_t *field, size_t len, const mbedtls_mpi &v) {
  Mpis m;
  return mbedtls_mpi_read_binary(&m.v[0], field, len) == 0 && mbedtls_mpi_cmp_mpi(&m.v[0], &v) == 0;
}

}  // namespace

namespace {

// (1) The key from n, e, p and q; the blob's CRT values must be the ones
// they give, so that a mixed-up blob is refused rather than used.
bool prepare_key(mbedtls_rsa_context &ctx, const wy_cp_rsa_crt_key &k) {
  Mpis crt;
  return mbedtls_rsa_import_raw(&ctx, k.n, sizeof(k.n), k.p, sizeof(k.p), k.q, sizeof(k.q), nullptr, 0,
                                k.e, sizeof(k.e)) == 0 &&
         mbedtls_rsa_complete(&ctx) == 0 && mbedtls_rsa_get_len(&ctx) == WY_CP_RSA_LEN &&
         mbedtls_rsa_check_privkey(&ctx) == 0 &&
         mbedtls_rsa_export_crt(&ctx, &crt.v[0], &crt.v[1], &crt.v[2]) == 0 &&
         field_is(k.dp, sizeof(k.dp), crt.v[0]) && field_is(k.dq, sizeof(k.dq), crt.v[1]) &&
         field_is(k.qinv, sizeof(k.qinv), crt.v[2]);
}

// Equal bytes, in a time that does not depend on where they differ.
bool same_bytes(const void *a, const void *b, size_t n) {
  const auto *x = static_cast<const uint8_t *>(a), *y = static_cast<const uint8_t *>(b);
  uint8_t d = 0;
  for (size_t i = 0; i < n; ++i) d |= uint8_t(x[i] ^ y[i]);
  return d == 0;
}

// The last key that passed (1), kept prepared. A process decrypts with one
// key again and again (the security manager unwraps every encrypted TA
// with its unwrap key), and completing and checking a key takes several
// modular inversions, far more than the decryption itself; the blinding
// values it keeps are renewed by every decryption. Another key is checked
// and takes its place; the one it replaces is wiped (mbedtls_rsa_free).
// Never destroyed: threads may still decrypt while the process ends.
struct Prepared_key {
  std::mutex lock;
  bool valid = false;
  wy_cp_rsa_crt_key key{};  // the blob it was made from
  Rsa rsa;
};

Prepared_key &prepared_key() {
  static Prepared_key *p = new Prepared_key;
  return *p;
}

}  // namespace

int rsa_crt_decrypt(const void *key, uint32_t key_len, const void *in, uint32_t in_len, void *out,
                    uint32_t *out_len) {
  if (!key || !in || !out || !out_len) return WY_CP_ERR_BAD_PARAM;
  if (key_len != WY_CP_RSA_CRT_KEY_LEN || in_len != WY_CP_RSA_LEN) return WY_CP_ERR_BAD_PARAM;
  Prepared_key &pk = prepared_key();
  std::lock_guard l(pk.lock);
  if (!pk.valid || !same_bytes(&pk.key, key, sizeof(pk.key))) {
    // (1)
    pk.valid = false;
    wipe(&pk.key, sizeof(pk.key));
    mbedtls_rsa_free(&pk.rsa.ctx);
    mbedtls_rsa_init(&pk.rsa.ctx, MBEDTLS_RSA_PKCS_V15, 0);
    wy_cp_rsa_crt_key k;
    memcpy(&k, key, sizeof(k));
    pk.valid = prepare_key(pk.rsa.ctx, k);
    if (pk.valid) memcpy(&pk.key, &k, sizeof(k));
    wipe(&k, sizeof(k));
    if (!pk.valid) {
      mbedtls_rsa_free(&pk.rsa.ctx);
      mbedtls_rsa_init(&pk.rsa.ctx, MBEDTLS_RSA_PKCS_V15, 0);
      return WY_CP_ERR_REFUSED;
    }
  }
  // (2) Decryption with blinding, and the padding removed.
  int result = WY_CP_ERR_REFUSED;
  uint8_t msg[WY_CP_RSA_LEN];
  size_t n = 0;
  if (mbedtls_rsa_pkcs1_decrypt(&pk.rsa.ctx, mbedtls_random, nullptr, MBEDTLS_RSA_PRIVATE, &n,
                                static_cast<const unsigned char *>(in), msg, sizeof(msg)) == 0) {
    if (n > *out_len) {
      result = WY_CP_ERR_SHORT_BUFFER;
    } else {
      memcpy(out, msg, n);
      *out_len = uint32_t(n);
      result = WY_CP_OK;
    }
  }
  wipe(msg, sizeof(msg));
  return result;
}

int ecdh_p256(const void *priv, const void *peer_x, const void *peer_y, void *out,
              uint32_t *out_len) {
  if (!priv || !peer_x || !peer_y || !out || !out_len) return WY_CP_ERR_BAD_PARAM;
  if (*out_len < 32) return WY_CP_ERR_SHORT_BUFFER;
  mbedtls_ecp_group grp;
  mbedtls_ecp_point peer;
  mbedtls_ecp_group_init(&grp);
  mbedtls_ecp_point_init(&peer);
  Mpis m;  // v[0] the scalar, v[1] the shared x-coordinate
  int result = WY_CP_ERR_REFUSED;
  if (mbedtls_ecp_group_load(&grp, MBEDTLS_ECP_DP_SECP256R1) != 0) {
    result = WY_CP_ERR_GENERIC;
  } else if (mbedtls_mpi_read_binary(&m.v[0], static_cast<const unsigned char *>(priv), 32) == 0 &&
             mbedtls_ecp_check_privkey(&grp, &m.v[0]) == 0 &&
             mbedtls_mpi_read_binary(&peer.X, static_cast<const unsigned char *>(peer_x), 32) == 0 &&
             mbedtls_mpi_read_binary(&peer.Y, static_cast<const unsigned char *>(peer_y), 32) == 0 &&
             mbedtls_mpi_lset(&peer.Z, 1) == 0 && mbedtls_ecp_check_pubkey(&grp, &peer) == 0) {
    if (mbedtls_ecdh_compute_shared(&grp, &m.v[1], &peer, &m.v[0], mbedtls_random, nullptr) == 0 &&
        mbedtls_mpi_write_binary(&m.v[1], static_cast<unsigned char *>(out), 32) == 0) {
      *out_len = 32;
      result = WY_CP_OK;
    } else {
      result = WY_CP_ERR_GENERIC;
    }
  }
  mbedtls_ecp_point_free(&peer);
  mbedtls_ecp_group_free(&grp);
  return result;
}

}  // namespace wycrypto
