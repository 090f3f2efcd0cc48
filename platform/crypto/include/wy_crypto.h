// libwYcrypto: the crypto provider of the TEE's servers and libraries
// (the storage server, the security manager, the secure element library).
//
// Two families of calls over one set of engines:
//   wy_pf_cp_*   a context per operation: wy_pf_cp_open names a class and an
//                algorithm, the class's calls run the operation, and
//                wy_pf_cp_close wipes and frees the context;
//   crypto_*     the calls of the storage server's RPMB code, named after the
//                GlobalPlatform internal API (signatures are ours).
// Every call returns 0 or a negative WY_CP_ERR_* code; misuse (an unknown
// class or algorithm, a key or IV of the wrong length, a partial block, a
// call out of order, a call of another class) is refused and changes
// nothing that was set up before.
//
// Stored data depends on the choices below (storage files, RPMB blocks,
// TA images and the tools that make them); they are fixed here once:
//   digests      0x1000 MD5 (16 bytes); 0x1001 SHA-1 (20); 0x1002 SHA-224
//                (28); 0x1003 SHA-256 (32); 0x1004 SHA-384 (48); 0x1005
//                SHA-512 (64)
//   AES-CTR      the whole 16-byte counter block is one 128-bit big-endian
//                number, incremented by one per block (all ones wraps to
//                zero); encryption and decryption are the same operation
//   CTR at p     wy_pf_cp_sc_start_params: the counter block given is the
//                counter of the block that holds byte p of the stream, and
//                {offset, length} = {p mod 16, the number of bytes the
//                operation will process}: the first byte processed is
//                enciphered with byte `offset` of that block's keystream,
//                and more than `length` bytes in all are refused
//   0x5001       RSA decryption with a CRT key, PKCS#1 v1.5 type 2 padding
//                (00 02, at least 8 non-zero bytes, 00, message); the key is
//                the blob wy_cp_rsa_crt_key: n 128 bytes, e 3 bytes, p, q,
//                dp, dq, qinv 64 bytes each, every field big-endian and
//                left-padded with zeros (451 bytes, RSA-1024); the
//                ciphertext is 128 bytes; a blob whose fields do not belong
//                to one key is refused
//   0x5102       ECDH on P-256: in1 the own private scalar, in2 and in3 the
//                own public X and Y (not used), in4 and in5 the peer's
//                public X and Y, all 32 bytes big-endian; the output is the
//                32-byte x-coordinate of the shared point; a peer point that
//                is not on the curve, and a scalar outside [1, n-1], are
//                refused
//   directions   wy_pf_cp_sc_start: 1 encrypt, 0 decrypt;
//                crypto_cipher_init: 0 encrypt, 1 decrypt
//   padding      none: ECB and CBC take whole blocks only (16 bytes AES, 8
//                DES and 3DES); CTR takes any length
//   random       a CTR-DRBG seeded from the host's entropy; tests replace
//                the source (wy_crypto_testing.h)
#ifndef WY_CRYPTO_H
#define WY_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// --- results ------------------------------------------------------------------

#define WY_CP_OK 0
#define WY_CP_ERR_GENERIC (-1)      // the engine failed
#define WY_CP_ERR_BAD_PARAM (-2)    // null pointer, wrong length, partial block
#define WY_CP_ERR_BAD_STATE (-3)    // call out of order, or of another class
#define WY_CP_ERR_NOT_SUPPORTED (-4)  // unknown class or algorithm
#define WY_CP_ERR_SHORT_BUFFER (-5)   // the output does not fit
#define WY_CP_ERR_NO_MEMORY (-6)
#define WY_CP_ERR_REFUSED (-7)      // bad padding, bad key, point not on the curve

// --- classes and algorithms ---------------------------------------------------

#define WY_CP_CLASS_DIGEST 1u
#define WY_CP_CLASS_CIPHER 2u
#define WY_CP_CLASS_MAC 3u
#define WY_CP_CLASS_ASYM 5u

