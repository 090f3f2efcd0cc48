// The container walk and the authentication of one image.
#include <tomcrypt.h>

#include <cstring>

#include "seclib_asn1.h"
#include "seclib_cert.h"
#include "seclib_img.h"
#include "seclib_log.h"

// Walks a container of back-to-back image entries to the named one, then authenticates it against
// the two certificate entries that directly follow. Control runs from htee_sec_img_auth through
// sec_img_auth_init, which resets the shared globals and has auth_init check the chain, to
// sec_img_auth, which hashes the data. The globals carry results between those steps: header
// fields and position from the walk, the endorsed key from cert1, the expected hashes from cert2.
// The order is therefore fixed, and the globals hold one authentication at a time.
uint32_t g_file_len;
sec_img_info g_img_info;
uint32_t g_img_pos;
// Kept apart from g_img_info because the named image's sizes are still needed after the chain
// check. It holds cert1's header first, then cert2's.
sec_img_info g_cert_img_info;
cert1_info g_cert1_info;
cert2_info g_cert2_info;
uint8_t g_sec_oemkey[SECLIB_RSA_BYTES];
uint8_t g_pubk_hash[32];
// Set by cert1_verify; decides whether read_cert1_info also requires the key hash field.
uint32_t g_cert_img_type;
// Holds cert1's own key, then is overwritten with cert2's; the key cert2 must match is the copy in
// g_cert1_info.
seclib_pubk g_cur_pubk;
seclib_key_blob g_ct_key;

using namespace seclib;

