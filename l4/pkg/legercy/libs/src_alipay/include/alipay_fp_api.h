/* libwYfp_alipay: the payment front end under alipay_sec_fp_
 * (fp_front_api.h), without the timed identify result. */
#ifndef ALIPAY_FP_API_H
#define ALIPAY_FP_API_H

#include "fp_front_api.h"

#ifdef __cplusplus
extern "C" {
#endif

FP_FRONT_API_DECLARE(alipay_sec_fp_)

#ifdef __cplusplus
}
#endif

#endif
