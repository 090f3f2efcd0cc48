/* The payment front end of the fingerprint libraries, one interface under
 * three prefixes: libwYfp_zopay (zopay_fp_), libwYfp_ese (ese_fp_) and
 * libwYfp_alipay (alipay_sec_fp_). Each library also carries the IPC core
 * (fp_client_api_ipc.h).
 *
 * Every operation asks which fingerprint TA is in use; to the vendor TA
 * (fpcuuid) it sends the vendor's own command block, to any other the
 * request of the system's command set. All return 0 on success; -1 for a
 * bad argument, no memory or a vendor answer longer than its room; the
 * query's code when it fails; the core's result when the request fails;
 * the TA's result word when its handler fails. After a failure the
 * caller's buffer and *len are untouched.
 *
 *   get_ids(buf, len)              buf, len not null, *len not 0
 *   getname(flag, buf, len)        flag not 0, buf, len not null, *len 1 to 64;
 *                                  the flag is not sent
 *   get_identify_result(buf, len)  buf, len not null, *len not 0
 *   getversion(dst)                dst with room for 64 bytes: the version
 *                                  word (the vendor TA: up to 64 bytes)
 *   id_equator()                   the query's result alone
 *
 * *len is the room of buf on the way in and the bytes reported on the way
 * out. */
#ifndef FP_FRONT_API_H
#define FP_FRONT_API_H

#include <stdint.h>

#include "fp_client_api_ipc.h"

#define FP_FRONT_API_DECLARE(prefix)                                  \
  int prefix##get_ids(void *buf, int *len);                           \
  int prefix##getname(uint32_t flag, void *buf, int *len);            \
  int prefix##get_identify_result(void *buf, int *len);               \
  int prefix##getversion(uint32_t *dst);                              \
  int prefix##id_equator(void);

/* The last identify result and its time (not in libwYfp_alipay): buf not
 * null, *len above 0. */
#define FP_FRONT_API_DECLARE_TIMED(prefix) \
  int prefix##get_last_identify_result_and_time(void *buf, int *len);

#endif
