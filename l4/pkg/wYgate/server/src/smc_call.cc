#include "smc_call.h"

#include "kern/caps.h"
#include "kern/ipc.h"
#include "wy_log.h"

int do_smc_call(uint64_t id, uint64_t *a1, uint64_t *a2, uint64_t *a3) {
  kern::Cap_idx smc = kern::get_cap("arm_smc");
  if (kern::cap_is_invalid(smc) || !kern::cap_valid(smc)) {
    WY_LOG_ERR("Failed! query 'arm_smc' capability.\n");
    return -1;
  }

  // (1) {id, a1, a2, a3, 0, 0, 0, 0}, label -24, no receive buffers.
  kern::Utcb *u = kern::utcb();
  u->mr[0] = id;
  u->mr[1] = a1 ? *a1 : 0;
  u->mr[2] = a2 ? *a2 : 0;
  u->mr[3] = a3 ? *a3 : 0;
  for (unsigned i = 4; i < SMC_CALL_WORDS; ++i) u->mr[i] = 0;
  kern::Msg_tag t = kern::ipc_call(smc, kern::Msg_tag(SMC_CALL_LABEL, SMC_CALL_WORDS));

  // (2) Label 0 and at least four words, or the call failed.
  long err = 0;
  if (t.has_error())
    err = kern::ipc_error_result(u->error);
  else if (t.label != 0)
    err = long(t.label);
  else if (t.words < SMC_REPLY_MIN_WORDS)
    err = kern::Short_reply;
  if (err != 0) {
    WY_LOG_ERR("Failed! smc->call return =%ld\n", err);
    return -2;
  }

  // (3) Results from words 0 to 2.
  if (a1) *a1 = u->mr[0];
  if (a2) *a2 = u->mr[1];
  if (a3) *a3 = u->mr[2];
  return 0;
}
