/*
 * Looks up "arm_smc" afresh on each call, hands the arguments to smc_call_words and folds its
 * failures into -2; with -1, out is left untouched.
 */
#include "sst_smc.h"

#include "kern/caps.h"
#include "smc_words.h"
#include "wy_log.h"

int sst_smc_call(uint64_t id, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t (&out)[4]) {
  kern::Cap_idx smc = kern::get_cap("arm_smc");
  if (kern::cap_is_invalid(smc) || !kern::cap_valid(smc)) {
    WY_LOG_ERR("Failed! query 'arm_smc' capability.\n");
    return -1;
  }
  long err = smc_call_words(smc, id, a1, a2, a3, out);
  if (err != 0) {
    WY_LOG_ERR("Failed! smc->call return =%ld\n", err);
    return -2;
  }
  return 0;
}
