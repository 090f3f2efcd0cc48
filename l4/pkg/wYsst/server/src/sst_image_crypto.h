// Installed TA images under the storage server's encryption (operations
// SST_CRYPTO_ENCRYPT, SST_CRYPTO_DECRYPT and SST_CRYPTO_DEL).
//
// An image "/data/vendor/pqs/ta/<32 hex digits>.ta" is stored as the
// plaintext combined with an AES-128-CTR keystream under the first 16
// bytes of sst_root_key, from stream offset 0. Its companion file, the
// image's name with ".vec" appended, holds the initial counter block (16
// random bytes, then 240 zero bytes); it is made at the first piece of an
// image and never rewritten. The counter block of stream byte p is the
// initial one plus p / 16, a 128-bit big-endian addition.
//
// The keystream depends only on the counter and the offset: a normal world
// that cuts an image short and lets an installer append to it again gets
// the same keystream over two different plaintexts.
//
// Who may call: SST_CRYPTO_DECRYPT only the security manager's file client
// (SECMGR_SST_CLIENT_ID), which removes the encryption before it verifies
// an image; SST_CRYPTO_ENCRYPT and SST_CRYPTO_DEL the security manager and
// the installer UUIDs of the build setting WY_SST_IMAGE_INSTALLERS (none by
// default). Any other client, and any RPMB client, gets -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "secmgr_ipc.h"  // SECMGR_SST_CLIENT_ID
#include "tee_uuid.h"

constexpr const char *Sst_image_dir = "/data/vendor/pqs/ta/";
constexpr uint32_t Sst_image_name_len = 35;   // 32 hex digits and ".ta"
constexpr uint32_t Sst_image_uuid_len = 32;   // the digits alone (SST_CRYPTO_DECRYPT)
constexpr uint32_t Sst_image_vec_size = 256;  // the companion file
// Images stay within what the normal world's file offsets (i32) reach.
constexpr uint64_t Sst_image_max = 0x7FFFFFFF;

// Who is calling, as the client object knows it.
struct Sst_image_caller {
  TEE_UUID uuid;
  bool file_client;  // registered as SST_KIND_VFS
};

// The caller's buffer: map makes it writable in the server (0, or the
// mapping's error); unmap releases it.
struct Sst_image_buffer {
  std::function<int(uint8_t **p)> map;
  std::function<void(uint8_t *p)> unmap;
};

// A name as the message carries it: `bytes` bytes (the string's u64
// length, at most 504 kept) and the u32 name length that follows it.
struct Sst_image_name {
  const char *s;
  size_t bytes;
  uint32_t len;
};

int sst_image_encrypt(const Sst_image_caller &who, uint32_t flag, uint64_t len,
                      const Sst_image_name &name, const Sst_image_buffer &buf);
int sst_image_decrypt(const Sst_image_caller &who, uint64_t len, const Sst_image_name &name,
                      const Sst_image_buffer &buf);
int sst_image_delete(const Sst_image_caller &who, const Sst_image_name &name);

// --- the parts, for tests ---------------------------------------------------------------

// 32 lower-case hex digits, followed by ".ta" when `with_ta`, exactly
// `expect` bytes up to the NUL.
bool sst_image_name_ok(const Sst_image_name &name, bool with_ta);
// counter += blocks, 128-bit big-endian.
void sst_ctr_add(uint8_t (&counter)[16], uint64_t blocks);
// Combines len bytes at buf in place with the image keystream from stream
// byte `pos`. 0 or the crypto provider's error.
int sst_image_crypt(const uint8_t (&key)[16], const uint8_t (&initial)[16], uint64_t pos,
                    uint8_t *buf, uint32_t len);

// Whether `uuid` may install images (the security manager or a UUID of
// WY_SST_IMAGE_INSTALLERS).
bool sst_image_installer(const TEE_UUID &uuid);
void sst_image_installer_add_for_tests(const TEE_UUID &uuid);
