/* libwYfp_zopay: the payment front end under zopay_fp_ (fp_front_api.h). */
#ifndef ZOPAY_FP_API_H
#define ZOPAY_FP_API_H

#include "fp_front_api.h"

#ifdef __cplusplus
extern "C" {
#endif

FP_FRONT_API_DECLARE(zopay_fp_)
FP_FRONT_API_DECLARE_TIMED(zopay_fp_)

#ifdef __cplusplus
}
#endif

#endif
