/* libfp_adapter: the fingerprint TA's side of the fingerprint libraries.
 * Linked into a fingerprint TA, it supplies the TA's five entry points
 * (tee_internal_api.h) and serves the command set of fp_ipc_request.h on
 * the TA's behalf: it answers FP_IPC_STORED_IDENTIFY_RESULT itself from
 * the store below and hands every other request to the TA's own
 * wy_pf_fp_invoke_command.
 *
 * The entry points run one at a time on the TA's main thread; no lock
 * guards the store. */
#ifndef FP_ADAPTER_H
#define FP_ADAPTER_H

#include <stdint.h>

#include "fp_ipc_request.h"
#include "tee_internal_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FP_ADAPTER_RESULT_ROOM 32u

/* The last identify result (zero at load), the number of its valid bytes
 * (0 to FP_ADAPTER_RESULT_ROOM), and a time stamp for the TA's own use
 * (the adapter never touches it). */
extern uint8_t wy_pf_fp_last_identify_result[FP_ADAPTER_RESULT_ROOM];
extern uint64_t id_length;
extern uint64_t identify_timestamp;

/* Stores n bytes as the identify result: 0; -3 src null or n 0; -2 n above
 * FP_ADAPTER_RESULT_ROOM (the store keeps what it held). */
int wy_pf_fp_set_identify_result(const void *src, uint32_t n);

/* Copies the stored bytes to dst and their number to *n: 0; -3 for a null
 * argument. Nothing stored: nothing copied, *n 0. */
int inner_pf_fp_get_identify_result(void *dst, uint32_t *n);

/* Supplied by the fingerprint TA. wy_pf_fp_init runs once from the create
 * entry point. wy_pf_fp_invoke_command handles one request other than
 * FP_IPC_STORED_IDENTIFY_RESULT: data is the block's data area (offset 16)
 * and data_room its size (the reference's size less 16); it answers in the
 * block itself (result word, data_len, data) and may change the
 * reference's size, within what it was. Their results are ignored. */
int wy_pf_fp_init(void);
int wy_pf_fp_invoke_command(fp_ipc_request *block, void *data, uint32_t data_room,
                            TEE_Param params[TEE_NUM_PARAMS]);

#ifdef __cplusplus
}
#endif

#endif
