/* libwYdrv_call: a TA's calls to a driver TA by its driver id, over a
 * TA-to-TA session and the driver command protocol (drv_protocol.h).
 *
 * A driver handle is the low 32 bits of the TA-to-TA session handle: the
 * session records lie in the low arena, from 0x10000 up and below 2 GiB, so
 * a handle is never negative and never below 0x10000, and a result below
 * 0x10000 (negative ones and 255 among them) is never a handle. Negative
 * results are errors; the driver's own nonzero codes pass through.
 *
 * Only a running driver is found: a driver is started by the normal world
 * (it opens a session to it and registers its DCI buffer) and kept by its
 * manifest's keep-alive flag. */
#ifndef HDRV_H
#define HDRV_H

#include <stdint.h>

#include "drv_protocol.h"
#include "tee_internal_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One driver command: 0, -1 when the driver is dead or refused without a
 * code of its own, else the driver's return code. */
int invoke_driver(int handle, const struct drv_param *param);

/* The TEE_UUID of the running driver TA with `driver_id`: 0, -1. */
int query_uuid(uint32_t driver_id, TEE_UUID *uuid);
/* A session to the driver TA `uuid` naming this TA as its client: 0 and
 * *session, or the driver's nonzero open code, or -1. */
int create_driver_session(const TEE_UUID *uuid, TEE_TASessionHandle *session);

/* A handle (>= 0x10000), or -1, or the driver's nonzero code of its
 * DRV_CMD_OPEN (then the session is closed again). */
int hdrv_open(uint32_t driver_id, uint64_t param);
/* DRV_CMD_IOCTL with cmd and arg: as invoke_driver. A handle that names no
 * session gives -1. */
int hdrv_ioctl(int handle, uint32_t cmd, uint64_t arg);
/* DRV_CMD_CLOSE's result; the session is closed in any case. */
int hdrv_close(int handle);

/* As hsee_printf_va, hsee_drv_get_cntvct and hsee_drv_get_cntfrq of the
 * driver framework, for a TA. */
void hsee_ta_printf_va(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
uint64_t hsee_ta_get_cntvct(void);
uint32_t hsee_ta_get_cntfrq(void);

#ifdef __cplusplus
}
#endif

#endif
