// libwYsecManager_verify: the TA loader's way to a verified (and, where
// needed, decrypted) TA image from the security manager ("VSD").
#pragma once

#include <cstdint>

#include "kern/types.h"

// VSD_QUERY_TA, on "VSD" with the namespace protocol's label 0x4001; 13
// words, each string field NUL-padded to 40 bytes:
//   word 0      u32 opcode 0 (the upper half is not read)
//   word 1      u64 40, words 2-6   the tee name
//   word 7      u64 40, words 8-12  the TA UUID as 32 lower-case hex digits
// Reply: label 0 and one map item, the image dataspace (read and write);
// -2 when the image cannot be found, verified or decrypted; -38, -39.
constexpr uint32_t VSD_QUERY_TA = 0;
constexpr unsigned Vsd_field_size = 40;
constexpr unsigned Vsd_query_words = 13;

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
