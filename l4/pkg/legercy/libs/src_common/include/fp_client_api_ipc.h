/* The fingerprint IPC core, in libwYfp and in each of its front-end
 * libraries (every one carries its own copy).
 *
 * Every call asks the normal world afresh which fingerprint TA is in use
 * (ioctl TZ_VFS_IOCTL_FP_UUID on "/dev/tz_vfs"), opens a session to it
 * with the TA-to-TA calls of the TA that loads the library, sends one
 * fp_ipc_request and closes the session again; nothing survives a call.
 *
 * The normal world only names the TA: a TA that the build does not accept
 * (the build setting WY_FP_ACCEPTED_TAS, by default the vendor TA fpcuuid
 * alone) is refused with FP_VENDOR_NOT_ACCEPTED, so that no payment or
 * authentication TA takes a fingerprint answer from a TA of the normal
 * world's choosing. */
#ifndef FP_CLIENT_API_IPC_H
#define FP_CLIENT_API_IPC_H

#include <stdint.h>

#include "fp_ipc_request.h"
#include "tee_uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The fingerprint-sensor vendor's TA, 7778c03f-c30c-4dd0-a319-ea29643d4d4b:
 * the front ends send it the vendor's own command blocks. */
extern const TEE_UUID fpcuuid;

/* The normal world named a fingerprint TA outside the build's accepted
 * list. Below every errno value an ioctl can pass back. */
#define FP_VENDOR_NOT_ACCEPTED (-4096)

/* The fingerprint TA in use: 0 with *out written; -1 out null; -2
 * "/dev/tz_vfs" does not open; the ioctl's own failure value;
 * FP_VENDOR_NOT_ACCEPTED (out untouched). Any value but 0 is a failure. */
int wy_pf_get_fp_vendor(TEE_UUID *out);

/* One request (cmd_type, cmd_id) to the TA `ta`. result, data and data_len
 * may each be null; data is sent and received only with data_len, whose
 * *data_len (1 to FP_IPC_DATA_MAX) is the room of data. On success
 * *data_len is the number of bytes the TA reports and that many are copied
 * to data, *result the TA's result word. Returns 0, the TA-to-TA result of
 * the opening or of the command, 11 for a bad length or no memory, or
 * TEE_ERROR_SHORT_BUFFER (0xFFFF0010) when the TA reports more bytes than
 * were sent. After any failure *data_len, *result and data are untouched. */
uint32_t fp_ipc_InvokeCommand(TEE_UUID ta, uint32_t cmd_type, uint32_t cmd_id, uint32_t *result,
                              void *data, uint32_t *data_len);

/* The identify result the fingerprint TA stored (FP_IPC_STORED_IDENTIFY_RESULT):
 * *len in: room in buf, out: bytes reported. -3 for a null argument, -1
 * when the query fails, else fp_ipc_InvokeCommand's result (the TA's
 * response word is only logged). */
int wy_pf_fp_get_identify_result(void *buf, uint32_t *len);

#ifdef __cplusplus
}
#endif

#endif
