// Family 6, operations 12 and 13: the secure-boot fuse and the fused hash of
// the key that images are signed under.
//
//   configuration   efuse_sbc 0|1           the secure-boot flag (the switch
//                                           "efuse.sbc": "set efuse.sbc V"
//                                           changes it)
//                   efuse_pubk_hash HEX     the fused key hash, 64 hex digits
//   control         efuse-pubk-hash HEX|none
//
// Op 12 writes the flag; op 13 succeeds only when the caller's hash is the
// whole 32-byte fused hash. No fused hash matches nothing.
#include <cstring>

#include "kernel.h"

namespace fwk::kern {

namespace {

bool parse_hash(const std::string &hex, uint8_t out[Efuse_hash_len]) {
  if (hex.size() != 2 * Efuse_hash_len) return false;
  for (size_t i = 0; i < Efuse_hash_len; ++i) {
    uint64_t v;
    if (!isxdigit((unsigned char)hex[2 * i]) || !isxdigit((unsigned char)hex[2 * i + 1]) ||
        !parse_u64("0x" + hex.substr(2 * i, 2), &v))
      return false;
    out[i] = uint8_t(v);
  }
  return true;
}

bool set_hash(Kernel &k, const std::string &hex) {
  if (hex == "none") {
    k.have_fused_pubk_hash = false;
    memset(k.fused_pubk_hash, 0, sizeof k.fused_pubk_hash);
    return true;
  }
  uint8_t h[Efuse_hash_len];
  if (!parse_hash(hex, h)) return false;
  memcpy(k.fused_pubk_hash, h, sizeof h);
  k.have_fused_pubk_hash = true;
  return true;
}

}  // namespace

void register_efuse(Kernel &k) {
  k.config_keys["efuse_sbc"] = [&k](const std::vector<std::string> &a, std::string *err) {
    uint64_t v;
    if (a.size() < 2 || !parse_u64(a[1], &v) || v > 1) {
      *err = "efuse_sbc 0|1";
      return false;
    }
    k.switches["efuse.sbc"] = v;
    return true;
  };
  k.config_keys["efuse_pubk_hash"] = [&k](const std::vector<std::string> &a, std::string *err) {
    if (a.size() < 2 || !set_hash(k, a[1])) {
      *err = "efuse_pubk_hash HEX (64 hex digits) or none";
      return false;
    }
    return true;
  };
  k.ctl_cmds["efuse-pubk-hash"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    std::lock_guard l(k.mu);
    if (a.size() < 2 || !set_hash(k, a[1])) return std::string("error: efuse-pubk-hash HEX|none");
    return std::string("ok");
  };

  const uint32_t F = Family::Sys;
  k.add_ioctl(F, HTEE_SYS_EFUSE_SBC_ENABLED, [&k](Ioctl_call &c) {
    uint32_t on = k.switches["efuse.sbc"] ? 1 : 0;
    memcpy(c.rec.data(), &on, sizeof on);
    return 0;
  });
  k.add_ioctl(F, HTEE_SYS_EFUSE_PUBK_HASH_CMP, [&k](Ioctl_call &c) {
    const htee_efuse_hash_req &r = c.as<htee_efuse_hash_req>();
    if (r.len > Efuse_hash_len) return int(Err::Invalid_args);
    if (!k.have_fused_pubk_hash || r.len != Efuse_hash_len ||
        memcmp(r.hash, k.fused_pubk_hash, Efuse_hash_len) != 0)
      return int(Err::Not_allowed);
    return 0;
  });
}

}  // namespace fwk::kern
