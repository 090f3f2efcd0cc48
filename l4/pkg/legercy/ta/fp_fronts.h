// The three payment front ends side by side, for the tests and the test
// TA test_fp_client (test_fp_cmds.h's Test_fp_lib indexes them).
#pragma once

#include "alipay_fp_api.h"
#include "ese_fp_api.h"
#include "zopay_fp_api.h"

struct Fp_front {
  const char *prefix;  // of its functions
  const char *source;  // its source name in the log lines
  int (*last_identify_result_and_time)(void *, int *);  // none in libwYfp_alipay
  int (*get_ids)(void *, int *);
  int (*getname)(uint32_t, void *, int *);
  int (*get_identify_result)(void *, int *);
  int (*getversion)(uint32_t *);
  int (*id_equator)(void);
};

inline const Fp_front Fp_fronts[] = {
    {"zopay_fp_", "zopay_fp_api", zopay_fp_get_last_identify_result_and_time, zopay_fp_get_ids, zopay_fp_getname,
     zopay_fp_get_identify_result, zopay_fp_getversion, zopay_fp_id_equator},
    {"ese_fp_", "ese_fp_api", ese_fp_get_last_identify_result_and_time, ese_fp_get_ids, ese_fp_getname,
     ese_fp_get_identify_result, ese_fp_getversion, ese_fp_id_equator},
    {"alipay_sec_fp_", "alipay_fp_api", nullptr, alipay_sec_fp_get_ids, alipay_sec_fp_getname,
     alipay_sec_fp_get_identify_result, alipay_sec_fp_getversion, alipay_sec_fp_id_equator},
};
