// The library's log lines: the framework's forms under the tags "SEC_BOOT"
// (the container and the chain), "SBC" (the trust anchor) and "SEC_DBG" (the
// DER walk).
#pragma once

#include "htee_log.h"

namespace seclib {
inline constexpr const char *Tag_boot = "SEC_BOOT";
inline constexpr const char *Tag_sbc = "SBC";
inline constexpr const char *Tag_dbg = "SEC_DBG";
}  // namespace seclib