#define WY_CP_MD_MD5 0x1000u
#define WY_CP_MD_SHA1 0x1001u
#define WY_CP_MD_SHA224 0x1002u
#define WY_CP_MD_SHA256 0x1003u
#define WY_CP_MD_SHA384 0x1004u
#define WY_CP_MD_SHA512 0x1005u

#define WY_CP_SC_AES_ECB 0x2000u   // keys of 16, 24 or 32 bytes
#define WY_CP_SC_AES_CBC 0x2001u   // IV 16 bytes
#define WY_CP_SC_AES_CTR 0x2002u   // counter block 16 bytes
#define WY_CP_SC_DES_ECB 0x2005u   // key 8 bytes
#define WY_CP_SC_DES_CBC 0x2006u   // IV 8 bytes
#define WY_CP_SC_DES3_ECB 0x2007u  // key 16 (two-key) or 24 (three-key) bytes
#define WY_CP_SC_DES3_CBC 0x2008u  // IV 8 bytes

#define WY_CP_MC_AES_CMAC 0x3007u  // key and result 16 bytes

#define WY_CP_AC_RSA_CRT 0x5001u
#define WY_CP_AC_ECDH_P256 0x5102u

#define WY_CP_ENCRYPT 1u
#define WY_CP_DECRYPT 0u

// --- context calls ----------------------------------------------------------------

typedef struct wy_cp_ctx wy_cp_ctx;

// *ctx receives a new context for (cls, alg), or null on failure.
int wy_pf_cp_open(wy_cp_ctx **ctx, uint32_t cls, uint32_t alg);
// Wipes every key, state and intermediate value of the context and frees
// it. Null is accepted.
int wy_pf_cp_close(wy_cp_ctx *ctx);

// Digest (class 1): start, any number of updates in input order, finish.
// *len is the room at out on entry and the digest's length on return.
// start may be called again at any time to begin a new digest.
int wy_pf_cp_md_start(wy_cp_ctx *ctx);
int wy_pf_cp_md_update(wy_cp_ctx *ctx, const void *data, uint32_t len);
int wy_pf_cp_md_finish(wy_cp_ctx *ctx, void *out, uint32_t *len);

// Symmetric cipher (class 2). dir WY_CP_ENCRYPT or WY_CP_DECRYPT. ECB takes
// no IV (iv may be null; a given one is not used). Input and output may be
// the same buffer. update writes len bytes to out; finish processes its
// input too (len may be 0), writes *out_len bytes (room on entry) and ends
// the operation.
int wy_pf_cp_sc_start(wy_cp_ctx *ctx, const void *key, uint32_t key_len, const void *iv,
                      uint32_t iv_len, uint32_t dir);

// AES-CTR from a byte position: see "CTR at p" above.
typedef struct wy_cp_sc_params {
  uint32_t offset;  // byte of the first block's keystream used first, 0..15
  uint32_t length;  // bytes the operation may process in all
} wy_cp_sc_params;
int wy_pf_cp_sc_start_params(wy_cp_ctx *ctx, const void *key, uint32_t key_len,
                             const void *ctr_block, uint32_t ctr_len, uint32_t dir,
                             const wy_cp_sc_params *params);
int wy_pf_cp_sc_update(wy_cp_ctx *ctx, const void *in, uint32_t len, void *out);
int wy_pf_cp_sc_finish(wy_cp_ctx *ctx, const void *in, uint32_t len, void *out,
                       uint32_t *out_len);

// MAC (class 3): AES-CMAC with a 16-byte key, a 16-byte result.
int wy_pf_cp_mc_start(wy_cp_ctx *ctx, const void *key16);
int wy_pf_cp_mc_update(wy_cp_ctx *ctx, const void *data, uint32_t len);
int wy_pf_cp_mc_finish(wy_cp_ctx *ctx, void *out16);

