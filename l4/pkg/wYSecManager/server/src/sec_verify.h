// The verification pipeline: one request of the verify server becomes a
// verified, decrypted TA image in a dataspace.
//
//   package_query_ta  where the TA is installed (sec_ta_mgr.h), its whole
//                     file read into a new dataspace, the storage server's
//                     encryption of an installed image removed, then
//   verify_ta         format, identity, the (off) black and white lists,
//                     certificate, signature, RPMB key state and the
//                     anti-rollback counter (Verify_info, verify_info.h),
//   unpack_ta         the AES-CTR decryption of an encrypted body.
#pragma once

#include <cstdint>

#include "kern/types.h"
#include "tee_uuid.h"

class Verify_info;

// Results of package_query_ta, verify_ta and unpack_ta.
enum Sec_verify_code : int {
  SEC_VERIFY_OK = 0,
  SEC_VERIFY_RPMB_UNUSABLE = 6,    // the RPMB key or the secure store, and the TA is not exempt
  SEC_VERIFY_BLACKLISTED = 7,
  SEC_VERIFY_NOT_WHITELISTED = 8,
  SEC_VERIFY_NO_CERT = 9,          // the signing certificate is not in the store
  SEC_VERIFY_CERT_INVALID = 10,
  SEC_VERIFY_ISSUER_UNTRUSTED = 11,
  SEC_VERIFY_NOT_INSTALLED = 12,   // also unreadable, or the storage decryption failed
  SEC_VERIFY_BAD_FORMAT = 13,      // no valid trailer, no Verify_info, no UUID or name
  SEC_VERIFY_TYPE_MISMATCH = 14,   // also a body that cannot be deciphered
  SEC_VERIFY_BAD_SIGNATURE = 15,
  SEC_VERIFY_COUNTER = 16,         // stored counter unreadable or rollback
  SEC_VERIFY_INTERNAL = 9999,
};

// What the verify server hands the pipeline.
struct Vsd_query_request {
  // Invalid on entry; the pipeline puts the image dataspace here and leaves
  // it there whatever the result (the verify server releases a refused one).
  kern::Cap_idx ds = kern::Cap_invalid;
  TEE_UUID uuid{};           // zero when the TA is named by a legacy name
  uint32_t name_len = 0;
  const char *name = nullptr;  // the tee name: NUL-terminated, at most 40 characters
  // The image's own size: dataspaces are made of whole pages.
  uint64_t image_size = 0;
};

// Serialised by the package mutex, taken inside the verify server's.
Sec_verify_code package_query_ta(Vsd_query_request &req);
Sec_verify_code verify_ta(Verify_info *vi);
Sec_verify_code unpack_ta(Verify_info *vi);

// The storage limit of an installed image, whose whole file is deciphered
// in the security manager's memory.
constexpr uint64_t Sec_installed_max = 0x500000;

// The process's secure store start-up: made at its first use (the line
// "Secmanager Initialization total spent ..." on standard output), every
// later use retries a start-up that has not succeeded yet.
class Sec_mgr_tee_core {
 public:
  static Sec_mgr_tee_core *instance();
  bool store_ready() const;

 private:
  Sec_mgr_tee_core();
};
