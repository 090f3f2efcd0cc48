// The verification pipeline: package_query_ta, verify_ta, unpack_ta.
#include "sec_verify.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "kern/kip.h"
#include "sec_cert_store.h"
#include "sec_exempt.h"
#include "sec_ta_mgr.h"
#include "sec_utils.h"
#include "sec_verify_policy.h"
#include "secure_store.h"
#include "vfs_share_memory.h"
#include "verify_info.h"
#include "wy_log.h"
#include "wy_sst.h"

// ---------------------------------------------------------------------------
// The exempt TAs
// ---------------------------------------------------------------------------

const Sec_rpmb_exempt Sec_rpmb_exempt_table[Sec_rpmb_exempt_count] = {
    {Sec_uuid_keymaster, "KEYMASTER"},   {Sec_uuid_keymaster, "KEYMASTER"},
    {Sec_uuid_gatekeeper, "GATEKEEPER"}, {Sec_uuid_wyagent, "WYAGENT"},
    {Sec_uuid_fp_service, "FP_SERVICE"}, {Sec_uuid_fp_drive, "FP_DRIVE"},
    {Sec_uuid_km_key_manager, "KM_KEY_MANAGER"},
};

bool in_exempt_table(const TEE_UUID &uuid, unsigned first, unsigned last) {
  // Both bounds are inclusive. KEYMASTER fills rows 0 and 1, so the range 0 to 0 means KEYMASTER
  // alone, while 1 to 6 covers every TA of the table, KEYMASTER included.
  for (unsigned i = first; i <= last && i < Sec_rpmb_exempt_count; ++i)
    if (memcmp(&Sec_rpmb_exempt_table[i].uuid, &uuid, sizeof(uuid)) == 0) return true;
  return false;
}

// The normal world names its fingerprint TA; the image still has to carry a
// valid signature, so the exemption only skips the RPMB key's state.
bool is_fp_ta(const TEE_UUID &uuid) {
  uint8_t fp[sizeof(TEE_UUID)] = {};
  int r = vfs_ioctl("/dev/tz_vfs", TZ_VFS_IOCTL_FP_UUID, fp);
  // vfs_ioctl reports its own failures as 1, 3 and 4 and passes a non-negative ioctl result
  // through, so only 0 is taken as an answer.
  if (r != 0) {
    WY_LOG_ERR("Failed to get fp uuid,err:%d\n", r);
    return false;
  }
  return memcmp(fp, &uuid, sizeof(uuid)) == 0;
}

// ---------------------------------------------------------------------------
// The core object
// ---------------------------------------------------------------------------

Sec_mgr_tee_core::Sec_mgr_tee_core() {
  const uint64_t t0 = kern::kip_clock();
  load_secure_store();
  const uint64_t us = kern::kip_clock() - t0;
  // The clock counts microseconds; the remainder is padded to three digits, so 12034 prints as
  // 12.034 and not 12.34.
  printf("Secmanager Initialization total spent %" PRIu64 ".%03" PRIu64 " ms\n", us / 1000, us % 1000);
  fflush(stdout);
}

// Only the verify thread asks, under the package mutex.
Sec_mgr_tee_core *Sec_mgr_tee_core::instance() {
  static Sec_mgr_tee_core *core = nullptr;
  // The constructor already loads the store, hence the else: each call makes one attempt. After a
  // failed allocation core stays null and the next call tries again.
  if (!core) core = new (std::nothrow) Sec_mgr_tee_core;
  else load_secure_store();
  return core;
}

bool Sec_mgr_tee_core::store_ready() const { return Secure_store_partition::instance().is_ready(); }

// ---------------------------------------------------------------------------
// verify_ta and unpack_ta
// ---------------------------------------------------------------------------