// Asymmetric (class 5).
#define WY_CP_RSA_CRT_KEY_LEN 451u
#define WY_CP_RSA_LEN 128u
typedef struct wy_cp_rsa_crt_key {
  uint8_t n[128];
  uint8_t e[3];
  uint8_t p[64];
  uint8_t q[64];
  uint8_t dp[64];
  uint8_t dq[64];
  uint8_t qinv[64];
} wy_cp_rsa_crt_key;
// key: a wy_cp_rsa_crt_key of key_len (451) bytes; in: in_len (128) bytes.
// *out_len is the room at out on entry and the message's length on return.
int wy_pf_cp_ac_rsadec_crt(wy_cp_ctx *ctx, const void *key, uint32_t key_len, const void *in,
                           uint32_t in_len, void *out, uint32_t *out_len);
// Five 32-byte inputs (see 0x5102 above); *out_len room on entry, 32 on
// return.
int wy_pf_cp_ac_ecdh(wy_cp_ctx *ctx, const void *in1, const void *in2, const void *in3,
                     const void *in4, const void *in5, void *out, uint32_t *out_len);

// Random bytes; source must be 0 (the provider's generator).
int wy_pf_cp_rd_random(uint32_t source, void *buf, uint32_t len);

// --- the GlobalPlatform-style calls -------------------------------------------------

#define WY_CRYPTO_ALG_SHA256 0x50000004u
#define WY_CRYPTO_ALG_HMAC_SHA256 0x30000004u
#define WY_CRYPTO_ALG_AES_ECB_NOPAD 0x10000010u
#define WY_CRYPTO_ALG_AES_CBC_NOPAD 0x10000110u

#define WY_CRYPTO_MODE_ENCRYPT 0u
#define WY_CRYPTO_MODE_DECRYPT 1u

// A context of one of the calls below, made by its alloc call and freed
// (wiped) by its free call; free accepts null.
int crypto_hash_alloc_ctx(void **ctx, uint32_t algo);
int crypto_hash_init(void *ctx);
int crypto_hash_update(void *ctx, const void *data, size_t len);
// len: the room at digest, at least 32.
int crypto_hash_final(void *ctx, void *digest, size_t len);
void crypto_hash_free_ctx(void *ctx);

int crypto_mac_alloc_ctx(void **ctx, uint32_t algo);
// HMAC-SHA256 under a key of at least one byte.
int crypto_mac_init(void *ctx, const void *key, size_t key_len);
int crypto_mac_update(void *ctx, const void *data, size_t len);
// len: the room at mac, at least 32.
int crypto_mac_final(void *ctx, void *mac, size_t len);
void crypto_mac_free_ctx(void *ctx);

int crypto_cipher_alloc_ctx(void **ctx, uint32_t algo);
// mode WY_CRYPTO_MODE_ENCRYPT (0) or WY_CRYPTO_MODE_DECRYPT (1); AES keys
// of 16, 24 or 32 bytes; CBC a 16-byte IV, ECB none.
int crypto_cipher_init(void *ctx, uint32_t mode, const void *key, size_t key_len, const void *iv,
                       size_t iv_len);
// Whole blocks; in and out may be the same buffer.
int crypto_cipher_update(void *ctx, const void *in, size_t len, void *out);
// The last whole blocks (len may be 0); ends the operation.
int crypto_cipher_final(void *ctx, const void *in, size_t len, void *out);
void crypto_cipher_free_ctx(void *ctx);

int crypto_rng_read(void *buf, size_t len);

#ifdef __cplusplus
}  // extern "C"
static_assert(sizeof(wy_cp_rsa_crt_key) == WY_CP_RSA_CRT_KEY_LEN, "the CRT key blob");
static_assert(offsetof(wy_cp_rsa_crt_key, e) == 128 && offsetof(wy_cp_rsa_crt_key, p) == 131 &&
                  offsetof(wy_cp_rsa_crt_key, qinv) == 387,
              "CRT key fields");
static_assert(sizeof(wy_cp_sc_params) == 8, "two u32");
#endif

#endif