namespace {

constexpr uint32_t Hash_block = 16;  // seclib_calc_hash's padding unit

// Every global of an authentication back to its start: the fields cleared,
// the lengths of the hashes and of n and e set to their capacities.
void reset_state() {
  // g_file_len and g_sec_oemkey are left alone: both are set before an authentication starts and
  // are inputs to it.
  memset(&g_img_info, 0, sizeof g_img_info);
  memset(&g_cert_img_info, 0, sizeof g_cert_img_info);
  memset(&g_cert1_info, 0, sizeof g_cert1_info);
  memset(&g_cert2_info, 0, sizeof g_cert2_info);
  memset(&g_cur_pubk, 0, sizeof g_cur_pubk);
  memset(&g_ct_key, 0, sizeof g_ct_key);
  memset(g_pubk_hash, 0, sizeof g_pubk_hash);
  g_cert_img_type = 0;
  g_img_pos = 0;
  g_cert1_info.pubk.n_len = g_cert1_info.pubk.e_len = SECLIB_RSA_BYTES;
  g_cert1_info.pubk_hash_len = sizeof g_cert1_info.pubk_hash;
  g_cert2_info.data_hash_len = sizeof g_cert2_info.data_hash;
  g_cert2_info.hdr_hash_len = sizeof g_cert2_info.hdr_hash;
  g_cur_pubk.n_len = g_cur_pubk.e_len = SECLIB_RSA_BYTES;
  sec_clear_pubk();
  asn1_begin(nullptr, 0);
}

// [pos, pos + len) inside the container, summed in 64 bits.
bool in_image(uint64_t pos, uint64_t len) { return pos <= g_file_len && len <= g_file_len - pos; }

bool name_matches(const char *want, size_t want_len, const sec_img_info &info) {
  // The header's name field may fill its whole width without a terminator, so the scan is bounded.
  const size_t have = strnlen(info.name, sizeof info.name);
  return have == want_len && memcmp(info.name, want, want_len) == 0;
}

// The entry size of a certificate header: header plus aligned data, 64 bits.
uint64_t entry_size(const sec_img_info &info) { return uint64_t(info.hdr_size) + info.aligned_size; }

// (5), (6) The header of a certificate entry at pos, decoded into
// g_cert_img_info and checked; *size its whole size.
uint32_t cert_entry(const uint8_t *container, uint64_t pos, bool first, uint64_t *size) {
  if (!in_image(pos, SEC_IMG_HDR_MIN)) return SECLIB_ERR_NOT_FOUND;
  seclib_get_img_info(container + pos, uint32_t(g_file_len - pos), &g_cert_img_info);
  const sec_img_info &c = g_cert_img_info;
  if (!c.valid || c.hdr_size < SEC_IMG_HDR_MIN) {
    if (first) HLOG(Tag_sbc, "[%s] cert img_hdr_type = 0x%x", "SBC", c.img_type);
    return SECLIB_ERR_UNEXPECTED_IMG_TYPE;
  }
  if (first ? c.img_type != SEC_IMG_TYPE_CERT1 && c.img_type != SEC_IMG_TYPE_CERT1_MD
            : c.img_type != SEC_IMG_TYPE_CERT2) {
    if (first) HERR(Tag_sbc, "[%s] ERR_UNEXPECTED_IMG_TYPE", "SBC");
    return SECLIB_ERR_UNEXPECTED_IMG_TYPE;
  }
  *size = entry_size(c);
  if (*size > SEC_CERT_ENTRY_MAX) {
    HERR(Tag_sbc, "[%s] ERR_INVALID_CERT_SZ", "SBC");
    return SECLIB_ERR_INVALID_CERT_SZ;
  }
  // Passing here means the size fits 32 bits, as g_file_len does, so auth_init's casts lose
  // nothing. It is also at least hdr_size, so the verifiers' entry_size - hs cannot wrap.
  return in_image(pos, *size) ? 0 : SECLIB_ERR_NOT_FOUND;
}

// (3) The walk to the image entry named `name`; its position in *pos.
uint32_t find_image(const uint8_t *container, const char *name, uint64_t *pos) {
  // Scanning one byte beyond the limit tells an overlong name from one of exactly the limit; the
  // overlong one is then matched by its leading SEC_IMG_NAME_LEN bytes.
  size_t want = strnlen(name, SEC_IMG_NAME_LEN + 1);
  if (want > SEC_IMG_NAME_LEN) {
    HLOG(Tag_boot, "[%s] Image name length is too long", "SEC_BOOT");
    want = SEC_IMG_NAME_LEN;
  }
  // Every step decodes a header that lies wholly in the container and moves
  // on by at least a header's length.
  for (uint64_t p = 0; in_image(p, SEC_IMG_HDR_MIN);) {
    seclib_get_img_info(container + p, uint32_t(g_file_len - p), &g_img_info);
    // Also catches a wrong magic, for which seclib_get_img_info sets word64 to 1. It must precede
    // the size tests, since hdr_size is not updated in that case.
    if (g_img_info.word64 != 0) return SECLIB_ERR_BAD_IMG_HDR;
    if (g_img_info.hdr_size == 0 && g_img_info.aligned_size == 0) break;
    if (g_img_info.hdr_size < SEC_IMG_HDR_MIN) return SECLIB_ERR_BAD_IMG_HDR;
    if (name_matches(name, want, g_img_info)) {
      HLOG(Tag_boot, "[%s] Image name matched", "SEC_BOOT");
      *pos = p;
      return 0;
    }
    p += entry_size(g_img_info);
  }
  return SECLIB_ERR_NOT_FOUND;
}

uint32_t auth_init(const uint8_t *container, const char *name, uint32_t flags) {
  // (2)
  if (!container || !name) return SECLIB_ERR_NOT_FOUND;
  // (3) The named entry, wholly inside the container.
  uint64_t p = 0;
  if (uint32_t rc = find_image(container, name, &p); rc != 0) return rc;
  if (!in_image(p, entry_size(g_img_info))) return SECLIB_ERR_NOT_FOUND;
  g_img_pos = uint32_t(p);
  // (4) Its header hashed where it stands.
  uint8_t hdr_hash[SECLIB_SHA256_BYTES];
  // Computed now but compared last, because the expected value is known only once cert2's
  // signature has been verified.
  if (uint32_t rc = seclib_calc_hash(container + p, g_img_info.hdr_size, 0, hdr_hash, sizeof hdr_hash); rc != 0)
    return rc;
  // (5) cert1.
  const uint64_t p1 = p + entry_size(g_img_info);
  uint64_t size1 = 0;
  if (uint32_t rc = cert_entry(container, p1, true, &size1); rc != 0) return rc;
  // Must run before the next cert_entry call, which replaces the g_cert_img_info that cert1_verify
  // reads. It fills in the key that cert2 is held to.
  if (uint32_t rc = cert1_verify(container + p1, uint32_t(size1), &g_cert1_info); rc != 0) return rc;
  // (6) cert2.
  const uint64_t p2 = p1 + size1;
  uint64_t size2 = 0;
  if (uint32_t rc = cert_entry(container, p2, false, &size2); rc != 0) return rc;
  if (uint32_t rc = cert2_verify(container + p2, uint32_t(size2), &g_cert1_info, &g_cert2_info, flags); rc != 0)
    return rc;
  // (7)
  if (g_cert2_info.hdr_hash_len != sizeof hdr_hash ||
      memcmp(g_cert2_info.hdr_hash, hdr_hash, sizeof hdr_hash) != 0)
    return SECLIB_ERR_HDR_HASH;
  return 0;
}

}  // namespace

uint32_t seclib_set_oemkey(const uint8_t *key, uint32_t len) {
  if (!key || len != sizeof g_sec_oemkey) return SECLIB_ERR_OEMKEY_LEN;
  // Compared byte for byte with a certificate's modulus in key_hash_vfy, so the key is expected
  // most significant byte first.
  memcpy(g_sec_oemkey, key, sizeof g_sec_oemkey);
  return 0;
}

uint32_t seclib_get_img_info(const uint8_t *hdr, uint32_t, sec_img_info *info) {
  sec_img_hdr h;
  // The length argument is not consulted: callers establish beforehand that a header's bytes are
  // present. Copying avoids any alignment demand on the container.
  memcpy(&h, hdr, sizeof h);
  if (h.magic != SEC_IMG_MAGIC || h.ext_magic != SEC_IMG_EXT_MAGIC) {
    info->valid = 0;
    info->img_type = 0;
    info->aligned_size = 0;
    info->word64 = 1;
    memset(info->name, 0, sizeof info->name);
    memcpy(info->name, "NULL", 4);
    return 0;
  }
  info->valid = 1;
  info->hdr_size = h.hdr_size;
  info->img_type = h.img_type;
  // In 64 bits; a size no u32 holds lies past every container.
  const uint64_t aligned = h.align ? (uint64_t(h.data_size) + h.align - 1) / h.align * h.align : 0;
  // Data size 1000 with align 16 gives 1015 / 16 * 16 = 1008; align 0 gives 0. A clamped size plus
  // a non-zero header exceeds any g_file_len, so in_image refuses it.
  info->aligned_size = aligned > UINT32_MAX ? UINT32_MAX : uint32_t(aligned);
  info->word64 = h.word64;
  memcpy(info->name, h.name, sizeof info->name);
  return 0;
}

