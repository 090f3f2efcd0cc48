/* The TA's view of the TEE: results, parameters and the GlobalPlatform entry
 * points that every TA supplies. The TA runtime libwYkta calls the entry
 * points on its main thread, one request at a time; a driver TA takes them
 * from the driver framework instead.
 *
 * Parameters reach a TA by copy: a memory reference points into the TA's own
 * parameter buffer, and what the TA leaves in a value output, a value inout
 * or the size of a memory reference travels back to the caller. A TA that
 * needs a larger output than the caller gave reports the size it needs and
 * answers TEE_ERROR_SHORT_BUFFER. */
#ifndef TEE_INTERNAL_API_H
#define TEE_INTERNAL_API_H

#include <stdint.h>

#include "tee_uuid.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t TEE_Result;

#define TEE_SUCCESS 0x00000000u
#define TEE_ERROR_GENERIC 0xFFFF0000u
#define TEE_ERROR_BAD_PARAMETERS 0xFFFF0006u
#define TEE_ERROR_ITEM_NOT_FOUND 0xFFFF0008u
#define TEE_ERROR_NOT_SUPPORTED 0xFFFF000Au
#define TEE_ERROR_OUT_OF_MEMORY 0xFFFF000Cu
#define TEE_ERROR_COMMUNICATION 0xFFFF000Eu
#define TEE_ERROR_SHORT_BUFFER 0xFFFF0010u
#define TEE_ERROR_TARGET_DEAD 0xFFFF3024u

/* Where a result came from. */
#define TEE_ORIGIN_TEE 3u
#define TEE_ORIGIN_TRUSTED_APP 4u

/* Parameter types, four bits each in paramTypes (parameter i in bits 4i to
 * 4i+3). */
#define TEE_PARAM_TYPE_NONE 0u
#define TEE_PARAM_TYPE_VALUE_INPUT 1u
#define TEE_PARAM_TYPE_VALUE_OUTPUT 2u
#define TEE_PARAM_TYPE_VALUE_INOUT 3u
#define TEE_PARAM_TYPE_MEMREF_INPUT 5u
#define TEE_PARAM_TYPE_MEMREF_OUTPUT 6u
#define TEE_PARAM_TYPE_MEMREF_INOUT 7u

#define TEE_PARAM_TYPES(t0, t1, t2, t3) \
  ((uint32_t)(t0) | ((uint32_t)(t1) << 4) | ((uint32_t)(t2) << 8) | ((uint32_t)(t3) << 12))
#define TEE_PARAM_TYPE_GET(types, i) (((uint32_t)(types) >> ((i) * 4)) & 0xFu)

#define TEE_NUM_PARAMS 4

/* One parameter, 16 bytes: a memory reference (address and 32-bit size)
 * or a value (a and b). */
typedef union {
  struct {
    void *buffer;
    uint32_t size;
  } memref;
  struct {
    uint32_t a;
    uint32_t b;
  } value;
} TEE_Param;

/* TA-to-TA sessions (libwYkta). A session handle names one open session of
 * the calling TA on another TA; 0 is never one. The cancellation time-outs
 * are ignored: every call waits without limit. An origin pointer may be
 * null; when given it receives TEE_ORIGIN_TEE or TEE_ORIGIN_TRUSTED_APP.
 * Parameters travel as to any TA: by copy, through the target's parameter
 * buffer. */
typedef struct __TEE_TASessionHandle *TEE_TASessionHandle;

/* Opens a session on the TA `destination`, launching it when it does not
 * run. On TEE_SUCCESS *session holds the new handle; otherwise *session is
 * not written. */
TEE_Result TEE_OpenTASession(const TEE_UUID *destination, uint32_t cancellationRequestTimeout,
                             uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS],
                             TEE_TASessionHandle *session, uint32_t *returnOrigin);
/* Invokes a command; a handle that names no open session gives
 * TEE_ERROR_BAD_PARAMETERS with origin TEE_ORIGIN_TEE. */
TEE_Result TEE_InvokeTACommand(TEE_TASessionHandle session, uint32_t cancellationRequestTimeout,
                               uint32_t commandID, uint32_t paramTypes,
                               TEE_Param params[TEE_NUM_PARAMS], uint32_t *returnOrigin);
/* Closes a session; a handle that names none is ignored. A session is used
 * by one thread at a time. */
void TEE_CloseTASession(TEE_TASessionHandle session);

/* The caller of the command being served, 20 bytes: u32 login, then its
 * TEE_UUID. Login 1 and the calling TA's UUID for a command from a TA, all
 * zero for one from the normal world. Null: TEE_ERROR_BAD_PARAMETERS. */
TEE_Result TEE_GetCallerInfo(void *info);

/* The entry points a TA supplies. */
TEE_Result TA_CreateEntryPoint(void);
void TA_DestroyEntryPoint(void);
TEE_Result TA_OpenSessionEntryPoint(uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS],
                                    void **sessionContext);
TEE_Result TA_InvokeCommandEntryPoint(void *sessionContext, uint32_t commandID, uint32_t paramTypes,
                                      TEE_Param params[TEE_NUM_PARAMS]);
void TA_CloseSessionEntryPoint(void *sessionContext);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(TEE_Param) == 16, "a parameter fills one 16-byte slot");
#else
_Static_assert(sizeof(TEE_Param) == 16, "a parameter fills one 16-byte slot");
#endif

#endif
