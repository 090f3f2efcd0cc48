// Verify_info: the verification context of one TA image. It attaches the
// image, parses its trailer and encryption block (ta_image_format.h),
// unwraps the content key, and offers the single checks the verification
// pipeline runs in order (verify_ta, sec_verify.h) and the in-place
// decryption of the body.
//
// Its results are its own codes (Vinfo::*); they share numbers with
// Sec_verify_code but not meanings, and verify_ta maps them.
//
// The image's size S is the file's size: a dataspace is made of whole
// pages, so the size travels with the image instead of being taken from
// the dataspace.
#pragma once

#include <cstdint>
#include <memory>

#include "kern/types.h"
#include "sec_cert_store.h"
#include "sec_utils.h"
#include "ta_image_format.h"
#include "tee_uuid.h"

class Sec_ta_mgr_base;

namespace Vinfo {
constexpr int Ok = 0;
constexpr int Null_out = 1;             // get_uuid, get_tee_name
constexpr int No_content_key = 1;       // aes_ctr_decrypt
constexpr int Cert_not_settable = 1;    // set_cert
constexpr int No_memory = 2;            // get_cert
constexpr int No_trailer = 3;
constexpr int Unknown_protocol = 4;     // verify_imge_type
constexpr int Blacklisted = 6;
constexpr int Not_whitelisted = 7;
constexpr int No_cert = 8;              // get_cert, verify_signature
constexpr int Cert_refused = 9;         // verify_cert
constexpr int Bad_cert_type = 11;       // verify_signature
constexpr int Bad_signature = 12;
constexpr int No_stored_counter = 13;
constexpr int Type_mismatch = 14;       // verify_imge_type
constexpr int No_image_counter = 14;    // verify_counter
constexpr int Rollback = 15;
constexpr int Crypto_failed = 2000;     // a digest or the cipher failed
}  // namespace Vinfo

constexpr unsigned Sec_tee_name_max = 40;
constexpr int32_t Sec_counter_unset = -1;

class Verify_info {
 public:
  // A new context of the image in `image` (`size` bytes of it), or null when
  // it cannot be made ("Unknown Exception"). A bad trailer or block never
  // fails it: the checks report them.
  static std::unique_ptr<Verify_info> create(const TEE_UUID *uuid, const char *tee_name,
                                             kern::Cap_idx image, uint64_t size,
                                             Sec_ta_mgr_base *mgr);
  ~Verify_info();
  Verify_info(const Verify_info &) = delete;
  Verify_info &operator=(const Verify_info &) = delete;

  int get_uuid(TEE_UUID *out) const;
  int get_tee_name(char *out) const;  // out holds Sec_tee_name_max + 1 bytes

  int verify_imge_type() const;
  int verify_blacklist() const;
  int verify_whitelist() const;

  int get_cert();
  int set_cert(uint32_t type, const uint8_t *der, uint32_t size);
  uint32_t get_cert_type() const;
  bool is_cert_valid() const;
  int verify_cert() const;
  int verify_signature() const;

  int32_t load_stored_counter();
  int32_t get_image_counter() const { return image_counter_; }
  int verify_counter();

  int aes_ctr_decrypt();

  bool trailer_valid() const { return trailer_valid_; }
  bool encrypted() const { return encrypted_; }
  uint32_t protocol() const { return protocol_; }
  uint32_t size() const { return size_; }
  // The body that aes_ctr_decrypt deciphers: S-473 bytes, or S-160 without
  // a valid trailer.
  uint32_t body_size() const;
  const Ta_content_key_blob &key_blob() const { return key_blob_.value; }

 private:
  Verify_info(const TEE_UUID *uuid, const char *tee_name, kern::Cap_idx image, uint64_t size,
              Sec_ta_mgr_base *mgr);
  void parse_trailer(bool loud);
  void parse_enc_block();

  bool trailer_valid_ = false;
  // The attached image and its size S; a reference of its own to the image.
  uint8_t *image_ = nullptr;
  uint32_t size_ = 0;
  kern::Cap_idx image_cap_;
  Sec_region_holder region_;
  TEE_UUID uuid_{};
  char tee_name_[Sec_tee_name_max + 1] = {};
  int32_t stored_counter_ = Sec_counter_unset;
  int32_t image_counter_ = Sec_counter_unset;
  uint32_t protocol_ = 0;
  // Fields of the trailer, pointing into the image.
  const uint8_t *type_digest_ = nullptr;
  const uint8_t *cert_hash_ = nullptr;
  const uint8_t *signature_ = nullptr;
  std::unique_ptr<Sec_cert_slot> cert_;  // owned, with its DER copy
  Sec_ta_mgr_base *mgr_;                 // not owned
  bool encrypted_ = false;
  Ta_enc_header enc_header_{};
  Sec_secret<Ta_content_key_blob> key_blob_;  // wiped when the context goes; never logged
};