namespace {

// Step 7 of verify_ta: the RPMB key's state, and with a usable key the
// anti-rollback counter.
Sec_verify_code check_rpmb_and_counter(Verify_info &vi, Sec_mgr_tee_core &core, const TEE_UUID &uuid) {
  const int status = get_rpmb_status();
  if (status == RPMB_KEY_NOT_PROGRAMMED) {
    WY_LOG_ERR("The rpmb key has not been initialized.\n");
    // The conditional applies to the whole "or", and the normal world is asked for its fingerprint
    // UUID only when the table has no match. SEC_VERIFY_OK here also passes over the anti-rollback
    // counter, as do the other exemptions below.
    return in_exempt_table(uuid, 1, 6) || is_fp_ta(uuid) ? SEC_VERIFY_OK : SEC_VERIFY_RPMB_UNUSABLE;
  }
  if (status != RPMB_KEY_OK) {
    if (status == RPMB_KEY_AUTH_FAILURE) WY_LOG_ERR("rpmb key does not match,cannot read or write rpmb.\n");
    else WY_LOG_ERR("rpmb status is unknown, please check the driver.\n");
    // With a mismatched key or an unknown state the exemption shrinks to row 0, KEYMASTER; the
    // other TAs of the table are refused.
    return in_exempt_table(uuid, 0, 0) ? SEC_VERIFY_OK : SEC_VERIFY_RPMB_UNUSABLE;
  }
  wy_pf_log_msg(WY_LOG_DEBUG, "The rpmb key has been initialized.\n");
  if (!core.store_ready()) {
    // The key is usable but the store that holds the counters is not: again only KEYMASTER goes
    // on, without a counter check.
    if (in_exempt_table(uuid, 0, 0)) return SEC_VERIFY_OK;
    WY_LOG_ERR("Secure storage is not ready\n");
    return SEC_VERIFY_RPMB_UNUSABLE;
  }
  // An unreadable counter refuses the TA just as a rollback does, with the same code; only the log
  // tells them apart.
  if (vi.load_stored_counter() < 0) {
    WY_LOG_ERR("Failed to get stored counter\n");
    return SEC_VERIFY_COUNTER;
  }
  return vi.verify_counter() == Vinfo::Ok ? SEC_VERIFY_OK : SEC_VERIFY_COUNTER;
}

}  // namespace

