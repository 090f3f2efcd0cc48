// Where a TA is installed, and the TA managers that read its image.
//
//   kind 1 legacy     the tee name begins with "tee" and is the configured
//                     legacy TA's: "/data/vendor/pqs/<name>/tee"
//   kind 2 system     "<root>/pqs/ta/<32 hex digits>.ta", the root "/system"
//                     when ta_root_selector is 6, else "/vendor"
//   kind 3 installed  "/data/vendor/pqs/ta/<32 hex digits>.ta", under the
//                     storage server's encryption
//   kind 0            none of them
//
// The first that applies wins. Nothing in this system configures a legacy
// TA: its record is empty, so kind 1 is never chosen, and the legacy
// manager refuses every request of the verify server.
#pragma once

#include <cstdint>
#include <memory>

#include "kern/types.h"
#include "sec_cert_store.h"
#include "sec_utils.h"
#include "tee_uuid.h"

// The root of the system TAs: 6 selects "/system", any other value
// "/vendor". 7 until main sets it from the program's argument.
extern int32_t ta_root_selector;
constexpr int32_t Ta_root_system = 6;

enum Ta_install_kind : int {
  TA_NOT_INSTALLED = 0,
  TA_LEGACY = 1,
  TA_SYSTEM = 2,
  TA_INSTALLED = 3,
};

constexpr const char *Sec_data_root = "/data/vendor/pqs";
constexpr const char *Sec_installed_dir = "/data/vendor/pqs/ta";
constexpr unsigned Sec_path_max = 128;  // paths are built in buffers of this size

// The one legacy TA a device may name: nothing fills it in this system.
struct Sec_legacy_ta_record {
  char name[41];
  TEE_UUID uuid;
};
const Sec_legacy_ta_record &sec_legacy_ta();

// The image file found for kinds 2 and 3 stays open in *found (when given),
// for the kind's manager to read (Sec_ta_mgr_base::keep_found_file).
Ta_install_kind select_install_kind(const TEE_UUID *uuid, const char *tee_name,
                                    Vfs_file *found = nullptr);

class Sec_ta_mgr_base {
 public:
  virtual ~Sec_ta_mgr_base() = default;
  // The TA's whole file into a new dataspace in `slot` (the file's own size
  // in *size): 0; -1 "invalid parameters"; -2 "fail to read file %s".
  virtual int query_ta_content(const TEE_UUID *uuid, const char *tee_name, kern::Cap_idx &slot,
                               uint64_t *size) = 0;
  // A deep copy of the stored certificate of this hash into `rec`: 0, or -1
  // ("param error", "Get Cert Failed!", or no such certificate).
  virtual int get_cert(const TEE_UUID *uuid, const char *tee_name, const uint8_t *hash,
                       uint32_t hash_len, Sec_cert_slot *rec);
  // Non-zero when the certificate is accepted: 0 for none; with a
  // certificate store every certificate ("disable verify ca cert").
  virtual int verify_cert(const uint8_t *der, uint32_t size);
  // The file select_install_kind found and left open: query_ta_content reads
  // it when it is the image's path, and it is closed with the manager.
  void keep_found_file(Vfs_file &&f) { found_ = std::move(f); }
  // That file, read or not; it stays open until the caller closes it.
  Vfs_file take_found_file() { return std::move(found_); }

 protected:
  Vfs_file found_;
};

class Sec_legacy_ta_mgr : public Sec_ta_mgr_base {
 public:
  int query_ta_content(const TEE_UUID *uuid, const char *tee_name, kern::Cap_idx &slot,
                       uint64_t *size) override;
};

class Sec_system_ta_mgr : public Sec_ta_mgr_base {
 public:
  int query_ta_content(const TEE_UUID *uuid, const char *tee_name, kern::Cap_idx &slot,
                       uint64_t *size) override;
};

class Sec_third_ta_mgr : public Sec_ta_mgr_base {
 public:
  int query_ta_content(const TEE_UUID *uuid, const char *tee_name, kern::Cap_idx &slot,
                       uint64_t *size) override;
};

// The manager of a kind (kinds 1 to 3), or null.
std::unique_ptr<Sec_ta_mgr_base> make_ta_mgr(Ta_install_kind kind);

// The path of a TA's image of kind 2 or 3 (false for another kind).
bool ta_image_path(Ta_install_kind kind, const TEE_UUID *uuid, char (&path)[Sec_path_max]);

bool uuid_is_zero(const TEE_UUID *uuid);