uint32_t seclib_calc_hash(const uint8_t *data, uint32_t len, uint32_t pad, uint8_t *out, uint32_t outlen) {
  if (outlen < SECLIB_SHA256_BYTES) return 0xFFFFFFFF;
  // Beyond this range check, the value of pad only selects between plain and zero-padded hashing;
  // it is not a byte count.
  if (pad > 15) return SECLIB_ERR_PAD;
  int err;
  if (pad == 0) {
    err = sha256(data, len, out);
  } else {
    // For len 20, whole is 16: one full block is hashed, then a tail of 4 data bytes and 12 zeros.
    const uint32_t whole = len / Hash_block * Hash_block;
    uint8_t tail[Hash_block] = {};
    memcpy(tail, data + whole, len - whole);
    hash_state md;
    err = sha256_init(&md);
    if (err == CRYPT_OK && whole) err = sha256_process(&md, data, whole);
    if (err == CRYPT_OK) err = sha256_process(&md, tail, sizeof tail);
    if (err == CRYPT_OK) err = sha256_done(&md, out);
  }
  // A libtomcrypt error code is passed on unchanged as the status.
  if (err != CRYPT_OK) return uint32_t(err);
  HLOG(Tag_boot, "[%s] dump hash...", "SEC_BOOT");
  for (int half = 0; half < 2; ++half) {
    char line[16 * 3 + 1];
    size_t used = 0;
    for (int i = 0; i < 16; ++i)
      used += size_t(snprintf(line + used, sizeof line - used, "%x ", out[half * 16 + i]));
    HLOG(Tag_boot, "%s", line);
  }
  return 0;
}

uint32_t sec_img_auth_init(const uint8_t *container, const char *name, uint32_t flags) {
  // (1)
  reset_state();
  // The bounds checks inside rely on g_file_len, which the caller must have set for this
  // container.
  const uint32_t rc = auth_init(container, name, flags);
  // (8)
  const char *shown = name ? name : "(null)";
  if (rc != 0) {
    HERR(Tag_boot, "[%s] image %s auth init fail (0x%x)", "SEC_BOOT", shown, rc);
    sec_clear_pubk();
    return rc;
  }
  HLOG(Tag_boot, "[%s] image %s auth init pass", "SEC_BOOT", shown);
  return 0;
}

uint32_t sec_img_auth(const uint8_t *data, uint32_t size) {
  uint8_t hash[SECLIB_SHA256_BYTES];
  // Needs a preceding successful sec_img_auth_init, which leaves the signed data hash in
  // g_cert2_info.
  uint32_t rc = seclib_calc_hash(data, size, 0, hash, sizeof hash);
  if (rc == 0 &&
      (g_cert2_info.data_hash_len != sizeof hash || memcmp(hash, g_cert2_info.data_hash, sizeof hash) != 0))
    rc = SECLIB_ERR_IMG_HASH;
  if (rc == 0) {
    HLOG(Tag_boot, "[%s][oem] img auth pass", "SEC_BOOT");
    return 0;
  }
  HERR(Tag_boot, "[%s][oem] img auth fail (0x%x)", "SEC_BOOT", rc);
  // A failure drops the installed key, while a pass leaves it in place.
  sec_clear_pubk();
  return rc;
}

uint32_t htee_sec_img_auth(uint8_t *container, const char *name, uint32_t flags, uint32_t *offset,
                           uint32_t *length, uint32_t file_len) {
  // (1)
  g_file_len = file_len;
  // (2)
  uint32_t rc = sec_img_auth_init(container, name, flags);
  if (rc != 0) {
    HERR(Tag_boot, "[%s] cert chain vfy failed, ret = %d", "SEC_BOOT", int(rc));
    return rc;
  }
  // (3) The named entry's data, where it stands in the container.
  const uint32_t data_at = g_img_pos + g_img_info.hdr_size;
  // auth_init has checked that header and aligned data lie inside the container, so neither the
  // sum nor the read leaves it. The alignment padding is hashed too.
  rc = sec_img_auth(container + data_at, g_img_info.aligned_size);
  if (rc != 0) {
    HERR(Tag_boot, "[%s] img vfy failed, ret = %d", "SEC_BOOT", int(rc));
    return rc;
  }
  // (4)
  if (offset) *offset = data_at;
  // The aligned size, so it can exceed the header's data_size. Both outputs are optional and stay
  // untouched on failure.
  if (length) *length = g_img_info.aligned_size;
  return 0;
}
