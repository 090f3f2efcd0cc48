// seclib: the image container and the certificate chain of the
// image-authentication library of the dynamic-loading service.
//
// A hosted-application image arrives in a container: entries laid out back
// to back, each a header (sec_img_hdr, header-size bytes) followed by its data
// (the data size rounded up to the entry's alignment). After the image entry
// with the requested name come the key certificate cert1 and the content
// certificate cert2, both DER, signed with RSASSA-PSS over SHA-256 with
// 2048-bit keys (seclib_rsa.h):
//
//   cert1  carries the root key (its own, self-signed) and, as the blob of
//          OID 2.16.886.7316.1.1, the same key again; the device trusts it when
//          the SHA-256 of that blob is the fused key hash (secure boot on) or
//          when it is the OEM key (secure boot off). After OID
//          2.16.886.7316.1.2 it names the content key.
//   cert2  is signed with the content key and carries the SHA-256 of the
//          image entry's header and of its data.
//
// All state is global (one authentication at a time); each authentication
// starts by resetting it and leaves its results there. Every read stays
// inside the container's file_len bytes and each certificate's own bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "seclib_rsa.h"

// ---- status codes (returned as u32) ----------------------------------------------

inline constexpr uint32_t SECLIB_OK = 0;
// no container or name; no such entry; an entry past the image
inline constexpr uint32_t SECLIB_ERR_NOT_FOUND = 0x100B;
inline constexpr uint32_t SECLIB_ERR_BAD_IMG_HDR = 0x6003;  // the entry at the walk position is no usable image header
inline constexpr uint32_t SECLIB_ERR_CERT_END = 0x700E;  // the certificate ended while an object was looked for
inline constexpr uint32_t SECLIB_ERR_CERT_TAG = 0x700F;  // an object of another tag than expected
// an object of another length than expected or than a field holds
inline constexpr uint32_t SECLIB_ERR_CERT_LEN = 0x7010;
inline constexpr uint32_t SECLIB_ERR_CERT_MODE = 0x7011;  // unknown walk mode
inline constexpr uint32_t SECLIB_ERR_OID_INDEX = 0x7012;  // identifier index above 14
inline constexpr uint32_t SECLIB_ERR_OID_NOT_FOUND = 0x7013;
// public key, version, extension value or signature missing
inline constexpr uint32_t SECLIB_ERR_FIELD_NOT_FOUND = 0x7014;
inline constexpr uint32_t SECLIB_ERR_E_LEN = 0x7015;  // the exponents' lengths differ
inline constexpr uint32_t SECLIB_ERR_E = 0x7016;  // the exponents differ (or one is not 65537)
inline constexpr uint32_t SECLIB_ERR_N_LEN = 0x7017;  // the moduli's lengths differ (or one is not 256 bytes)
inline constexpr uint32_t SECLIB_ERR_N = 0x7018;  // the moduli differ
inline constexpr uint32_t SECLIB_ERR_NOT_OEM_KEY = 0x7019;  // secure boot off and cert1's key is not the OEM key
inline constexpr uint32_t SECLIB_ERR_TBS_HASH = 0x701D;  // the signed part could not be hashed
inline constexpr uint32_t SECLIB_ERR_PSS_DECODE = 0x701E;
inline constexpr uint32_t SECLIB_ERR_SIGNATURE = 0x701F;  // the signature does not verify
inline constexpr uint32_t SECLIB_ERR_HDR_HASH = 0x7020;  // the header hash differs from cert2's
inline constexpr uint32_t SECLIB_ERR_IMG_HASH = 0x7021;  // the image data hash differs from cert2's
inline constexpr uint32_t SECLIB_ERR_SIG_LEN = 0x7022;  // the signature is not 256 bytes
inline constexpr uint32_t SECLIB_ERR_OEMKEY_LEN = 0x7023;
inline constexpr uint32_t SECLIB_ERR_INVALID_CERT_SZ = 0x7024;  // a certificate entry above 0x100000 bytes
inline constexpr uint32_t SECLIB_ERR_PAD = 0x7025;  // pad argument above 15
// a certificate entry's header invalid or of another type
inline constexpr uint32_t SECLIB_ERR_UNEXPECTED_IMG_TYPE = 0x7027;

