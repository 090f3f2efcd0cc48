/* libwYfp_fido: the FIDO front end of the fingerprint libraries, with its
 * own copy of the IPC core (fp_client_api_ipc.h). */
#ifndef FIDO_FP_API_H
#define FIDO_FP_API_H

#include <stdint.h>

#include "fp_client_api_ipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The last wrap key (FP_IPC_FIDO_WRAPKEY, also to the vendor TA): the 16
 * bytes at key and *len go out as data and result word; on success key
 * receives the bytes the TA returns and *len the key length it reports.
 * Returns the core's result; TEE_ERROR_SHORT_BUFFER when the reported
 * length exceeds the key's 16 bytes (key and *len untouched). */
uint32_t get_last_wrapkey(uint8_t *key, uint32_t *len);

/* The last FIDO authentication: *first and *second from the TA's record,
 * then its id list (at most 40 bytes) into ids, *ids_len its length
 * (in: the room of ids). 0, or -1 for every failure; *first and *second
 * are written before the id list's length is checked. */
int fido_get_fp_auth_result(uint32_t *first, uint64_t *second, void *ids, uint32_t *ids_len);

#ifdef __cplusplus
}
#endif

#endif
