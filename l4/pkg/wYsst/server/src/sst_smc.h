// The storage server's secure monitor call on "arm_smc": all four reply
// words (T_GET_BOOT_PARAMS needs word 3, the root-of-trust call all four).
#pragma once

#include <cstdint>

#include "smc_ids.h"

// {id, a1, a2, a3, 0, 0, 0, 0} with label SMC_CALL_LABEL; on success the
// reply words 0 to 3 are in out.
//   0  success
//  -1  "arm_smc" missing from the capability table, or invalid
//  -2  the call failed: IPC error, reply label not 0, or fewer than four
//      reply words (logged as -1001)
int sst_smc_call(uint64_t id, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t (&out)[4]);