// ---- the container -----------------------------------------------------------------

inline constexpr uint32_t SEC_IMG_MAGIC = 0x58881688;
inline constexpr uint32_t SEC_IMG_EXT_MAGIC = 0x58891689;
inline constexpr uint32_t SEC_IMG_TYPE_CERT1 = 0x2000000;
inline constexpr uint32_t SEC_IMG_TYPE_CERT1_MD = 0x2000001;  // cert1 that also carries a key hash
inline constexpr uint32_t SEC_IMG_TYPE_CERT2 = 0x2000002;
inline constexpr uint32_t SEC_IMG_NAME_LEN = 32;
inline constexpr uint32_t SEC_CERT_ENTRY_MAX = 0x100000;  // header plus aligned data of a certificate entry

// The fields of an entry's header that are read (little-endian u32). A header
// is at least this long; the usual header size is 512.
//
//   0 magic | 4 data size | 8 name[32] | 40 (8 bytes) | 48 extension magic
//  52 header size | 56 (4 bytes) | 60 image type | 64 word that must be 0
//  for the named entry | 68 alignment of the data size
struct sec_img_hdr {
  uint32_t magic;
  uint32_t data_size;
  char name[SEC_IMG_NAME_LEN];  // NUL-padded; 32 characters fill it without a NUL
  uint8_t unused40[8];
  uint32_t ext_magic;
  uint32_t hdr_size;
  uint32_t unused56;
  uint32_t img_type;
  uint32_t word64;
  uint32_t align;
};
static_assert(sizeof(sec_img_hdr) == 72);
static_assert(offsetof(sec_img_hdr, name) == 8 && offsetof(sec_img_hdr, ext_magic) == 48);
static_assert(offsetof(sec_img_hdr, hdr_size) == 52 && offsetof(sec_img_hdr, img_type) == 60);
static_assert(offsetof(sec_img_hdr, word64) == 64 && offsetof(sec_img_hdr, align) == 68);
inline constexpr uint32_t SEC_IMG_HDR_MIN = sizeof(sec_img_hdr);

// A decoded header. A header without both magics decodes as valid 0, type 0,
// aligned size 0, word64 1 and the name "NULL" (hdr_size left as it was).
struct sec_img_info {
  uint32_t valid;
  uint32_t hdr_size;
  uint32_t img_type;
  uint32_t aligned_size;  // ceil(data size / alignment) x alignment; 0 for alignment 0
  uint32_t word64;
  char name[SEC_IMG_NAME_LEN];
};
static_assert(sizeof(sec_img_info) == 52);

// ---- keys and certificate fields -----------------------------------------------------

struct seclib_pubk {
  uint8_t n[SECLIB_RSA_BYTES];  // big-endian, the INTEGER's leading zero byte removed
  uint32_t n_len;
  uint8_t e[SECLIB_RSA_BYTES];
  uint32_t e_len;
};
static_assert(sizeof(seclib_pubk) == 520 && offsetof(seclib_pubk, e) == 260 && offsetof(seclib_pubk, e_len) == 516);

// The root key as cert1 carries it. With word_form 0 the counts are byte
// counts and e and n byte strings; otherwise the counts are numbers of u16
// words and e and n arrays of u16 values, each the big-endian value of two
// consecutive bytes of the key (for an odd byte count the first word holds
// only the first byte).
struct seclib_key_blob {
  uint32_t e_count;
  uint32_t n_count;
  uint16_t word_form;
  uint16_t unused;
  uint8_t e[SECLIB_RSA_BYTES];
  uint8_t n[SECLIB_RSA_BYTES];
};
static_assert(sizeof(seclib_key_blob) == 524 && offsetof(seclib_key_blob, e) == 12);
static_assert(offsetof(seclib_key_blob, n) == 268);

