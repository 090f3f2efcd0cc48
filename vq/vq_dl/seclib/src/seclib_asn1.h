// The DER walk of the certificate code: a cursor over the certificate being
// read, which every search restarts at the certificate's start.
//
// An object under the cursor is looked at with an expected tag and,
// optionally, an expected length; a mismatch is reported, but the cursor
// still moves as the mode says:
//   mode 0  enters a constructed object (past its header), steps over a
//           primitive one whole
//   mode 1  moves past the header (and past the unused-bits octet of a BIT
//           STRING)
//   mode 2  steps over the object whole
// An object whose length octets are malformed, or whose content would run
// past the certificate's end, is not stepped over: the walk ends there
// (SECLIB_ERR_CERT_LEN, SECLIB_ERR_CERT_END), so every object read lies in
// the certificate's own bytes and every step makes progress.
#pragma once

#include <cstdint>

#include "seclib_img.h"

// The walk's state: the certificate being read and the cursor.
extern const uint8_t *g_cert_img;
extern uint32_t g_cert_img_size;
extern const uint8_t *g_cert_cur_pos;
extern int64_t g_cert_remaining_size;

namespace seclib {

enum : uint8_t {
  DER_INTEGER = 0x02,
  DER_BIT_STRING = 0x03,
  DER_NULL = 0x05,
  DER_OID = 0x06,
  DER_PRINTABLE_STRING = 0x13,
  DER_SEQUENCE = 0x30,
};

enum : uint32_t { WALK_ENTER = 0, WALK_HEADER = 1, WALK_OVER = 2 };

// The identifiers the library looks for, by index (oid_tbl).
enum : uint32_t {
  OID_RSASSA_PSS = 0,
  OID_RSA_ENCRYPTION = 1,
  OID_CERT1_KEY_BLOB = 2,
  OID_CERT1_CONTENT_KEY = 3,
  OID_CERT1_KEY_HASH = 4,
  OID_CERT2_DATA_HASH = 5,
  OID_IMG_VERSION = 6,
  OID_CERT1_INT7 = 7,
  OID_UNUSED8 = 8,
  OID_CERT2_INT9 = 9,
  OID_CERT2_HDR_HASH = 10,
  OID_CERT1_INT11 = 11,
  OID_UNUSED12 = 12,
  OID_UNUSED13 = 13,
  OID_CERT2_SOC_ID = 14,
  OID_COUNT = 15,
};
extern const char oid_tbl[OID_COUNT][64];

struct asn1_obj {
  const uint8_t *start;    // the tag octet
  const uint8_t *content;
  uint32_t hdr_len;        // tag and length octets
  uint32_t len;            // content octets
  uint8_t tag;
};

// Starts reading a certificate of `size` bytes.
void asn1_begin(const uint8_t *cert, uint32_t size);
void asn1_restart();

// The object under the cursor (expect_len 0: any length).
uint32_t asn1_get_next_obj(uint8_t tag, asn1_obj *obj, uint32_t expect_len, uint32_t mode);

// Finds the identifier oid_tbl[index]: from the certificate's start, or on
// from the cursor (a resumed search). 0 with the cursor after it.
uint32_t asn1_get_oid(uint32_t index, bool from_start = true);

// The DER content encoding of a dotted identifier into out (at most 64
// bytes); its length, 0 when it cannot be encoded.
uint32_t asn1_encode_oid(const char *dotted, uint8_t out[64]);

// The content of an INTEGER (a leading 0x00 dropped when the next octet has
// its top bit set) and of a BIT STRING (without its unused-bits octet) or of
// any other string. A value longer than `cap` is refused before anything is
// copied (SECLIB_ERR_CERT_LEN).
uint32_t asn1_get_int_string(const asn1_obj &obj, uint8_t *out, uint32_t *len, uint32_t cap);
uint32_t asn1_get_bitstring(const asn1_obj &obj, uint8_t *out, uint32_t *len, uint32_t cap);
uint32_t asn1_get_string(const asn1_obj &obj, uint8_t *out, uint32_t *len, uint32_t cap);

}  // namespace seclib
