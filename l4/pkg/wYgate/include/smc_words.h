// One secure monitor call on "arm_smc", as the gateway and the storage
// server make it (call form in smc_ids.h).
#pragma once

#include <cstdint>

#include "kern/ipc.h"
#include "smc_ids.h"

// Sends {id, a1, a2, a3, 0, 0, 0, 0} to `smc`. 0 with reply words 0 to 3
// in out; else the failure: -2000 minus the IPC error, the reply label when
// it is not 0, or -1001 for fewer than four reply words.
inline long smc_call_words(kern::Cap_idx smc, uint64_t id, uint64_t a1, uint64_t a2, uint64_t a3,
                           uint64_t (&out)[4]) {
  kern::Utcb *u = kern::utcb();
  const uint64_t words[SMC_CALL_WORDS] = {id, a1, a2, a3, 0, 0, 0, 0};
  for (unsigned i = 0; i < SMC_CALL_WORDS; ++i) u->mr[i] = words[i];
  kern::Msg_tag t = kern::ipc_call(smc, kern::Msg_tag(SMC_CALL_LABEL, SMC_CALL_WORDS));
  if (t.has_error()) return kern::ipc_error_result(u->error);
  if (t.label != 0) return long(t.label);
  if (t.words < SMC_REPLY_MIN_WORDS) return kern::Short_reply;
  for (unsigned i = 0; i < 4; ++i) out[i] = u->mr[i];
  return 0;
}
