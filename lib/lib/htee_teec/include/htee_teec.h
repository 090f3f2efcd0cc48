// htee_teec: the TEE-client proxy. A framework service calls a TA of the
// normal world's TEE as a normal-world client would; each call becomes one
// request to the normal-world client whose request is being handled
// (HTEE_ReeServiceCall), which makes the real call and answers. Usable only
// inside a request handler.
//
// Every function answers the normal world's result, or 0xFFFF0000 when the
// request itself failed; the blobs come back as the normal world filled them.
#pragma once

#include <cstdint>

#include "htee_api.h"
#include "htee_teec_wire.h"

using HTEE_TEEC_Context = htee_teec_context;
using HTEE_TEEC_Session = htee_teec_session;
using HTEE_TEEC_UUID = htee_teec_uuid;
using HTEE_TEEC_Operation = htee_teec_operation;

TZ_RESULT HTEE_TEEC_InitializeContext(const char *name, HTEE_TEEC_Context *ctx);
void HTEE_TEEC_FinalizeContext(HTEE_TEEC_Context *ctx);
// connection_method must be 0 and the three pointers null.
TZ_RESULT HTEE_TEEC_OpenSession(HTEE_TEEC_Context *ctx, HTEE_TEEC_Session *s, const HTEE_TEEC_UUID *destination,
                                uint32_t connection_method, const void *connection_data, HTEE_TEEC_Operation *op,
                                uint32_t *return_origin);
void HTEE_TEEC_CloseSession(HTEE_TEEC_Session *s);
// return_origin must be null; op travels both ways.
TZ_RESULT HTEE_TEEC_InvokeCommand(HTEE_TEEC_Session *s, uint32_t command, HTEE_TEEC_Operation *op,
                                  uint32_t *return_origin);
