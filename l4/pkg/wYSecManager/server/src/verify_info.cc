// Verify_info: one TA image's trailer, encryption block and checks.
#include "verify_info.h"

#include <cstring>
#include <new>

#include "kern/caps.h"
#include "sec_exempt.h"
#include "sec_ta_mgr.h"
#include "sec_unwrap_key.h"
#include "sec_verify_policy.h"
#include "secure_store.h"
#include "ta_record_store.h"
#include "wy_crypto.h"
#include "wy_log.h"

namespace {

// A provider context, closed (and wiped by the provider) with its owner.
struct Cp_ctx {
  // Stays null until wy_pf_cp_open fills it; the destructor runs on every return path, so callers
  // need no close of their own.
  wy_cp_ctx *c = nullptr;
  ~Cp_ctx() { wy_pf_cp_close(c); }
};

// The 16-byte type digest of a text; 0 or the wy_digest result.
int digest16(const char *text, uint32_t len, uint8_t (&out)[Ta_type_digest_size]) {
  // Passed in as the room in out; the length that comes back is not looked at, only the result
  // code.
  uint32_t n = sizeof(out);
  return wy_digest(Sec_digest_md5, text, len, out, &n);
}

// A bytewise compare is enough: the fields of a TEE_UUID (4 + 2 + 2 + 8 bytes) fill its 16 bytes
// without padding.
bool same_uuid(const TEE_UUID &a, const TEE_UUID &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

std::unique_ptr<Verify_info> Verify_info::create(const TEE_UUID *uuid, const char *tee_name,
                                                 kern::Cap_idx image, uint64_t size,
                                                 Sec_ta_mgr_base *mgr) {
  try {
    // The constructor is private, so std::make_unique could not reach it. An image that cannot be
    // attached does not throw: the caller then gets an object whose trailer_valid() is false.
    return std::unique_ptr<Verify_info>(new Verify_info(uuid, tee_name, image, size, mgr));
  } catch (...) {
    WY_LOG_ERR("Unknown Exception\n");
    return nullptr;
  }
}

Verify_info::Verify_info(const TEE_UUID *uuid, const char *tee_name, kern::Cap_idx image,
                         uint64_t size, Sec_ta_mgr_base *mgr)
    : image_cap_(kern::cap_alloc()), mgr_(mgr) {
  // (1) A reference of its own to the image; the UUID and the tee name.
  if (uuid) uuid_ = *uuid;
  // tee_name_ is zero-filled and one byte longer than the limit, so a name cut at 40 characters
  // still ends in a NUL.
  if (!str_is_empty(tee_name)) strncpy(tee_name_, tee_name, Sec_tee_name_max);
  const Sec_verify_policy *policy = Sec_verify_policy::instance();
  // Needs uuid_ and tee_name_ set above. It only decides whether trailer errors are logged;
  // parsing and its outcome are the same either way. Without a policy object they are logged.
  const bool loud = !policy || policy->verify_enabled(&uuid_, tee_name_);
  // (2) The whole image attached; S is the file's size, which the
  // dataspace (whole pages) must hold.
  void *addr = nullptr;
  uint64_t ds_bytes = 0;
  // The order matters: the copied capability is what gets attached, and ds_bytes is known only
  // after the attach. The last test keeps the cast to the 32-bit size_ from cutting the size. On
  // failure image_ stays null and size_ 0, so the checks that need a trailer answer No_trailer.
  if (kern::cap_is_invalid(image_cap_) || !kern::cap_copy(image_cap_, image) ||
      attach_dataspace(image_cap_, &addr, &ds_bytes, region_) != 0 || size > ds_bytes ||
      size > UINT32_MAX) {
    WY_LOG_ERR("TA content is invalid .\n");
    return;
  }
  image_ = static_cast<uint8_t *>(addr);
  size_ = uint32_t(size);
  // (3), (4) to (6)
  parse_trailer(loud);
  parse_enc_block();
}

Verify_info::~Verify_info() {
  // Has to come before cert_ deletes the slot, because the DER bytes hang off it by a raw pointer.
  if (cert_) Sec_cert_store::clear_slot(cert_.get());
  // Detached here by hand: left to the member's own destructor, the mapping would go only after
  // the capability below had been dropped.
  region_.reset();
  if (!kern::cap_is_invalid(image_cap_)) kern::cap_drop(image_cap_);
}

// Sets trailer_valid_ only once size, magic and protocol have all passed. The methods that follow
// the trailer pointers test that flag first, since after an early return the pointers may still be
// null.
void Verify_info::parse_trailer(bool loud) {
  if (size_ < Ta_image_min) {
    if (loud) WY_LOG_ERR("TA content length is invalid .\n");
    return;
  }
  const uint8_t *t = image_ + size_ - Ta_trailer_size;
  uint32_t magic;
  // Copied rather than read through a cast pointer, as an image of arbitrary length can put the
  // trailer at an unaligned address.
  memcpy(&magic, t + offsetof(Ta_image_trailer, magic), sizeof(magic));
  if (magic != TA_TRAILER_MAGIC) {
    if (loud) WY_LOG_ERR("TA format does not support, please check the signature.\n");
    return;
  }
  memcpy(&image_counter_, t + offsetof(Ta_image_trailer, counter), sizeof(image_counter_));
  // This and the other trailer pointers refer to the mapped image, so they last only as long as
  // region_ stays attached.
  type_digest_ = t + offsetof(Ta_image_trailer, type_digest);
  cert_hash_ = t + offsetof(Ta_image_trailer, cert_hash);
  protocol_ = t[offsetof(Ta_image_trailer, protocol)];
  if (protocol_ > Ta_protocol_max) {
    if (loud)
      WY_LOG_ERR("verify protocol is not support, Please check the version of the signature tool.\n");
    return;
  }
  trailer_valid_ = true;
  signature_ = t + offsetof(Ta_image_trailer, signature);
}

// Every failure here is silent: the image is then taken as not encrypted.
void Verify_info::parse_enc_block() {
  // (4) Behind a valid trailer the block needs the whole 473 bytes; a file
  // shorter than that has none (the block would begin before the image).
  const uint8_t *block;
  // For an image of 1000 bytes with a valid trailer the block starts at 1000 - 473 = 527 and its
  // 160 bytes end at 687, where the trailer begins. Without a valid trailer the block is taken
  // from the very end, at 1000 - 160 = 840.
  if (trailer_valid_) {
    if (size_ < Ta_enc_block_back) return;
    block = image_ + size_ - Ta_enc_block_back;
  } else {
    if (size_ < Ta_enc_block_size) return;
    block = image_ + size_ - Ta_enc_block_size;
  }
  memcpy(&enc_header_, block, sizeof(enc_header_));
  if (!ta_enc_header_ok(enc_header_)) return;
  // (5) The content key, unwrapped through the provider.
  uint8_t plain[Ta_wrapped_key_size];
  // Goes in as the room in plain and comes back as the unwrapped length, which must cover a whole
  // key blob.
  uint32_t plain_len = sizeof(plain);
  Cp_ctx ctx;
  int r = wy_pf_cp_open(&ctx.c, WY_CP_CLASS_ASYM, WY_CP_AC_RSA_CRT);
  if (r == 0)
    r = wy_pf_cp_ac_rsadec_crt(ctx.c, Secmgr_unwrap_key, sizeof(Secmgr_unwrap_key),
                               block + sizeof(Ta_enc_header), Ta_wrapped_key_size, plain, &plain_len);
  Ta_content_key_blob &blob = key_blob_.value;
  if (r == 0 && plain_len >= sizeof(blob)) memcpy(&blob, plain, sizeof(blob));
  // Wiped before the result is tested, so the clear key does not stay on the stack on the failure
  // path either.
  sec_wipe(plain, sizeof(plain));
  if (r != 0 || plain_len < sizeof(blob)) return;
  // (6)
  encrypted_ = blob.version == Ta_key_blob_version && blob.mode == Ta_key_blob_mode_ctr &&
               ta_key_len_ok(blob.key_len) && blob.iv_len == Ta_key_blob_iv_len;
  // A blob whose fields do not fit is wiped at once, so key_blob() never hands out a key that
  // aes_ctr_decrypt would refuse.
  if (!encrypted_) sec_wipe(&blob, sizeof(blob));
}

// Mirrors the offsets of parse_enc_block: 1000 bytes give a body of 527 with a valid trailer and
// 840 without. An image too short for the block gives 0 instead of wrapping around.
uint32_t Verify_info::body_size() const {
  if (trailer_valid_) return size_ >= Ta_enc_block_back ? uint32_t(size_ - Ta_enc_block_back) : 0;
  return size_ >= Ta_enc_block_size ? uint32_t(size_ - Ta_enc_block_size) : 0;
}

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------

int Verify_info::get_uuid(TEE_UUID *out) const {
  if (!out) return Vinfo::Null_out;
  *out = uuid_;
  return Vinfo::Ok;
}

// With no tee name the result is still Ok but out is left untouched, so a caller should clear its
// buffer first. Otherwise all 41 bytes are copied, the NUL included.
int Verify_info::get_tee_name(char *out) const {
  if (!out) return Vinfo::Null_out;
  if (tee_name_[0]) memcpy(out, tee_name_, sizeof(tee_name_));
  return Vinfo::Ok;
}

// Ties the image to the requested TA. Under the UUID protocol the trailer must carry the digest of
// the UUID's hex text; under the name protocol nothing is compared here.
int Verify_info::verify_imge_type() const {
  if (!trailer_valid_) return Vinfo::No_trailer;
  if (protocol_ == Ta_protocol_name) return Vinfo::Ok;
  if (protocol_ != Ta_protocol_uuid) {
    WY_LOG_ERR("is not support verify protocol '%x'\n", protocol_);
    return Vinfo::Unknown_protocol;
  }
  char hex[33];
  tee_uuid_hex(&uuid_, hex);
  uint8_t d[Ta_type_digest_size];
  // Only the 32 digits are hashed; hex[33] has room for the NUL, which is not part of the digest.
  if (digest16(hex, 32, d) != 0) return Vinfo::Crypto_failed;
  return memcmp(d, type_digest_, sizeof(d)) == 0 ? Vinfo::Ok : Vinfo::Type_mismatch;
}

int Verify_info::verify_blacklist() const {
  if (!trailer_valid_) return Vinfo::No_trailer;
  if (protocol_ == Ta_protocol_name) {
    static const char Agent[] = "WYAGENT";
    uint8_t d[Ta_type_digest_size];
    // sizeof counts the NUL, so 1 is taken off and the 7 letters alone are hashed. Under the name
    // protocol the trailer holds only a digest, so the name is recognised by comparing digests.
    if (digest16(Agent, sizeof(Agent) - 1, d) != 0) return Vinfo::Crypto_failed;
    return memcmp(d, type_digest_, sizeof(d)) == 0 ? Vinfo::Blacklisted : Vinfo::Ok;
  }
  if (protocol_ == Ta_protocol_uuid)
    return same_uuid(uuid_, Sec_uuid_wyagent) ? Vinfo::Blacklisted : Vinfo::Ok;
  WY_LOG_ERR("is not support verify protocol '%x'\n", protocol_);
  return Vinfo::Ok;
}

// Passes only under the UUID protocol and only for the two UUIDs below. An image signed by name
// ends in the log line and is not whitelisted.
int Verify_info::verify_whitelist() const {
  if (!trailer_valid_) return Vinfo::No_trailer;
  if (protocol_ == Ta_protocol_uuid)
    return same_uuid(uuid_, Sec_uuid_wyagent) || same_uuid(uuid_, Sec_uuid_keymaster)
               ? Vinfo::Ok
               : Vinfo::Not_whitelisted;
  WY_LOG_ERR("is not support verify protocol '%x'\n", protocol_);
  return Vinfo::Not_whitelisted;
}

// ---------------------------------------------------------------------------
// Certificate and signature
// ---------------------------------------------------------------------------

int Verify_info::get_cert() {
  if (!trailer_valid_) {
    WY_LOG_ERR("TA content is invalid .\n");
    return Vinfo::No_trailer;
  }
  // A slot alone does not mean a certificate: a failed lookup leaves an empty one behind for the
  // next call to reuse. That is why der is tested too, here and in set_cert.
  if (cert_ && cert_->der) return Vinfo::Ok;
  if (!cert_) {
    cert_.reset(new (std::nothrow) Sec_cert_slot{});
    if (!cert_) {
      WY_LOG_ERR("Not enough memory.\n");
      return Vinfo::No_memory;
    }
  }
  // The lookup goes by the certificate hash in the trailer, together with the UUID and the tee
  // name.
  if (!mgr_ || mgr_->get_cert(&uuid_, tee_name_, cert_hash_, Ta_cert_hash_size, cert_.get()) != 0) {
    WY_LOG_ERR("Query Image Cert Not Exist !\n");
    return Vinfo::No_cert;
  }
  return Vinfo::Ok;
}

// Installs a private copy of the certificate, so the caller keeps its own buffer. The new slot is
// built aside and replaces cert_ only when the hash has succeeded; a failure leaves cert_ as it
// was. Returns 1 for bad arguments or a certificate already present, -1 without memory, or the
// digest's code.
int Verify_info::set_cert(uint32_t type, const uint8_t *der, uint32_t size) {
  if (!der || size == 0 || type > 5) return Vinfo::Cert_not_settable;
  if (cert_ && cert_->der) {
    WY_LOG_ERR("The certificate has been initialized and cannot be set.\n");
    return Vinfo::Cert_not_settable;
  }
  auto rec = std::unique_ptr<Sec_cert_slot>(new (std::nothrow) Sec_cert_slot{});
  uint8_t *copy = new (std::nothrow) uint8_t[size];
  if (!rec || !copy) {
    // Either allocation may have failed; delete[] on null does nothing, and rec frees itself.
    delete[] copy;
    WY_LOG_ERR("Not enough memory.\n");
    return -1;
  }
  memcpy(copy, der, size);
  rec->type = type;
  // From here the copy belongs to the slot, so the failure path below releases it through
  // clear_slot and not with delete[].
  rec->der = copy;
  rec->der_size = size;
  uint32_t n = sizeof(rec->hash);
  int r = wy_digest(Sec_digest_sha256, copy, size, rec->hash, &n);
  if (r != 0) {
    WY_LOG_ERR("Calculate hash failed !\n");
    Sec_cert_store::clear_slot(rec.get());
    return r;
  }
  rec->hash_len = n;
  // What can be here is only a slot without DER, left by a failed get_cert.
  if (cert_) Sec_cert_store::clear_slot(cert_.get());
  cert_ = std::move(rec);
  return Vinfo::Ok;
}

uint32_t Verify_info::get_cert_type() const { return cert_ ? cert_->type : 0; }

// Asks about the hash in the trailer, not about cert_, so it can be called before get_cert.
bool Verify_info::is_cert_valid() const {
  Sec_cert_store *store = trailer_valid_ ? Sec_cert_store::instance() : nullptr;
  if (!store) {
    WY_LOG_ERR("Get Cert Failed!\n");
    return false;
  }
  return store->is_cert_valid(cert_hash_, Ta_cert_hash_size);
}

int Verify_info::verify_cert() const {
  if (!trailer_valid_) return Vinfo::No_trailer;
  const uint8_t *der = cert_ ? cert_->der : nullptr;
  uint32_t n = cert_ ? cert_->der_size : 0;
  if (mgr_ && mgr_->verify_cert(der, n) != 0) return Vinfo::Ok;
  WY_LOG_ERR("Verify Cert Signature Failed !\n");
  return Vinfo::Cert_refused;
}

int Verify_info::verify_signature() const {
  if (!trailer_valid_) return Vinfo::No_trailer;
  if (!cert_ || !cert_->der) return Vinfo::No_cert;
  // set_cert accepts types 0 to 5, but a signature is checked only with types 1 to 4.
  if (cert_->type < 1 || cert_->type > 4) return Vinfo::Bad_cert_type;
  // Everything before the signature is covered, the trailer's other fields included. The body is
  // part of it, so the outcome depends on whether aes_ctr_decrypt has already rewritten it.
  const uint32_t signed_len = size_ - Ta_signature_size;
  if (verify_image(cert_->der, cert_->der_size, image_, signed_len, signature_, Ta_signature_size) != 0)
    return Vinfo::Bad_signature;
  return Vinfo::Ok;
}

// ---------------------------------------------------------------------------
// Anti-rollback counter
// ---------------------------------------------------------------------------

int32_t Verify_info::load_stored_counter() {
  int32_t c = Sec_counter_unset;
  // Set again on failure, so that a value the query may have written before failing is not taken
  // for a counter.
  if (query_ta_counter(Secure_store_partition::instance(), &uuid_, &c) != 0) c = Sec_counter_unset;
  stored_counter_ = c;
  return c;
}

// load_stored_counter must have run first, or the stored counter is still unset and the result is
// No_stored_counter. With 3 stored, an image counter of 2 is a rollback, 3 passes without a write,
// and 5 passes and asks the store to move to 5.
int Verify_info::verify_counter() {
  // (1) to (4)
  if (!trailer_valid_) return Vinfo::No_trailer;
  if (image_counter_ == Sec_counter_unset) {
    WY_LOG_ERR("VERIFY COUNTER Failed, image counter is not existed!\n");
    return Vinfo::No_image_counter;
  }
  if (stored_counter_ == Sec_counter_unset) {
    WY_LOG_ERR("VERIFY COUNTER Failed, storage counter is not existed!\n");
    return Vinfo::No_stored_counter;
  }
  if (image_counter_ < stored_counter_) {
    WY_LOG_ERR("VERIFY COUNTER Failed: image(%d) < storage(%d) !!!\n", image_counter_, stored_counter_);
    return Vinfo::Rollback;
  }
  // (5) A higher image counter raises the stored one.
  wy_pf_log_msg(WY_LOG_DEBUG, "VERIFY Counter Passed, image(%d) >= storage(%d)!!!\n", image_counter_,
                stored_counter_);
  if (stored_counter_ < image_counter_) {
    wy_pf_log_msg(WY_LOG_DEBUG, "Update counter value from (%d) to (%d)\n", stored_counter_,
                  image_counter_);
    if (update_ta_counter(Secure_store_partition::instance(), &uuid_, image_counter_) != 0)
      WY_LOG_ERR("UPDATE COUNTER Failed\n");
  }
  // (6)
  wy_pf_log_msg(WY_LOG_INFO, "VERIFY Counter Passed!\n");
  return Vinfo::Ok;
}

// ---------------------------------------------------------------------------
// Decryption
// ---------------------------------------------------------------------------

int Verify_info::aes_ctr_decrypt() {
  // (1)
  const Ta_content_key_blob &blob = key_blob_.value;
  if (!encrypted_ || blob.version != Ta_key_blob_version || blob.mode != Ta_key_blob_mode_ctr)
    return Vinfo::No_content_key;
  // (2) The body in place; the block and the trailer stay as they are.
  Cp_ctx ctx;
  int r = wy_pf_cp_open(&ctx.c, WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CTR);
  if (r != 0) {
    WY_LOG_ERR("failed !  wy_pf_cp_open returned %d\n", r);
    return Vinfo::Crypto_failed;
  }
  r = wy_pf_cp_sc_start(ctx.c, blob.key, blob.key_len, blob.iv, Ta_key_blob_iv_len, WY_CP_DECRYPT);
  if (r != 0) {
    WY_LOG_ERR("failed !  wy_pf_cp_sc_start returned %d\n", r);
    return Vinfo::Crypto_failed;
  }
  // Used twice in the call below: by value as the input length and by address as the output
  // length.
  uint32_t n = body_size();
  // Input and output are the same buffer, which works because CTR keeps the length. CTR is also
  // its own inverse, so a second call with the same key and IV would turn the body back into
  // ciphertext: decrypt once per context.
  r = wy_pf_cp_sc_finish(ctx.c, image_, n, image_, &n);
  if (r != 0) {
    WY_LOG_ERR("failed !  wy_pf_cp_sc_finish returned %d\n", r);
    return Vinfo::Crypto_failed;
  }
  return Vinfo::Ok;
}
