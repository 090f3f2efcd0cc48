/* libwYfp_wechat: the WeChat front end of the fingerprint libraries, with
 * its own copy of the IPC core (fp_client_api_ipc.h). */
#ifndef WECHAT_FP_API_H
#define WECHAT_FP_API_H

#include "fp_client_api_ipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The WeChat identify result into out, which holds 162 bytes: 0 or the
 * core's result (the generic request), 0 or -1 and the vendor path's
 * values (the vendor TA); -1 for a null out; the query's code. */
int wechat_fp_get_identify_result(void *out);

#ifdef __cplusplus
}
#endif

#endif
