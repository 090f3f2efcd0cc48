// The verification policy of this system: a fixed table, two of whose
// answers come from the kernel info page's configuration word at 0x1E0
// (Kip_policy_flags), read afresh at every query.
#pragma once

#include <cstdint>

#include "tee_uuid.h"

struct Kip_policy_flags {
  static constexpr uint64_t Rollback_check = 3ULL << 6;  // bit 6 or 7: check the counter
  static constexpr uint64_t Efuse_disabled = 1ULL << 14;
  static uint64_t read();
};

class Sec_verify_policy {
 public:
  // The process's policy, made at its first use.
  static Sec_verify_policy *instance();

  bool verify_enabled(const TEE_UUID *uuid, const char *tee_name) const;  // always
  bool dev_cert_allowed() const;                                           // always
  bool issuer_check() const;                                               // always
  // Bit 14 of the flags.
  bool efuse_disabled() const;
  // Bit 6 or 7 of the flags.
  bool counter_check() const;
  bool blacklist_check() const;  // never
  bool whitelist_check() const;  // never

 private:
  Sec_verify_policy() = default;
};