// What cert1 says: the key that must sign cert2, and stored values.
struct cert1_info {
  seclib_pubk pubk;
  uint8_t pubk_hash[32];  // type 0x2000001 only
  uint32_t pubk_hash_len;
  uint8_t int7[4];        // the INTEGER after OID index 7
  uint32_t int7_len;
  uint8_t version[4];     // the image version
  uint32_t version_len;
  uint8_t int11[4];       // the INTEGER after OID index 11
  uint32_t int11_len;
};
static_assert(sizeof(cert1_info) == 580 && offsetof(cert1_info, pubk_hash) == 520);
static_assert(offsetof(cert1_info, pubk_hash_len) == 552 && offsetof(cert1_info, int7) == 556);
static_assert(offsetof(cert1_info, version) == 564 && offsetof(cert1_info, int11) == 572);

// What cert2 says: the two hashes the image must have, and stored values.
struct cert2_info {
  uint8_t data_hash[32];
  uint32_t data_hash_len;
  uint8_t hdr_hash[32];
  uint32_t hdr_hash_len;
  uint8_t version[4];
  uint32_t version_len;
  uint8_t int9[4];  // the INTEGER after OID index 9
  uint32_t int9_len;
  uint8_t soc_id[64];  // read only when asked for (SECLIB_FLAG_SOC_ID)
  uint32_t soc_id_len;
};
static_assert(sizeof(cert2_info) == 156 && offsetof(cert2_info, hdr_hash) == 36);
static_assert(offsetof(cert2_info, version) == 72 && offsetof(cert2_info, int9) == 80);
static_assert(offsetof(cert2_info, soc_id) == 88 && offsetof(cert2_info, soc_id_len) == 152);

// htee_sec_img_auth's flags: bit 2 reads cert2's SoC identifier.
inline constexpr uint32_t SECLIB_FLAG_SOC_ID = 1u << 2;

// ---- the library's state ----------------------------------------------------------------

extern uint32_t g_file_len;
extern sec_img_info g_img_info;       // the image entry's header
extern uint32_t g_img_pos;            // where in the container the image entry starts
extern sec_img_info g_cert_img_info;  // the current certificate entry's header
extern cert1_info g_cert1_info;
extern cert2_info g_cert2_info;
extern uint8_t g_sec_oemkey[SECLIB_RSA_BYTES];
extern uint8_t g_pubk_hash[32];
extern uint32_t g_cert_img_type;
extern seclib_pubk g_cur_pubk;        // the key of the certificate being checked
extern seclib_key_blob g_ct_key;      // cert1's key blob

// ---- interface ------------------------------------------------------------------------------

// Installs the OEM key, a 256-byte big-endian RSA-2048 modulus: the trust
// anchor when secure boot is off. Any other length: SECLIB_ERR_OEMKEY_LEN.
uint32_t seclib_set_oemkey(const uint8_t *key, uint32_t len);

// Authenticates the image entry `name` of the container. On success *offset
// is where the entry's data starts (its position plus its header size) and
// *length its aligned data size. The service passes flags 0.
uint32_t htee_sec_img_auth(uint8_t *container, const char *name, uint32_t flags, uint32_t *offset,
                           uint32_t *length, uint32_t file_len);

// The container walk, the header hash and both certificates.
uint32_t sec_img_auth_init(const uint8_t *container, const char *name, uint32_t flags);

// The SHA-256 of the image data against cert2's data hash.
uint32_t sec_img_auth(const uint8_t *data, uint32_t size);

// Decodes a header of at least SEC_IMG_HDR_MIN bytes; always 0.
uint32_t seclib_get_img_info(const uint8_t *hdr, uint32_t maxlen, sec_img_info *info);

// SHA-256 of len bytes into out (outlen at least 32, else 0xFFFFFFFF); pad 1
// to 15 hashes the bytes up to the last multiple of 16 and then one 16-byte
// block holding the rest and zeros; pad above 15: SECLIB_ERR_PAD.
uint32_t seclib_calc_hash(const uint8_t *data, uint32_t len, uint32_t pad, uint8_t *out, uint32_t outlen);