// Runs the checks in a fixed order and returns the code of the first that fails. It takes no lock
// itself: callers must hold the package mutex, on which Sec_mgr_tee_core::instance relies.
Sec_verify_code verify_ta(Verify_info *vi) {
  // (1)
  if (!vi) return SEC_VERIFY_INTERNAL;
  // Called even when the policy leaves out the counter check, so each verification also retries a
  // store start-up that has not succeeded.
  Sec_mgr_tee_core *core = Sec_mgr_tee_core::instance();
  if (!core) {
    WY_LOG_ERR("system error.\n");
    return SEC_VERIFY_RPMB_UNUSABLE;
  }
  const Sec_verify_policy *policy = Sec_verify_policy::instance();
  if (!policy) {
    WY_LOG_ERR("system error.\n");
    return SEC_VERIFY_INTERNAL;
  }
  // The managers' get_cert returns -1 both for a missing store and for an unknown hash; testing
  // the store here keeps the first from being reported as SEC_VERIFY_NO_CERT.
  if (!Sec_cert_store::instance()) {
    WY_LOG_ERR("Failed to load certificate store.\n");
    return SEC_VERIFY_INTERNAL;
  }
  // (2)
  TEE_UUID uuid;
  // The name only has to be readable; uuid is kept for the exemptions of step 7.
  char name[Sec_tee_name_max + 1] = {};
  if (!vi->trailer_valid()) {
    WY_LOG_ERR("ta data format is invalid.\n");
    return SEC_VERIFY_BAD_FORMAT;
  }
  if (vi->get_uuid(&uuid) != Vinfo::Ok) {
    WY_LOG_ERR("Failed to get uuid.\n");
    return SEC_VERIFY_BAD_FORMAT;
  }
  if (vi->get_tee_name(name) != Vinfo::Ok) {
    WY_LOG_ERR("Failed to get tee_name.\n");
    return SEC_VERIFY_BAD_FORMAT;
  }
  // (3)
  if (vi->verify_imge_type() != Vinfo::Ok) {
    WY_LOG_ERR("image type does not match.\n");
    return SEC_VERIFY_TYPE_MISMATCH;
  }
  // (4), (5)
  if (policy->blacklist_check()) {
    int r = vi->verify_blacklist();
    if (r == Vinfo::Blacklisted) {
      WY_LOG_ERR("TA is in the blacklist.\n");
      return SEC_VERIFY_BLACKLISTED;
    }
    // A list that cannot be evaluated refuses the TA too: any result other than Ok or Blacklisted
    // ends as an internal error.
    if (r != Vinfo::Ok) {
      WY_LOG_ERR("system error.\n");
      return SEC_VERIFY_INTERNAL;
    }
  }
  if (policy->whitelist_check()) {
    wy_pf_log_msg(WY_LOG_INFO, "TA whitelist verify enable.\n");
    int r = vi->verify_whitelist();
    if (r == Vinfo::Not_whitelisted) {
      WY_LOG_ERR("TA is not in the whitelist.\n");
      return SEC_VERIFY_NOT_WHITELISTED;
    }
    if (r != Vinfo::Ok) {
      WY_LOG_ERR("system error.\n");
      return SEC_VERIFY_INTERNAL;
    }
  }
  // (6)
  if (vi->get_cert() != Vinfo::Ok) {
    WY_LOG_ERR("Certificate does not exist.\n");
    return SEC_VERIFY_NO_CERT;
  }
  if (!vi->is_cert_valid()) {
    WY_LOG_ERR("Certificate is invalid.\n");
    return SEC_VERIFY_CERT_INVALID;
  }
  // With the issuer check off, verify_cert is not called at all; the signature check below has no
  // such switch.
  if (policy->issuer_check() && vi->verify_cert() != Vinfo::Ok) {
    WY_LOG_ERR("Certificate issuer can not be trusted.\n");
    return SEC_VERIFY_ISSUER_UNTRUSTED;
  }
  if (vi->verify_signature() != Vinfo::Ok) {
    WY_LOG_ERR("Signature verification failed.\n");
    return SEC_VERIFY_BAD_SIGNATURE;
  }
  // (7)
  if (policy->counter_check()) {
    Sec_verify_code r = check_rpmb_and_counter(*vi, *core, uuid);
    if (r != SEC_VERIFY_OK) return r;
  }
  // (8)
  wy_pf_log_msg(WY_LOG_INFO, "ta verify success.\n");
  return SEC_VERIFY_OK;
}

Sec_verify_code unpack_ta(Verify_info *vi) {
  if (!vi) return SEC_VERIFY_INTERNAL;
  // A plain body is already in its final form, so there is nothing to do and this is a success.
  if (!vi->encrypted()) return SEC_VERIFY_OK;
  // A failed decryption shares its code with the image type check of verify_ta; the caller's log
  // line tells which of them it was.
  if (vi->aes_ctr_decrypt() != Vinfo::Ok) return SEC_VERIFY_TYPE_MISMATCH;
  wy_pf_log_msg(WY_LOG_INFO, "ta unpack success.\n");
  return SEC_VERIFY_OK;
}

// ---------------------------------------------------------------------------
// package_query_ta
// ---------------------------------------------------------------------------

