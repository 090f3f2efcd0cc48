// The fixed verification policy.
#include "sec_verify_policy.h"

#include <new>

#include "kern/kip.h"
#include "wy_log.h"

// Answers the policy questions with five constants and two tests of the configuration word. The
// object holds no state, so all callers share one instance and no order of calls matters. The
// asserts stop the build when the masks here and the kernel interface's differ.
static_assert(Kip_policy_flags::Rollback_check == kern::Kip_cfg::Rollback_check);
static_assert(Kip_policy_flags::Efuse_disabled == kern::Kip_cfg::Efuse_off);

uint64_t Kip_policy_flags::read() { return kern::kip_config(); }

Sec_verify_policy *Sec_verify_policy::instance() {
  // A failed allocation leaves p null for good, since the initialiser runs once.
  static Sec_verify_policy *p = new (std::nothrow) Sec_verify_policy;
  return p;
}

bool Sec_verify_policy::verify_enabled(const TEE_UUID *, const char *) const { return true; }
bool Sec_verify_policy::dev_cert_allowed() const { return true; }
bool Sec_verify_policy::issuer_check() const { return true; }
bool Sec_verify_policy::blacklist_check() const { return false; }
bool Sec_verify_policy::whitelist_check() const { return false; }

bool Sec_verify_policy::efuse_disabled() const {
  if (!(Kip_policy_flags::read() & Kip_policy_flags::Efuse_disabled)) return false;
  wy_pf_log_msg(WY_LOG_DEBUG, "efuse status is disabled\n");
  wy_pf_log_msg(WY_LOG_DEBUG, "efuse status check is disabled by strategy\n");
  return true;
}

bool Sec_verify_policy::counter_check() const {
  // The mask is 0xC0, so 0x40 or 0x80 alone is enough.
  if (Kip_policy_flags::read() & Kip_policy_flags::Rollback_check) return true;
  wy_pf_log_msg(WY_LOG_DEBUG, "skip counter verify with disable counter mode\n");
  wy_pf_log_msg(WY_LOG_DEBUG, "counter check is disabled by flags\n");
  return false;
}
