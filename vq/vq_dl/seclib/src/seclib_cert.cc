// The certificate chain: cert1 (the root key, trusted through the fuses or
// the OEM key, and the content key it endorses) and cert2 (signed with the
// content key, carrying the image's hashes).
#include "seclib_cert.h"

#include <cstdio>
#include <cstring>

#include "htee_api.h"
#include "seclib_asn1.h"
#include "seclib_log.h"

namespace seclib {

namespace {

// After an rsaEncryption identifier: NULL, the BIT STRING of a 2048-bit key
// with exponent 65537 in minimal encoding (271 bytes), SEQUENCE, INTEGER n,
// INTEGER e.
constexpr uint32_t Key_bit_string_len = 271;

uint32_t read_key_after_oid(seclib_pubk *out) {
  asn1_obj o;
  uint32_t rc = asn1_get_next_obj(DER_NULL, &o, 0, WALK_ENTER);
  if (rc == 0) rc = asn1_get_next_obj(DER_BIT_STRING, &o, Key_bit_string_len, WALK_HEADER);
  if (rc == 0) rc = asn1_get_next_obj(DER_SEQUENCE, &o, 0, WALK_ENTER);
  if (rc != 0) return rc;
  seclib_pubk k{};
  rc = asn1_get_next_obj(DER_INTEGER, &o, 0, WALK_ENTER);
  if (rc == 0) rc = asn1_get_int_string(o, k.n, &k.n_len, sizeof k.n);
  if (rc == 0) rc = asn1_get_next_obj(DER_INTEGER, &o, 0, WALK_ENTER);
  if (rc == 0) rc = asn1_get_int_string(o, k.e, &k.e_len, sizeof k.e);
  if (rc == 0) *out = k;
  return rc;
}

// The value after identifier `index`: an object of `tag`, its content (an
// INTEGER's without a sign octet, a BIT STRING's without the unused-bits
// octet) into a field of `cap` bytes.
uint32_t read_value_after(uint32_t index, uint8_t tag, uint8_t *out, uint32_t *len, uint32_t cap) {
  asn1_obj o;
  if (asn1_get_oid(index) != 0 || asn1_get_next_obj(tag, &o, 0, WALK_ENTER) != 0)
    return SECLIB_ERR_FIELD_NOT_FOUND;
  if (tag == DER_INTEGER) return asn1_get_int_string(o, out, len, cap);
  if (tag == DER_BIT_STRING) return asn1_get_bitstring(o, out, len, cap);
  return asn1_get_string(o, out, len, cap);
}

// A blob word: the big-endian value of two consecutive key bytes; for an odd
// byte count the first word holds only the first byte.
bool words_equal(const uint8_t *blob_words, const uint8_t *key, uint32_t len) {
  const uint32_t words = (len + 1) / 2;
  for (uint32_t w = 0; w < words; ++w) {
    uint16_t want;
    if (len % 2 && w == 0) {
      want = key[0];
    } else {
      const uint32_t i = len % 2 ? 2 * w - 1 : 2 * w;
      want = uint16_t(key[i] << 8 | key[i + 1]);
    }
    uint16_t got;
    memcpy(&got, blob_words + 2 * w, sizeof got);
    if (got != want) return false;
  }
  return true;
}

uint32_t blob_matches(const seclib_key_blob &b, const seclib_pubk &k) {
  if (b.word_form) {
    if (b.e_count != (k.e_len + 1) / 2) return SECLIB_ERR_E_LEN;
    if (!words_equal(b.e, k.e, k.e_len)) return SECLIB_ERR_E;
    if (b.n_count != (k.n_len + 1) / 2) return SECLIB_ERR_N_LEN;
    if (!words_equal(b.n, k.n, k.n_len)) return SECLIB_ERR_N;
    return 0;
  }
  if (b.e_count != k.e_len) return SECLIB_ERR_E_LEN;
  if (memcmp(b.e, k.e, k.e_len) != 0) return SECLIB_ERR_E;
  if (b.n_count != k.n_len) return SECLIB_ERR_N_LEN;
  if (memcmp(b.n, k.n, k.n_len) != 0) return SECLIB_ERR_N;
  return 0;
}

void dump_bytes(const char *what, const uint8_t *b, uint32_t n) {
  HERR(Tag_sbc, "%s", what);
  for (uint32_t i = 0; i < n; i += 16) {
    char line[16 * 6 + 1];
    size_t used = 0;
    for (uint32_t j = i; j < n && j < i + 16; ++j)
      used += size_t(snprintf(line + used, sizeof line - used, "0x%x ", b[j]));
    HERR(Tag_sbc, "%s", line);
  }
}

uint32_t read_cert1_info(cert1_info *info) {
  // (1) The key after identifier 3.
  if (asn1_get_oid(OID_CERT1_CONTENT_KEY) != 0 || cert_get_pubk(&info->pubk, false) != 0)
    return SECLIB_ERR_FIELD_NOT_FOUND;
  if (uint32_t rc = check_rsa_key(info->pubk); rc != 0) return rc;
  // (2) the version, (4) and (8) the stored INTEGERs.
  uint32_t rc = read_value_after(OID_IMG_VERSION, DER_INTEGER, info->version, &info->version_len,
                                 sizeof info->version);
  if (rc == 0)
    rc = read_value_after(OID_CERT1_INT11, DER_INTEGER, info->int11, &info->int11_len, sizeof info->int11);
  if (rc == 0) rc = read_value_after(OID_CERT1_INT7, DER_INTEGER, info->int7, &info->int7_len, sizeof info->int7);
  // (16) The key hash of a cert1 of type 0x2000001 (stored, not compared).
  if (rc == 0 && g_cert_img_type == SEC_IMG_TYPE_CERT1_MD)
    rc = read_value_after(OID_CERT1_KEY_HASH, DER_BIT_STRING, info->pubk_hash, &info->pubk_hash_len,
                          sizeof info->pubk_hash);
  return rc;
}

uint32_t read_cert2_info(cert2_info *info, uint32_t flags) {
  uint32_t rc = read_value_after(OID_CERT2_HDR_HASH, DER_BIT_STRING, info->hdr_hash, &info->hdr_hash_len,
                                 sizeof info->hdr_hash);
  if (rc == 0)
    rc = read_value_after(OID_CERT2_DATA_HASH, DER_BIT_STRING, info->data_hash, &info->data_hash_len,
                          sizeof info->data_hash);
  if (rc == 0)
    rc = read_value_after(OID_IMG_VERSION, DER_INTEGER, info->version, &info->version_len, sizeof info->version);
  if (rc == 0) rc = read_value_after(OID_CERT2_INT9, DER_INTEGER, info->int9, &info->int9_len, sizeof info->int9);
  if (rc == 0 && (flags & SECLIB_FLAG_SOC_ID))
    rc = read_value_after(OID_CERT2_SOC_ID, DER_PRINTABLE_STRING, info->soc_id, &info->soc_id_len,
                          sizeof info->soc_id);
  return rc;
}

// Installs the key for the signature check: 256 bytes, as every key here
// has been checked to be.
uint32_t install_key(const seclib_pubk &k) {
  return sec_set_pubk(k.n, k.n_len) == 0 ? 0 : SECLIB_ERR_N_LEN;
}

}  // namespace

uint32_t cert_get_pubk(seclib_pubk *out, bool from_start) {
  // A failure after the identifier resumes the search at the next one; every
  // round moves the cursor past at least one identifier.
  for (bool first = from_start;; first = false) {
    if (asn1_get_oid(OID_RSA_ENCRYPTION, first) != 0) return SECLIB_ERR_FIELD_NOT_FOUND;
    if (read_key_after_oid(out) == 0) return 0;
  }
}

uint32_t check_rsa_key(const seclib_pubk &k) {
  static constexpr uint8_t F4[] = {0x01, 0x00, 0x01};
  if (k.n_len != SECLIB_RSA_BYTES) return SECLIB_ERR_N_LEN;
  if (k.e_len != sizeof F4 || memcmp(k.e, F4, sizeof F4) != 0) return SECLIB_ERR_E;
  return 0;
}

uint32_t key_hash_vfy(const uint8_t *blob, uint32_t blob_len, const seclib_pubk &k) {
  const uint32_t sbc = HTEE_EfuseSbcEnabled();
  HLOG(Tag_sbc, "[SBC] sbc_en = %d", int(sbc));
  // A query that failed says nothing about the fuses: no trust path is taken.
  if (sbc == TZ_RESULT_ERROR_GENERIC) {
    HERR(Tag_sbc, "[SBC] secure boot state unknown, no trust anchor");
    return TZ_RESULT_ERROR_GENERIC;
  }
  if (sbc) {
    HERR(Tag_sbc, "[SBC] sbc_en = 1");
    if (sha256(blob, blob_len, g_pubk_hash) != 0) return SECLIB_ERR_TBS_HASH;
    return HTEE_EfusePubkHashCmp(g_pubk_hash, sizeof g_pubk_hash);
  }
  if (k.n_len > sizeof g_sec_oemkey || memcmp(g_sec_oemkey, k.n, k.n_len) != 0) {
    dump_bytes("g_sec_oemkey =", g_sec_oemkey, sizeof g_sec_oemkey);
    dump_bytes("pubk->n =", k.n, k.n_len);
    HERR(Tag_sbc, "pubk auth fail");
    return SECLIB_ERR_NOT_OEM_KEY;
  }
  return 0;
}

uint32_t cert_auth_core() {
  // (1) The signed bytes: the to-be-signed SEQUENCE's tag, length and content.
  asn1_restart();
  asn1_obj outer, tbs;
  uint32_t rc = asn1_get_next_obj(DER_SEQUENCE, &outer, 0, WALK_HEADER);
  if (rc == 0) rc = asn1_get_next_obj(DER_SEQUENCE, &tbs, 0, WALK_OVER);
  if (rc != 0) return rc;
  // (2) RSASSA-PSS, its parameters, then the signature BIT STRING; the same
  // identifier inside the signed part is followed by something else.
  asn1_obj sig;
  for (bool first = true;; first = false) {
    if (asn1_get_oid(OID_RSASSA_PSS, first) != 0) return SECLIB_ERR_FIELD_NOT_FOUND;
    asn1_obj params;
    if (asn1_get_next_obj(DER_SEQUENCE, &params, 0, WALK_OVER) != 0) continue;
    if (asn1_get_next_obj(DER_BIT_STRING, &sig, 0, WALK_ENTER) == 0) break;
  }
  // (3) The hash of the signed bytes; a signature of 256 bytes, checked
  // before anything is copied.
  uint8_t hash[SECLIB_SHA256_BYTES];
  if (sha256(tbs.start, size_t(tbs.hdr_len) + tbs.len, hash) != 0) return SECLIB_ERR_TBS_HASH;
  if (sig.len != SECLIB_RSA_BYTES + 1) return SECLIB_ERR_SIG_LEN;
  // (4) s^65537 mod n in digit form. A failed exponentiation leaves EM zero,
  // which the decoding refuses.
  uint8_t s[SECLIB_RSA_BYTES];
  memcpy(s, sig.content + 1, sizeof s);
  rev_buf(s);
  uint32_t digits[SECLIB_RSA_DIGITS];
  memcpy(digits, s, sizeof digits);
  uint8_t em[SECLIB_RSA_BYTES] = {};
  RSADecryption65537(digits, g_pubk, em);
  rev_buf(em);
  // (5)
  int valid = 0;
  if (pkcs_1_pss_decode_sha256(hash, sizeof hash, em, sizeof em, SECLIB_SHA256_BYTES, 2048, &valid) != 0)
    return SECLIB_ERR_PSS_DECODE;
  return valid == 1 ? 0 : SECLIB_ERR_SIGNATURE;
}

uint32_t cert1_verify(const uint8_t *entry, uint32_t entry_size, cert1_info *info) {
  // (1)
  g_cert_img_type = g_cert_img_info.img_type;
  const uint32_t hs = g_cert_img_info.hdr_size;
  asn1_begin(entry + hs, entry_size - hs);
  // (2) The certificate's own key: 2048 bits, exponent 65537.
  if (cert_get_pubk(&g_cur_pubk, true) != 0) return SECLIB_ERR_FIELD_NOT_FOUND;
  if (uint32_t rc = check_rsa_key(g_cur_pubk); rc != 0) return rc;
  // (3) The blob, refused before it is copied when it is longer than a blob.
  asn1_obj o;
  if (asn1_get_oid(OID_CERT1_KEY_BLOB) != 0 || asn1_get_next_obj(DER_BIT_STRING, &o, 0, WALK_ENTER) != 0)
    return SECLIB_ERR_FIELD_NOT_FOUND;
  uint32_t blob_len = 0;
  if (uint32_t rc = asn1_get_bitstring(o, reinterpret_cast<uint8_t *>(&g_ct_key), &blob_len, sizeof g_ct_key);
      rc != 0)
    return rc;
  // (4) The blob is the certificate's own key.
  if (uint32_t rc = blob_matches(g_ct_key, g_cur_pubk); rc != 0) return rc;
  // (5) The device trusts it.
  if (uint32_t rc = key_hash_vfy(o.content + 1, blob_len, g_cur_pubk); rc != 0) return rc;
  // (6) Signed with its own key.
  if (uint32_t rc = install_key(g_cur_pubk); rc != 0) return rc;
  if (uint32_t rc = cert_auth_core(); rc != 0) return rc;
  // (7)
  return read_cert1_info(info);
}

uint32_t cert2_verify(const uint8_t *entry, uint32_t entry_size, const cert1_info *c1, cert2_info *c2,
                      uint32_t flags) {
  const uint32_t hs = g_cert_img_info.hdr_size;
  asn1_begin(entry + hs, entry_size - hs);
  // (1), (2) Its key is the one cert1 endorses.
  if (cert_get_pubk(&g_cur_pubk, true) != 0) return SECLIB_ERR_FIELD_NOT_FOUND;
  const seclib_pubk &want = c1->pubk;
  if (g_cur_pubk.n_len != want.n_len) return SECLIB_ERR_N_LEN;
  if (g_cur_pubk.e_len != want.e_len) return SECLIB_ERR_E_LEN;
  if (memcmp(g_cur_pubk.n, want.n, want.n_len) != 0) return SECLIB_ERR_N;
  if (memcmp(g_cur_pubk.e, want.e, want.e_len) != 0) return SECLIB_ERR_E;
  // (3)
  if (uint32_t rc = install_key(g_cur_pubk); rc != 0) return rc;
  if (uint32_t rc = cert_auth_core(); rc != 0) return rc;
  // (4)
  return read_cert2_info(c2, flags);
}

}  // namespace seclib