namespace {

// It also protects the unlocked static pointer in Sec_mgr_tee_core::instance, which verify_ta
// reaches.
std::mutex g_package_mutex;  // one package_query_ta at a time

// Step 4: the storage server removes its encryption of an installed image
// in place, through the security manager's own Usermap_dataspace.
bool storage_decrypt(const Vsd_query_request &req) {
  void *addr = nullptr;
  uint64_t ds_bytes = 0;
  // Detaches the image on every return below, so that no failure leaves it mapped here.
  Sec_region_holder region;
  if (attach_dataspace(req.ds, &addr, &ds_bytes, region) != 0) {
    WY_LOG_ERR("attach mem failed\n");
    return false;
  }
  // image_size is the file's own size and ds_bytes that of whole pages: with 4096-byte pages a
  // file of 5000 bytes sits in 8192, and only the 5000 are deciphered. The limit 0x500000 is 5
  // MiB, itself still accepted.
  if (req.image_size < 1 || req.image_size > Sec_installed_max || req.image_size > ds_bytes) {
    WY_LOG_ERR("too large ta file\n");
    return false;
  }
  char hex[33];
  tee_uuid_hex(&req.uuid, hex);
  // The 32 counts the digits of the UUID and leaves out the NUL that hex also holds.
  int r = sst_crypto_decrypt(addr, req.image_size, hex, 32);
  if (r != 0) {
    WY_LOG_ERR("ta dec failed, %d\n", r);
    return false;
  }
  return true;
}

}  // namespace

// The steps pass their work on through req: the UUID and name choose the file, ds and image_size
// then describe the image. A failure from step 4 on leaves an unfinished image in req.ds, so the
// result, not a valid slot, tells whether it may be used.
Sec_verify_code package_query_ta(Vsd_query_request &req) {
  std::lock_guard package(g_package_mutex);
  // (1)
  const Sec_verify_policy *policy = Sec_verify_policy::instance();
  if (!policy) return SEC_VERIFY_INTERNAL;
  // (2)
  Vfs_file found;
  Ta_install_kind kind = select_install_kind(&req.uuid, req.name, &found);
  if (kind == TA_NOT_INSTALLED) {
    WY_LOG_ERR("TA is not installed \n");
    return SEC_VERIFY_NOT_INSTALLED;
  }
  if (kind == TA_LEGACY) {
    const Sec_legacy_ta_record &legacy = sec_legacy_ta();
    // Written into the request itself, so that the later steps and the caller see the legacy TA's
    // UUID in place of the one that came in.
    req.uuid = legacy.uuid;
    if (!str_equal(legacy.name, req.name)) {
      WY_LOG_ERR("Can not find TA (%s) uuid\n", req.name);
      return SEC_VERIFY_NOT_INSTALLED;
    }
  }
  // (3)
  std::unique_ptr<Sec_ta_mgr_base> mgr = make_ta_mgr(kind);
  if (mgr) mgr->keep_found_file(std::move(found));
  if (!mgr || mgr->query_ta_content(&req.uuid, req.name, req.ds, &req.image_size) != 0) {
    WY_LOG_ERR("Can not find TA content\n");
    return SEC_VERIFY_NOT_INSTALLED;
  }
  // The image is in memory: its file's close need not hold up the checks.
  close_vfs_file_later(mgr->take_found_file());
  // (4)
  if (kind == TA_INSTALLED && !storage_decrypt(req)) {
    WY_LOG_ERR("third ta dec failed \n");
    return SEC_VERIFY_NOT_INSTALLED;
  }
  // (5)
  std::unique_ptr<Verify_info> vi = Verify_info::create(&req.uuid, req.name, req.ds, req.image_size, mgr.get());
  if (!vi) {
    WY_LOG_ERR("Can not get ta verify infomation. \n");
    return SEC_VERIFY_BAD_FORMAT;
  }
  // (6)
  if (policy->verify_enabled(&req.uuid, req.name)) {
    Sec_verify_code r = verify_ta(vi.get());
    if (r != SEC_VERIFY_OK) {
      WY_LOG_ERR("Failed to verify ta. \n");
      return r;
    }
  }
  // (7)
  Sec_verify_code r = unpack_ta(vi.get());
  if (r != SEC_VERIFY_OK) WY_LOG_ERR("Failed to decrypt ta. \n");
  // (8) The context and the manager go; the image stays in the slot.
  return r;
}
