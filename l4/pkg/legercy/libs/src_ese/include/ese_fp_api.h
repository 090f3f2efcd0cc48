/* libwYfp_ese: the payment front end under ese_fp_ (fp_front_api.h). */
#ifndef ESE_FP_API_H
#define ESE_FP_API_H

#include "fp_front_api.h"

#ifdef __cplusplus
extern "C" {
#endif

FP_FRONT_API_DECLARE(ese_fp_)
FP_FRONT_API_DECLARE_TIMED(ese_fp_)

#ifdef __cplusplus
}
#endif

#endif
