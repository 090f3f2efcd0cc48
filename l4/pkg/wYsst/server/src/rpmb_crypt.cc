/*
 * Derives the keys for a client's RPMB block and runs the block through AES. rpmb_crypt_block
 * chains the three derivations, each fed by the one before, and ends with a single CBC pass; only
 * the root key is kept between calls, so the chain is computed anew for every block. The virtual
 * variant skips the chain. Each step uses a provider context of its own and reports a failure as
 * TEE_ERROR_GENERIC. The boot parameters must be filled before the first derivation, which copies
 * the root key.
 */
#include "rpmb_crypt.h"

#include <mbedtls/platform_util.h>

#include <cstring>

#include "sst_boot_params.h"
#include "wy_crypto.h"
#include "wy_log.h"

namespace {

constexpr size_t Block = Rpmb_block_size;

// sst_root_key, copied from the boot parameters at first use.
struct Root_key {
  // Once set, later changes to the boot parameters go unnoticed until rpmb_crypt_reset_for_tests
  // clears it.
  bool taken = false;
  uint8_t key[32] = {};
};
Root_key root;

const uint8_t *root_key() {
  if (!root.taken) {
    sst_boot_params().copy_root_key(root.key, sizeof(root.key));
    root.taken = true;
  }
  return root.key;
}

// Wipes a key or intermediate block when it goes out of scope.
template <size_t N>
struct Secret {
  uint8_t b[N] = {};
  // A plain memset just before the end of an object's life may be optimised away; this call is
  // not.
  ~Secret() { mbedtls_platform_zeroize(b, N); }
};

// One cipher operation through the provider's GP-style calls.
TEE_Result cipher(uint32_t algo, uint32_t mode, const uint8_t *key, size_t key_len,
                  const uint8_t *iv, const uint8_t *in, size_t len, uint8_t *out) {
  void *ctx = nullptr;
  int r = crypto_cipher_alloc_ctx(&ctx, algo);
  // ECB callers pass a null iv, which gives length 0.
  if (r == 0) r = crypto_cipher_init(ctx, mode, key, key_len, iv, iv ? 16 : 0);
  if (r == 0) r = crypto_cipher_final(ctx, in, len, out);
  crypto_cipher_free_ctx(ctx);
  return r == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

}  // namespace

TEE_Result rpmb_client_storage_key(const TEE_UUID &uuid, uint8_t (&out)[32]) {
  void *ctx = nullptr;
  int r = crypto_mac_alloc_ctx(&ctx, WY_CRYPTO_ALG_HMAC_SHA256);
  if (r == 0) r = crypto_mac_init(ctx, root_key(), 32);
  // The struct goes in as it lies in memory, so on a little-endian machine a first field of
  // 0x11223344 enters as 44 33 22 11. Another order would change every client's key.
  if (r == 0) r = crypto_mac_update(ctx, &uuid, sizeof(uuid));
  if (r == 0) r = crypto_mac_final(ctx, out, sizeof(out));
  crypto_mac_free_ctx(ctx);
  return r == 0 ? TEE_SUCCESS : TEE_ERROR_GENERIC;
}

TEE_Result rpmb_file_key(const uint8_t (&storage_key)[32], const uint8_t (&block_key)[16],
                         uint8_t (&out)[16]) {
  return cipher(WY_CRYPTO_ALG_AES_ECB_NOPAD, WY_CRYPTO_MODE_DECRYPT, storage_key, 32, nullptr,
                block_key, 16, out);
}

TEE_Result rpmb_essiv(const uint8_t (&file_key)[16], uint32_t block_index, uint8_t (&iv)[16]) {
  Secret<32> digest;
  void *ctx = nullptr;
  int r = crypto_hash_alloc_ctx(&ctx, WY_CRYPTO_ALG_SHA256);
  if (r == 0) r = crypto_hash_init(ctx);
  if (r == 0) r = crypto_hash_update(ctx, file_key, 16);
  if (r == 0) r = crypto_hash_final(ctx, digest.b, sizeof(digest.b));
  crypto_hash_free_ctx(ctx);
  if (r != 0) return TEE_ERROR_GENERIC;
  // Index 0x1234 gives 34 12 and fourteen zeros. Only the low 16 bits count, which covers the
  // 16-bit block addresses of the frames.
  uint8_t sector[16] = {uint8_t(block_index & 0xFF), uint8_t((block_index >> 8) & 0xFF)};
  return cipher(WY_CRYPTO_ALG_AES_ECB_NOPAD, WY_CRYPTO_MODE_ENCRYPT, digest.b, 16, nullptr, sector,
                16, iv);
}

TEE_Result rpmb_crypt_block(uint32_t dir, uint32_t block_index, const rpmb_info &client,
                            const uint8_t *in, uint8_t *out) {
  wy_pf_log_msg(WY_LOG_DEBUG, "%scrypt block #%u\n", dir == Rpmb_crypt_encrypt ? "En" : "De",
                block_index);
  Secret<32> storage_key;
  Secret<16> file_key;
  uint8_t iv[16];
  TEE_Result r = rpmb_client_storage_key(client.uuid, storage_key.b);
  if (r == TEE_SUCCESS) r = rpmb_file_key(storage_key.b, client.block_key, file_key.b);
  if (r == TEE_SUCCESS) r = rpmb_essiv(file_key.b, block_index, iv);
  if (r != TEE_SUCCESS) return r;
  // Any dir other than Rpmb_crypt_encrypt decrypts.
  uint32_t mode = dir == Rpmb_crypt_encrypt ? WY_CRYPTO_MODE_ENCRYPT : WY_CRYPTO_MODE_DECRYPT;
  return cipher(WY_CRYPTO_ALG_AES_CBC_NOPAD, mode, file_key.b, 16, iv, in, Block, out);
}

TEE_Result rpmb_virt_crypt_block(uint32_t dir, const rpmb_info &client, const uint8_t *in,
                                 uint8_t *out) {
  uint32_t mode = dir == Rpmb_crypt_encrypt ? WY_CRYPTO_MODE_ENCRYPT : WY_CRYPTO_MODE_DECRYPT;
  return cipher(WY_CRYPTO_ALG_AES_ECB_NOPAD, mode, client.block_key, 16, nullptr, in, Block, out);
}

void rpmb_crypt_reset_for_tests() {
  mbedtls_platform_zeroize(root.key, sizeof(root.key));
  root.taken = false;
}
