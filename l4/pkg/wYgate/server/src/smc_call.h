// The gateway's secure monitor call: one IPC call on "arm_smc", made on the
// calling thread without any lock of the gateway.
#pragma once

#include <cstdint>

#include "smc_ids.h"

// Words 1 to 3 of the call are *a1, *a2, *a3 (0 for a null pointer); after
// a successful call reply words 0, 1 and 2 are stored through the pointers
// that are not null.
//   0  success
//  -1  "arm_smc" missing from the capability table, or invalid
//  -2  the call failed: IPC error, reply label not 0, or fewer than four
//      reply words
int do_smc_call(uint64_t id, uint64_t *a1, uint64_t *a2, uint64_t *a3);
