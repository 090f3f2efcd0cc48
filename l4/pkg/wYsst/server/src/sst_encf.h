// The encrypted storage file of a file client: its 48-byte header, the two
// keys, the counter-mode encryption of its data, and the inner operations
// on an open normal-world file that the file service (sst_vfs.cc) and the
// TA image crypto build on.
//
// A storage file in the normal world:
//   +0    48 bytes  encf_header, AES-256-ECB under the header key
//   +48   n bytes   the data, AES-256-CTR under the content key
//
// Header key  = SHA-256(sst_client_key || "qivarnd")
// Content key = sst_client_key
// Data byte p (p = file offset - 48) is combined with byte p of the
// keystream that starts at the counter block nonce || 4 zero bytes || u32
// big-endian 0 and counts up by one per block: the block of byte p is
// nonce || 0 || p / 16 and the byte is (p mod 16) of that block's
// keystream. Encryption and decryption are the same operation.
//
// What the format does not give, by design of the stored layout: the nonce
// is fixed per file (a rewrite of a position reuses its keystream), the data
// carry no MAC (a flipped data byte flips the plaintext unnoticed), and the
// header binds a file to its base name and its owner's key but not to a
// directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sst_storage_client.h"

struct encf_header {
  uint32_t magic;    // Encf_magic, the bytes "ENCF"
  uint32_t version;  // Encf_version
  uint8_t nonce[8];  // random, drawn once when the file is made
  uint8_t digest[32];  // SHA-256 of the file's base name, without NUL
};
static_assert(sizeof(encf_header) == 48);
static_assert(offsetof(encf_header, version) == 4);
static_assert(offsetof(encf_header, nonce) == 8);
static_assert(offsetof(encf_header, digest) == 16);

constexpr uint32_t Encf_magic = 0x46434E45;
constexpr uint32_t Encf_version = 1;
constexpr uint32_t Encf_header_size = sizeof(encf_header);
// The normal world answers sizes and positions as i32: the largest data
// position and data size a storage file can have.
constexpr int64_t Encf_data_max = INT32_MAX - int64_t{Encf_header_size};

// The base name of `path` (after its last "/"), digested: 0 or the
// provider's error.
int interior_sha256(const char *path, uint8_t (&digest)[32]);
// The 48 header bytes enciphered or deciphered in place under c's header
// key: 0 or the provider's error.
int interior_encrypt(const sst_storage_client &c, encf_header &h);
int interior_decrypt(const sst_storage_client &c, encf_header &h);

// `len` bytes at `buf`, the data of a file with `nonce` from data position
// `p` on, enciphered (or deciphered) in place under c's content key: 0 or
// the provider's error. p + len must not pass Encf_data_max.
int sst_ctr_crypt(const sst_storage_client &c, const uint8_t (&nonce)[8], uint64_t p, void *buf,
                  uint32_t len);

// The file's header read from its descriptor's current position (48
// bytes) and deciphered: 0, or -1 (logged) when fewer than 48 bytes came or
// the cipher failed.
int sst_read_header(const sst_storage_client &c, int fd, encf_header &h);
// True when the header names a storage file of version 1 whose base name
// digests to `digest`.
bool sst_header_matches(const encf_header &h, const uint8_t (&digest)[32]);
// The storage file at `path` (full path) opened for reading, its header
// read and checked under c's key against the digest of path's base name:
// 0 and the header, or -1 (logged). Used before anything changes a file:
// only a file whose header verifies under the caller's key is the caller's.
int sst_verify_file(const sst_storage_client &c, const char *path, encf_header *h = nullptr);

// --- the inner operations on an open descriptor ------------------------------------

// The data position (file position - 48), or -1 (logged) when the file
// position is below 48 or cannot be had.
int64_t interior_f_tell(int fd);
// The data size (file size - 48), or -1 (logged) when the file is shorter
// than 48 bytes or its size cannot be had.
int64_t interior_f_size(int fd);
// The data position and the data size together, in two normal-world
// requests where the common case (writing at the end) needs them: the file
// position is left at the data position, or at the end when the position
// lies beyond it (where a hole's fill begins). 0, or -1 (logged) as
// interior_f_tell and interior_f_size fail.
int sst_position_and_size(int fd, int64_t *pos, int64_t *size);
// Moves the data position: whence 0 (from the data's start), 1 (from the
// current position) or 2 (from the data's end). The target is computed in
// 64 bits and must lie in [0, Encf_data_max]; else, and for any other
// whence, -1 (logged) with the position unchanged. The new data position.
int64_t interior_f_lseek(int fd, int64_t offset, int whence);
// Writes `count` bytes of `fill`, enciphered for the current data position,
// in chunks of 4096: the count written, or -1 (logged) when a chunk fails.
int64_t interior_f_write(const sst_storage_client &c, int fd, const uint8_t (&nonce)[8], uint8_t fill,
                         uint64_t count);
// Rewrites the header of the file at `path` (full path) with the digest of
// its base name, keeping magic, version and nonce: 0, or -1 (logged).
int interior_update_file_header(const sst_storage_client &c, const char *path);
