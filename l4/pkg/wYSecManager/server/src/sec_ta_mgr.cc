// The install kinds and the TA managers.
#include "sec_ta_mgr.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "kern/caps.h"
#include "sec_utils.h"
#include "wy_log.h"

// Finds where a TA's image is installed and reads it from there. select_install_kind probes the
// places in a fixed order and can leave the file it found open; make_ta_mgr turns the resulting
// kind into a manager, whose query_ta_content builds the path again and reads the file into a
// dataspace. For system and installed TAs both sides take the path from ta_image_path, so
// ta_root_selector must not change between the choice and the read.
int32_t ta_root_selector = 7;

namespace {

const Sec_legacy_ta_record Legacy_ta{};

const char *system_root() { return ta_root_selector == Ta_root_system ? "/system" : "/vendor"; }

}  // namespace

const Sec_legacy_ta_record &sec_legacy_ta() { return Legacy_ta; }

bool uuid_is_zero(const TEE_UUID *uuid) {
  static const TEE_UUID zero{};
  // A null pointer counts as zero, so a caller that passes this test may dereference uuid.
  return !uuid || memcmp(uuid, &zero, sizeof(zero)) == 0;
}

bool ta_image_path(Ta_install_kind kind, const TEE_UUID *uuid, char (&path)[Sec_path_max]) {
  char hex[33];
  tee_uuid_hex(uuid, hex);
  // The longest result is the installed one: 20 characters of directory and slash, 32 digits and
  // ".ta" make 55, well inside the 128 of path.
  if (kind == TA_SYSTEM) snprintf(path, sizeof(path), "%s/%s/%s.ta", system_root(), "pqs/ta", hex);
  else if (kind == TA_INSTALLED) snprintf(path, sizeof(path), "%s/%s.ta", Sec_installed_dir, hex);
  else return false;
  return true;
}

Ta_install_kind select_install_kind(const TEE_UUID *uuid, const char *tee_name, Vfs_file *found) {
  const Sec_legacy_ta_record &legacy = sec_legacy_ta();
  // Tested before the UUID, because a TA named by its legacy name arrives with a zero UUID and
  // would be turned away by the next test.
  if (tee_name && strncmp(tee_name, "tee", 3) == 0 && str_equal(tee_name, legacy.name))
    return TA_LEGACY;
  if (uuid_is_zero(uuid)) return TA_NOT_INSTALLED;
  // The order gives the system image precedence: when a UUID has a file in both places, the
  // installed one is not looked at.
  for (Ta_install_kind kind : {TA_SYSTEM, TA_INSTALLED}) {
    char path[Sec_path_max];
    ta_image_path(kind, uuid, path);
    if (is_vfs_file_exist(path, found)) {
      wy_pf_log_msg(WY_LOG_DEBUG, "ta is installed in path '%s'\n", path);
      return kind;
    }
  }
  return TA_NOT_INSTALLED;
}

std::unique_ptr<Sec_ta_mgr_base> make_ta_mgr(Ta_install_kind kind) {
  switch (kind) {
    // The nothrow new gives null when memory runs out, the same answer as for an unknown kind, so
    // callers test the pointer once for both.
    case TA_LEGACY: return std::unique_ptr<Sec_ta_mgr_base>(new (std::nothrow) Sec_legacy_ta_mgr);
    case TA_SYSTEM: return std::unique_ptr<Sec_ta_mgr_base>(new (std::nothrow) Sec_system_ta_mgr);
    case TA_INSTALLED: return std::unique_ptr<Sec_ta_mgr_base>(new (std::nothrow) Sec_third_ta_mgr);
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// What every manager does alike
// ---------------------------------------------------------------------------

int Sec_ta_mgr_base::get_cert(const TEE_UUID *, const char *, const uint8_t *hash, uint32_t hash_len,
                              Sec_cert_slot *rec) {
  if (!hash || hash_len == 0 || !rec) {
    WY_LOG_ERR("param error\n");
    return -1;
  }
  Sec_cert_store *store = Sec_cert_store::instance();
  if (!store) {
    WY_LOG_ERR("Get Cert Failed!\n");
    return -1;
  }
  // The lookup goes by hash alone, without the UUID or the name, and every failure of the store
  // becomes -1.
  return store->get_cert_by_hash(hash, hash_len, rec) == 0 ? 0 : -1;
}

int Sec_ta_mgr_base::verify_cert(const uint8_t *der, uint32_t size) {
  if (!der || size == 0) return 0;
  if (!Sec_cert_store::instance()) {
    WY_LOG_ERR("Get Cert Failed!\n");
    return 0;
  }
  wy_pf_log_msg(WY_LOG_INFO, "disable verify ca cert\n");
  return 1;
}

// ---------------------------------------------------------------------------
// The managers
// ---------------------------------------------------------------------------

namespace {

int read_image(const char *path, kern::Cap_idx &slot, uint64_t *size, Vfs_file *found) {
  // When found holds this very path its descriptor is read instead of a new open, and it stays
  // open there for take_found_file.
  if (read_vfs_file_ds(path, slot, size, found) != 0) {
    WY_LOG_ERR("fail to read file %s\n", path);
    return -2;
  }
  return 0;
}

int read_kind(Ta_install_kind kind, const TEE_UUID *uuid, kern::Cap_idx &slot, uint64_t *size,
              Vfs_file *found) {
  if (uuid_is_zero(uuid)) {
    WY_LOG_ERR("invalid parameters\n");
    return -1;
  }
  char path[Sec_path_max];
  // The result needs no test: the callers pass only TA_SYSTEM and TA_INSTALLED, the two kinds that
  // have a path.
  ta_image_path(kind, uuid, path);
  return read_image(path, slot, size, found);
}

}  // namespace

// The verify server's requests come with an empty slot, which this manager
// refuses: legacy images are not served.
int Sec_legacy_ta_mgr::query_ta_content(const TEE_UUID *, const char *tee_name, kern::Cap_idx &slot,
                                        uint64_t *size) {
  if (str_is_empty(tee_name) || !kern::cap_valid(slot)) {
    WY_LOG_ERR("invalid parameters\n");
    return -1;
  }
  char path[Sec_path_max];
  snprintf(path, sizeof(path), "%s/%s/tee", Sec_data_root, tee_name);
  return read_image(path, slot, size, &found_);
}

int Sec_system_ta_mgr::query_ta_content(const TEE_UUID *uuid, const char *, kern::Cap_idx &slot,
                                        uint64_t *size) {
  return read_kind(TA_SYSTEM, uuid, slot, size, &found_);
}

int Sec_third_ta_mgr::query_ta_content(const TEE_UUID *uuid, const char *, kern::Cap_idx &slot,
                                       uint64_t *size) {
  // What lands in the slot is still under the storage server's encryption; package_query_ta
  // removes it afterwards with storage_decrypt.
  return read_kind(TA_INSTALLED, uuid, slot, size, &found_);
}
