// The certificate store: the X.509 certificates TA images are signed with,
// loaded once from fixed ROM files, each found by the SHA-256 of its DER
// encoding (the value a TA image's trailer names), handed out as deep
// copies. Parsing, validity times and signatures go through mbedtls; a
// signature is RSA PKCS#1 v1.5 over the SHA-256 of the signed bytes
// (mbedtls's default for an RSA key), as the signing tool makes it.
//
//   slot 1-4   "rom/key_custom0" .. "rom/key_custom3"   type 3: u32 LE DER
//              length L (4 <= L <= 2048, at most the file less 4), then DER
//   slot 5-8   "rom/<32 hex digits>.cert"               type 2: DER
//   slot 9     "rom/drm_a_category.cert"                type 1
//   slot 10    "rom/hvn_drm.cert"                       type 2
//   CA slot    "rom/ca.cert", cycle-time slot "rom/cycle_time_cert.cert"
//              (type 5, DER; neither is searched by hash)
//
// One thread (the verify thread) uses the store; it has no lock.
#pragma once

#include <cstdint>

constexpr uint32_t Sec_cert_hash_len = 32;
constexpr uint32_t Sec_cert_der_max = 2048;  // the longest DER of a type 3 file

// One certificate; `der` is owned (null when the slot is empty).
struct Sec_cert_slot {
  uint32_t type = 0;
  uint32_t hash_len = 0;
  uint8_t hash[Sec_cert_hash_len] = {};
  uint32_t der_size = 0;
  uint8_t *der = nullptr;
};

class Sec_cert_store {
 public:
  static constexpr unsigned Slot_count = 32;

  // The store, made empty and loaded at the first call; null only when
  // there is no memory for it.
  static Sec_cert_store *instance();
  // Frees every slot, the loaded flag and the instance (no caller in the
  // system: the store lives with the process).
  static void clear_store();
  // Frees a record's DER copy and zeroes it.
  static void clear_slot(Sec_cert_slot *rec);

  // Loads `path` into `slot` as `type`: 0 loaded, or skipped (a file of
  // fewer than 4 bytes, a type 3 length out of bounds: the slot stays
  // empty); non-zero for a failure (the slot stays empty).
  int load_cert_by_path(Sec_cert_slot &slot, const char *path, uint32_t type);
  // A deep copy of the first slot (in slot order) whose hash this is: 0; -1
  // for a bad argument, a store not loaded, no such certificate; -2 when the
  // copy cannot be allocated. The caller frees out with clear_slot.
  int get_cert_by_hash(const uint8_t *hash, uint32_t len, Sec_cert_slot *out) const;
  // Whether a certificate may sign: any but the development certificate;
  // that one only while the efuse is disabled, the policy allows it and the
  // cycle-time certificate is within its validity now.
  bool is_cert_valid(const uint8_t *hash, uint32_t len);
  // The hash is the development certificate's (a build setting).
  static bool is_dev_cert(const uint8_t *hash, uint32_t len);
  // The cycle-time certificate is there (loaded now if its slot is empty)
  // and within its validity now.
  bool check_cycle_time_cert();

  bool loaded() const { return loaded_; }
  const Sec_cert_slot &slot(unsigned i) const { return slots_[i]; }
  const Sec_cert_slot &ca_slot() const { return ca_; }
  const Sec_cert_slot &cycle_time_slot() const { return cycle_; }

 private:
  Sec_cert_store() = default;
  ~Sec_cert_store();
  void load_all();

  Sec_cert_slot slots_[Slot_count];
  Sec_cert_slot ca_;
  Sec_cert_slot cycle_;
  bool loaded_ = false;
};

// Parses a DER certificate: 0 or -1. With check_time, while the process's
// time check is on, a certificate past its end ("time is past") or before
// its start ("time is future") is refused.
int verify_cert_valid(const uint8_t *der, uint32_t size, bool check_time);
// Verifies a certificate against a CA certificate: 0 or -1. A failure that
// is only the expired and not-yet-valid flags passes unless check_time and
// the time check are both on (no caller in the system).
int verify_cert_chain(const uint8_t *ca_der, uint32_t ca_size, const uint8_t *der, uint32_t size,
                      bool check_time);
// The certificate's key verifies `sig` over the SHA-256 of the data: 0 or -1.
int verify_image(const uint8_t *der, uint32_t size, const uint8_t *data, uint32_t len,
                 const uint8_t *sig, uint32_t sig_len);

// The process-wide time check, off but during check_cycle_time_cert.
void sec_set_time_check(bool on);
bool sec_time_check();
