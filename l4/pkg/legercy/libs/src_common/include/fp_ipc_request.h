/* fp_ipc_request: the one request block between the fingerprint client
 * libraries and a fingerprint TA. It travels as parameter 0 of both the
 * session opening and command 1, a memory reference in/out, the other
 * three parameters none. All words little-endian:
 *
 *   +0  u32 cmd_type   command group
 *   +4  u32 cmd_id     command within the group
 *   +8  u32 result     in: the caller's word (0 when it gives none);
 *                      out: the TA's result word
 *   +12 u32 data_len   in: data bytes sent; out: data bytes the TA reports
 *   +16 data           data_len bytes: the caller's data, then the answer
 *
 * A request without data is the 16-byte header with data_len 0; one with
 * data carries 1 to FP_IPC_DATA_MAX bytes. */
#ifndef FP_IPC_REQUEST_H
#define FP_IPC_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fp_ipc_request {
  uint32_t cmd_type;
  uint32_t cmd_id;
  uint32_t result;
  uint32_t data_len;
  /* data follows */
} fp_ipc_request;

#define FP_IPC_HEADER_SIZE 16u
#define FP_IPC_DATA_MAX 0x7FFF0u /* 524,272 data bytes */

/* The command that carries every request, in both directions. */
#define FP_IPC_COMMAND_ID 1u
/* Parameter types of every request: parameter 0 a memory reference in/out. */
#define FP_IPC_PARAM_TYPES 7u

/* The commands (cmd_type, cmd_id). */
#define FP_IPC_VENDOR_BLOCK_TYPE 0u /* data: one fpc_command of the vendor TA */
#define FP_IPC_VENDOR_BLOCK_ID 0u
#define FP_IPC_STORED_IDENTIFY_RESULT_TYPE 1u
#define FP_IPC_STORED_IDENTIFY_RESULT_ID 180u
#define FP_IPC_IDENTIFY_RESULT_TYPE 1u
#define FP_IPC_IDENTIFY_RESULT_ID 132u
#define FP_IPC_VERSION_TYPE 1u /* no data; the version comes back in the result word */
#define FP_IPC_VERSION_ID 133u
#define FP_IPC_IDS_TYPE 2u
#define FP_IPC_IDS_ID 130u
#define FP_IPC_NAME_TYPE 2u
#define FP_IPC_NAME_ID 131u
#define FP_IPC_LAST_IDENTIFY_RESULT_AND_TIME_TYPE 2u
#define FP_IPC_LAST_IDENTIFY_RESULT_AND_TIME_ID 200u
#define FP_IPC_FIDO_WRAPKEY_TYPE 2u /* 16 bytes; the result word comes back as the key length */
#define FP_IPC_FIDO_WRAPKEY_ID 111u
#define FP_IPC_FIDO_AUTH_RESULT_TYPE 2u /* the 104-byte FIDO record, sent zeroed */
#define FP_IPC_FIDO_AUTH_RESULT_ID 112u
#define FP_IPC_WECHAT_IDENTIFY_RESULT_TYPE 2u /* 162 bytes */
#define FP_IPC_WECHAT_IDENTIFY_RESULT_ID 150u

/* The result word a vendor block is sent with. */
#define FP_IPC_VENDOR_RESULT_PRESET 0xFFFFFFFFu

#ifdef __cplusplus
}
static_assert(sizeof(fp_ipc_request) == FP_IPC_HEADER_SIZE, "the header is 16 bytes");
static_assert(offsetof(fp_ipc_request, result) == 8, "result word at 8");
static_assert(offsetof(fp_ipc_request, data_len) == 12, "data_len at 12");
#else
_Static_assert(sizeof(fp_ipc_request) == FP_IPC_HEADER_SIZE, "the header is 16 bytes");
_Static_assert(offsetof(fp_ipc_request, result) == 8, "result word at 8");
_Static_assert(offsetof(fp_ipc_request, data_len) == 12, "data_len at 12");
#endif

#endif
