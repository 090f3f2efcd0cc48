// The block ciphers of RPMB client regions. Every block a client stores is
// enciphered under a key of that client alone before it leaves the server.
//
// Real RPMB (rpmb_crypt_block), per 256-byte block with its absolute device
// block index b:
//   storage key = HMAC-SHA256(sst_root_key, the client's 16 UUID bytes)
//   file key    = AES-256-ECB decryption of the block key under the storage key
//   IV          = AES-128-ECB encryption of {b mod 256, b / 256 mod 256, 0 x 14}
//                 under the first 16 bytes of SHA-256(file key)     (ESSIV)
//   block       = AES-128-CBC under the file key and that IV, no padding
// Virtual RPMB (rpmb_virt_crypt_block): AES-128-ECB under the block key.
#pragma once

#include <cstdint>

#include "rpmb_info.h"
#include "tee_result.h"

constexpr uint32_t Rpmb_crypt_encrypt = 1;
constexpr uint32_t Rpmb_crypt_decrypt = 0;

// in and out may be the same 256 bytes.
TEE_Result rpmb_crypt_block(uint32_t dir, uint32_t block_index, const rpmb_info &client,
                            const uint8_t *in, uint8_t *out);
TEE_Result rpmb_virt_crypt_block(uint32_t dir, const rpmb_info &client, const uint8_t *in,
                                 uint8_t *out);

// The steps of rpmb_crypt_block, for its tests.
TEE_Result rpmb_client_storage_key(const TEE_UUID &uuid, uint8_t (&out)[32]);
TEE_Result rpmb_file_key(const uint8_t (&storage_key)[32], const uint8_t (&block_key)[16],
                         uint8_t (&out)[16]);
TEE_Result rpmb_essiv(const uint8_t (&file_key)[16], uint32_t block_index, uint8_t (&iv)[16]);

// Tests: forget the copy of sst_root_key taken at first use.
void rpmb_crypt_reset_for_tests();
