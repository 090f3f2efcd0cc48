#include "smc_call.h"

#include "kern/caps.h"
#include "kern/ipc.h"
#include "smc_words.h"
#include "wy_log.h"

int do_smc_call(uint64_t id, uint64_t *a1, uint64_t *a2, uint64_t *a3) {
  kern::Cap_idx smc = kern::get_cap("arm_smc");
  if (kern::cap_is_invalid(smc) || !kern::cap_valid(smc)) {
    WY_LOG_ERR("Failed! query 'arm_smc' capability.\n");
    return -1;
  }

  // (1) {id, a1, a2, a3, 0, 0, 0, 0}, label -24, no receive buffers;
  // (2) label 0 and at least four words, or the call failed.
  uint64_t w[4] = {};
  long err = smc_call_words(smc, id, a1 ? *a1 : 0, a2 ? *a2 : 0, a3 ? *a3 : 0, w);
  if (err != 0) {
    WY_LOG_ERR("Failed! smc->call return =%ld\n", err);
    return -2;
  }

  // (3) Results from words 0 to 2.
  if (a1) *a1 = w[0];
  if (a2) *a2 = w[1];
  if (a3) *a3 = w[2];
  return 0;
}
