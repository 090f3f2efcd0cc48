// The DER walk over the certificate being read.
#include "seclib_asn1.h"

#include <cstdlib>
#include <cstring>

#include "seclib_log.h"

const uint8_t *g_cert_img = nullptr;
uint32_t g_cert_img_size = 0;
const uint8_t *g_cert_cur_pos = nullptr;
int64_t g_cert_remaining_size = 0;

namespace seclib {

const char oid_tbl[OID_COUNT][64] = {
    "1.2.840.113549.1.1.10",   // RSASSA-PSS
    "1.2.840.113549.1.1.1",    // rsaEncryption
    "2.16.886.7316.1.1",       // cert1: the root key's blob
    "2.16.886.7316.1.2",       // cert1: the key that signs cert2
    "2.16.886.7316.1.3",       // cert1 of type 0x2000001: a key hash
    "2.16.886.7316.2.1",       // cert2: image data hash
    "2.16.886.7316.2.2",       // image version
    "2.16.886.7316.2.3",       // cert1: an INTEGER
    "2.16.886.7316.3.1",       // not used
    "2.16.886.7316.3.2",       // cert2: an INTEGER
    "2.16.886.7316.2.4",       // cert2: header hash
    "2.16.886.7316.2.5",       // cert1: an INTEGER
    "1.2.840.113549.1.1.11",   // not used
    "2.16.840.1.101.3.4.2.1",  // not used
    "2.16.886.7316.2.7",       // cert2: SoC identifier
};

namespace {

constexpr uint8_t Constructed = 0x20;
constexpr uint32_t Max_length_octets = 4;  // the length of anything that fits a u32 container

uint32_t end_of_cert() {
  HLOG(Tag_dbg, "[%s] end of cert, not found:", "CERT");
  return SECLIB_ERR_CERT_END;
}

}  // namespace

void asn1_begin(const uint8_t *cert, uint32_t size) {
  g_cert_img = cert;
  g_cert_img_size = cert ? size : 0;
  asn1_restart();
}

void asn1_restart() {
  g_cert_cur_pos = g_cert_img;
  g_cert_remaining_size = g_cert_img_size;
}

uint32_t asn1_get_next_obj(uint8_t tag, asn1_obj *obj, uint32_t expect_len, uint32_t mode) {
  if (g_cert_remaining_size <= 0 || !g_cert_cur_pos) return end_of_cert();
  if (mode > WALK_OVER) return SECLIB_ERR_CERT_MODE;
  const uint8_t *p = g_cert_cur_pos;
  const uint64_t left = uint64_t(g_cert_remaining_size);
  // The header: tag, then the length in short or long form.
  if (left < 2) return end_of_cert();
  uint64_t hdr = 2, len = p[1];
  if (len & 0x80) {
    const uint32_t octets = len & 0x7F;
    if (octets == 0 || octets > Max_length_octets) return SECLIB_ERR_CERT_LEN;
    if (left < 2 + octets) return end_of_cert();
    len = 0;
    for (uint32_t i = 0; i < octets; ++i) len = (len << 8) | p[2 + i];
    hdr += octets;
  }
  if (len > left - hdr) return end_of_cert();
  *obj = {p, p + hdr, uint32_t(hdr), uint32_t(len), p[0]};

  uint32_t rc = 0;
  if (obj->tag != tag) rc = SECLIB_ERR_CERT_TAG;
  else if (expect_len && len != expect_len) rc = SECLIB_ERR_CERT_LEN;
  uint64_t step = hdr + len;
  if (mode == WALK_ENTER && (obj->tag & Constructed)) step = hdr;
  if (mode == WALK_HEADER) {
    step = hdr;
    if (obj->tag == DER_BIT_STRING) {
      if (len == 0) return rc ? rc : SECLIB_ERR_CERT_LEN;  // no unused-bits octet to pass
      step = hdr + 1;
    }
  }
  g_cert_cur_pos += step;
  g_cert_remaining_size -= int64_t(step);
  return rc;
}

uint32_t asn1_encode_oid(const char *dotted, uint8_t out[64]) {
  // The arcs; the first two make one value, 40 x first + second.
  uint64_t arcs[32];
  uint32_t count = 0;
  const char *s = dotted;
  while (*s && count < 32) {
    char *end = nullptr;
    arcs[count++] = strtoull(s, &end, 10);
    if (end == s || (*end && *end != '.')) return 0;
    s = *end ? end + 1 : end;
  }
  if (count < 2 || *s || arcs[0] > 2) return 0;
  uint32_t n = 0;
  for (uint32_t i = 1; i < count; ++i) {
    uint64_t v = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
    // Base 128, the high bit on every byte but the last.
    uint8_t tmp[10];
    uint32_t k = 0;
    do {
      tmp[k++] = uint8_t(v & 0x7F);
      v >>= 7;
    } while (v);
    if (n + k > 64) return 0;
    while (k--) out[n++] = uint8_t(tmp[k] | (k ? 0x80 : 0));
  }
  return n;
}

uint32_t asn1_get_oid(uint32_t index, bool from_start) {
  if (index >= OID_COUNT) return SECLIB_ERR_OID_INDEX;
  uint8_t want[64];
  const uint32_t want_len = asn1_encode_oid(oid_tbl[index], want);
  if (from_start) asn1_restart();
  for (;;) {
    asn1_obj o;
    const uint32_t rc = asn1_get_next_obj(DER_OID, &o, 0, WALK_ENTER);
    if (rc == 0 && o.len == want_len && memcmp(o.content, want, want_len) == 0) return 0;
    // Another object: the cursor has moved past it (or into it). Anything
    // else ends the walk where it stands.
    if (rc != 0 && rc != SECLIB_ERR_CERT_TAG) return SECLIB_ERR_OID_NOT_FOUND;
  }
}

namespace {
uint32_t copy_field(const uint8_t *src, uint32_t n, uint8_t *out, uint32_t *len, uint32_t cap) {
  if (n > cap) return SECLIB_ERR_CERT_LEN;
  memcpy(out, src, n);
  *len = n;
  return 0;
}
}  // namespace

uint32_t asn1_get_int_string(const asn1_obj &obj, uint8_t *out, uint32_t *len, uint32_t cap) {
  const uint8_t *c = obj.content;
  uint32_t n = obj.len;
  if (n >= 2 && c[0] == 0 && (c[1] & 0x80)) {
    ++c;
    --n;
  }
  return copy_field(c, n, out, len, cap);
}

uint32_t asn1_get_bitstring(const asn1_obj &obj, uint8_t *out, uint32_t *len, uint32_t cap) {
  if (obj.len == 0) return SECLIB_ERR_CERT_LEN;
  return copy_field(obj.content + 1, obj.len - 1, out, len, cap);
}

uint32_t asn1_get_string(const asn1_obj &obj, uint8_t *out, uint32_t *len, uint32_t cap) {
  return copy_field(obj.content, obj.len, out, len, cap);
}

}  // namespace seclib
