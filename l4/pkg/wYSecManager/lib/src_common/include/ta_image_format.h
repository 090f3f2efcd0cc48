// The stored format of a TA image, as the signing tool writes it and the
// security manager reads it. All integers are little-endian. For an image
// of S bytes:
//
//   0 .. S-474      the body: the ELF image, plain or AES-CTR encrypted
//   S-473 .. S-314  the encryption block, 160 bytes, in encrypted images:
//                   Ta_enc_header (32), then the 128-byte RSA-1024 PKCS#1
//                   v1.5 ciphertext of Ta_content_key_blob
//   S-313 .. S-1    Ta_image_trailer, 313 bytes
//
// The trailer's signature covers every byte before it: the body, the
// encryption block and the trailer's first 57 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The structures below are the stored bytes on a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stored format is little-endian");

constexpr uint32_t TA_TRAILER_MAGIC = 0xAA6E;

// Verify protocols: 1 the type digest is that of the TA's name, 2 that of
// its UUID as 32 lower-case hex digits. Above 2 the trailer is not valid.
constexpr uint8_t Ta_protocol_name = 1;
constexpr uint8_t Ta_protocol_uuid = 2;
constexpr uint8_t Ta_protocol_max = 2;

constexpr size_t Ta_cert_hash_size = 32;    // SHA-256 of the certificate's DER
constexpr size_t Ta_type_digest_size = 16;  // the crypto provider's digest 0x1000
constexpr size_t Ta_signature_size = 256;   // RSA-2048, PKCS#1 v1.5, SHA-256

//   +0  u32 magic 0xAA6E       +4  i32 anti-rollback counter
//   +8  SHA-256 of the signing certificate's DER (32)
//   +40 type digest (16)       +56 u8 verify protocol
//   +57 signature over the image's bytes before it (256)
#pragma pack(push, 1)
struct Ta_image_trailer {
  uint32_t magic;
  int32_t counter;
  uint8_t cert_hash[Ta_cert_hash_size];
  uint8_t type_digest[Ta_type_digest_size];
  uint8_t protocol;
  uint8_t signature[Ta_signature_size];
};
#pragma pack(pop)
static_assert(sizeof(Ta_image_trailer) == 313);
static_assert(offsetof(Ta_image_trailer, counter) == 4);
static_assert(offsetof(Ta_image_trailer, cert_hash) == 8);
static_assert(offsetof(Ta_image_trailer, type_digest) == 40);
static_assert(offsetof(Ta_image_trailer, protocol) == 56);
static_assert(offsetof(Ta_image_trailer, signature) == 57);

constexpr size_t Ta_trailer_size = sizeof(Ta_image_trailer);
// A trailer needs one byte of file before it.
constexpr size_t Ta_image_min = Ta_trailer_size + 1;
// The trailer's bytes the signature covers.
constexpr size_t Ta_trailer_signed = offsetof(Ta_image_trailer, signature);

//   +0 "ENC-TA" and two zero bytes   +8 not interpreted (20)
//   +28 u32 CRC-32 of bytes 0 to 27 (ta_image_crc32)
struct Ta_enc_header {
  uint8_t magic[8];
  uint8_t reserved[20];
  uint32_t crc;
};
static_assert(sizeof(Ta_enc_header) == 32);
static_assert(offsetof(Ta_enc_header, crc) == 28);

constexpr uint8_t Ta_enc_magic[8] = {'E', 'N', 'C', '-', 'T', 'A', 0, 0};
constexpr size_t Ta_wrapped_key_size = 128;  // RSA-1024
constexpr size_t Ta_enc_block_size = sizeof(Ta_enc_header) + Ta_wrapped_key_size;
static_assert(Ta_enc_block_size == 160);
// The block of an image whose trailer is valid starts this far from its end.
constexpr size_t Ta_enc_block_back = Ta_enc_block_size + Ta_trailer_size;
static_assert(Ta_enc_block_back == 473);

//   +0 u8 version 1    +1 u8 mode 3 (AES-CTR)    +2 not interpreted (2)
//   +4 AES key, the first key_len bytes used (32)
//   +36 u32 key length 16, 24 or 32
//   +40 initial counter block (16)    +56 u32 IV length 16
struct Ta_content_key_blob {
  uint8_t version;
  uint8_t mode;
  uint8_t reserved[2];
  uint8_t key[32];
  uint32_t key_len;
  uint8_t iv[16];
  uint32_t iv_len;
};
static_assert(sizeof(Ta_content_key_blob) == 60);
static_assert(offsetof(Ta_content_key_blob, key) == 4);
static_assert(offsetof(Ta_content_key_blob, key_len) == 36);
static_assert(offsetof(Ta_content_key_blob, iv) == 40);
static_assert(offsetof(Ta_content_key_blob, iv_len) == 56);

constexpr uint8_t Ta_key_blob_version = 1;
constexpr uint8_t Ta_key_blob_mode_ctr = 3;
constexpr uint32_t Ta_key_blob_iv_len = 16;

// A content-key length the blob may carry.
constexpr bool ta_key_len_ok(uint32_t n) { return n == 16 || n == 24 || n == 32; }

// The standard CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320,
// initial value and final XOR all ones), as zlib computes it.
uint32_t ta_image_crc32(const void *data, size_t len);

// The header of an encryption block: the magic, zeros and the CRC.
Ta_enc_header ta_enc_header_make();
// The magic is there and the CRC over bytes 0 to 27 matches.
bool ta_enc_header_ok(const Ta_enc_header &h);
