// libwYsecManager_verify: the TA loader's way to a verified (and, where
// needed, decrypted) TA image from the security manager ("VSD").
#pragma once

#include <cstdint>

#include "kern/types.h"
#include "secmgr_ipc.h"  // VSD_QUERY_TA

// Results of open_verified_ta.
namespace Vsd_open {
constexpr int Ok = 0;
constexpr int Bad_argument = 1;  // a name null, empty or longer than 40 characters
constexpr int Bad_slot = 3;      // "ta content is invalid."
constexpr int No_server = 4;     // "permission denied."
constexpr int Failed = 5;        // "query verified ta failed: %s (%d)."
}  // namespace Vsd_open

// Asks "VSD" for the image of the TA `ta_uuid` (32 hex digits) on behalf of
// the TEE `tee_name`; on 0 the image dataspace is in `slot`, which the
// caller allocated. The slot is only read; a failed call leaves it empty.
int open_verified_ta(const char *tee_name, const char *ta_uuid, const kern::Cap_idx &slot);
