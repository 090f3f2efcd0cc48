// The storage server's boot parameters and device keys.
//
// `initialize` gathers what the secure monitor and the boot stages hand
// over (the TEE parameter page with the RPMB key, the boot argument block
// and the key block, the root-of-trust information), derives the storage
// root key and the log key from the device secret, hands the log key to
// the kernel and enciphers it with the public key of "rom/log.crt". It
// fills one block, written only there, before any other thread of the
// program exists; everything else reads it.
//
// Key derivations, SHA-256 through the crypto provider:
//   sst_derive_key(secret, context) = SHA-256(secret || u32 0 || "qivarn" || context)
//   sst_root_key = sst_derive_key(device secret, "kestron")
//   sst_log_key  = sst_derive_key(device secret, "kestron.log")
//   sst_client_key of a client = sst_derive_key(sst_root_key, its 16 UUID bytes)
#pragma once

#include <cstddef>
#include <cstdint>

#include "sst_inf_protocol.h"

// Sst_boot_params: all zero until `initialize` fills it.
struct Sst_boot_params {
  uint8_t rpmb_key[32];
  uint8_t sst_root_key[32];
  uint8_t unique_id[56];  // hardware id followed by the PSN
  uint32_t valid;         // 1 once `initialize` has completed, written last
  uint8_t dev_params[Sst_inf_teedev_records][Sst_inf_teedev_record_len];
  uint32_t chip_id;
  uint8_t rot_info[128];
  uint8_t sst_log_key[32];
  uint8_t enc_log_key[Sst_enc_log_key_len];
  uint32_t psn_len;  // at most 12
  uint8_t psn[12];
  // Ours: bytes of unique_id in use, and whether enc_log_key holds the log
  // key enciphered (a failed encryption leaves it zero).
  uint32_t unique_id_len;
  uint32_t enc_log_key_ok;

  // Accessors for the other parts of the server: each copies at most n
  // bytes and returns the bytes copied.
  size_t copy_rpmb_key(void *out, size_t n) const;
  size_t copy_root_key(void *out, size_t n) const;
  size_t copy_unique_id(void *out, size_t n) const;
  bool is_valid() const;
};

// The program's block.
Sst_boot_params &sst_boot_params();

// Fills `p` (zero on entry). 0; -1 for SMC, magic, length and mapping
// failures of the argument page and for a failed key derivation; -2 when
// the TEE parameter page cannot be mapped. The valid flag is set only on 0.
int initialize(Sst_boot_params &p);

// --- parts of `initialize`, for its tests ---------------------------------------

// The 256-byte block at offset 512 of the TEE parameter page: a tagged list
// (low 24 bits of the first u32 0x544147) or the fixed layout.
struct Tee_param_block {
  bool tagged = false;
  bool key_found = false;  // the tagged list's 0x20 0x53 0x53 entry, whole
  uint8_t rpmb_key[32] = {};
  uint32_t rpmb_size = 0;
  uint32_t rel_wr_sec_count = 0;
  uint32_t setkey_flag = 0;
};
Tee_param_block parse_tee_param_block(const uint8_t (&block)[256]);

// What the argument and key blocks give, or a failure.
struct Boot_blocks {
  int result = 0;  // 0, or -1 with a log line
  uint8_t dev_params[Sst_inf_teedev_records][Sst_inf_teedev_record_len] = {};
  uint32_t chip_id = 0;
  uint8_t secret[16] = {};
  uint32_t secret_len = 0;
  uint8_t unique_id[56] = {};
  uint32_t unique_id_len = 0;
  uint8_t psn[12] = {};
  uint32_t psn_len = 0;
};
// The page that holds both blocks (a copy), the argument block's offset in
// it and the key block's offset (reply word 2 of T_GET_BOOT_PARAMS).
Boot_blocks parse_boot_blocks(const uint8_t (&page)[4096], uint64_t arg_offset, uint64_t key_word);

// SHA-256(secret || u32 0 || "qivarn" || context) into out; *out_len is the
// room (at least 32) on entry and 32 on return. 0 or the crypto provider's
// error of the first step that failed.
int sst_derive_key(const void *secret, uint32_t secret_len, const void *context,
                   uint32_t context_len, void *out, uint32_t *out_len);

// Hands the log key to the kernel, which enciphers log lines with it from
// then on (task protocol operation 14). The result is not examined.
void kernel_set_log_key(const uint8_t (&key)[32]);

// Enciphers p.sst_log_key with the public key of "rom/log.crt" into
// p.enc_log_key; 0, or the failing step's error (logged), which leaves
// enc_log_key zero and enc_log_key_ok 0.
int encrypt_key_with_public_key(Sst_boot_params &p);
