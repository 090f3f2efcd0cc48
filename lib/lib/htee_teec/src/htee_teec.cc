/*
 * Turns TEE client calls into requests to the normal-world client. Each public function checks its
 * arguments, sets out its blobs and values in four parameters, and passes them to one helper that
 * makes the exchange and picks out the result. No state is kept between calls: the ids travel in
 * the caller's context and session blobs, so a context is initialised before a session is opened
 * on it, and a session is opened before a command is invoked on it.
 */
#include "htee_teec.h"

#include <cstring>

#include "htee_log.h"
#include "htee_serv.h"

namespace {

constexpr const char *Tag = "TEE_CLIENT";

// Stores only the pointer, so the buffer has to stay alive until the request is over.
void mem(vq_param &p, void *buffer, uint32_t size) {
  p.mem.buffer = buffer;
  p.mem.size = size;
}

// One request; the result from value parameter `result_at`, or
// TZ_RESULT_ERROR_GENERIC when the exchange failed.
TZ_RESULT request(uint32_t command, uint32_t types, vq_param p[4], int result_at) {
  // Whatever code the exchange failed with, the caller sees the one generic error.
  if (HTEE_ReeServiceCall(HTEE_TEEC_SESSION, command, types, p) != 0) return TZ_RESULT_ERROR_GENERIC;
  // Finalise and close pass -1 because they have no result slot; success then means only that the
  // exchange went through.
  return result_at < 0 ? TZ_RESULT_SUCCESS : p[result_at].value.a;
}

}  // namespace

TZ_RESULT HTEE_TEEC_InitializeContext(const char *name, HTEE_TEEC_Context *ctx) {
  if (!ctx) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  // A null name is the empty one: one byte, the NUL.
  char text[HTEE_TEEC_NAME_MAX] = {};
  // At most 255 characters are copied and the zeroed array supplies the NUL, so a longer name is
  // cut.
  if (name) strncpy(text, name, sizeof text - 1);
  vq_param p[4] = {};
  // The size counts the NUL: "tee" goes out as 4 bytes.
  mem(p[0], text, uint32_t(strlen(text) + 1));
  mem(p[1], ctx, sizeof *ctx);
  // Preset to an error, so success is reported only if the exchange put it there.
  p[2].value.a = TZ_RESULT_ERROR_GENERIC;
  return request(REE_SERVICE_CMD_TEE_INIT_CTX, HTEE_TEEC_TYPES_INIT_CTX, p, 2);
}

void HTEE_TEEC_FinalizeContext(HTEE_TEEC_Context *ctx) {
  vq_param p[4] = {};
  if (ctx) mem(p[0], ctx, sizeof *ctx);
  // A null context is logged without sending anything; the log is the only report of a failure.
  if (!ctx || request(REE_SERVICE_CMD_TEE_FINAL_CTX, HTEE_TEEC_TYPES_FINAL_CTX, p, -1) != TZ_RESULT_SUCCESS)
    HERR(Tag, "[ERROR] REE_SERVICE_CMD_TEE_FINAL_CTX fail ");
}

TZ_RESULT HTEE_TEEC_OpenSession(HTEE_TEEC_Context *ctx, HTEE_TEEC_Session *s, const HTEE_TEEC_UUID *destination,
                                uint32_t connection_method, const void *connection_data, HTEE_TEEC_Operation *op,
                                uint32_t *return_origin) {
  // Checked before the null pointers, so an unsupported argument gives the generic error even when
  // a required pointer is missing too.
  if (connection_method != 0 || connection_data || op || return_origin) {
    HERR(Tag, "[ERROR] connection_method and connection_data and operation and return_origin should be NULL ");
    return TZ_RESULT_ERROR_GENERIC;
  }
  if (!ctx || !s || !destination) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  HTEE_TEEC_UUID uuid = *destination;  // the request's bytes are in-out
  vq_param p[4] = {};
  mem(p[0], ctx, sizeof *ctx);
  mem(p[1], s, sizeof *s);
  mem(p[2], &uuid, sizeof uuid);
  p[3].value.a = TZ_RESULT_ERROR_GENERIC;
  return request(REE_SERVICE_CMD_TEE_OPEN_SE, HTEE_TEEC_TYPES_OPEN_SE, p, 3);
}

void HTEE_TEEC_CloseSession(HTEE_TEEC_Session *s) {
  vq_param p[4] = {};
  if (s) mem(p[0], s, sizeof *s);
  if (!s || request(REE_SERVICE_CMD_TEE_CLOSE_SE, HTEE_TEEC_TYPES_CLOSE_SE, p, -1) != TZ_RESULT_SUCCESS)
    HERR(Tag, "[ERROR] REE_SERVICE_CMD_TEE_CLOSE_SE fail ");
}

TZ_RESULT HTEE_TEEC_InvokeCommand(HTEE_TEEC_Session *s, uint32_t command, HTEE_TEEC_Operation *op,
                                  uint32_t *return_origin) {
  if (return_origin) {
    HERR(Tag, "[ERROR] return_origin should be NULL ");
    return TZ_RESULT_ERROR_GENERIC;
  }
  if (!s || !op) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  vq_param p[4] = {};
  mem(p[0], s, sizeof *s);
  // The TA's command is a value parameter; the request's own command field says which client call
  // this is.
  p[1].value.a = command;
  // The caller's operation is passed directly, with no local copy, so output values land in it.
  mem(p[2], op, sizeof *op);
  p[3].value.a = TZ_RESULT_ERROR_GENERIC;
  return request(REE_SERVICE_CMD_TEE_INVOKE_CMD, HTEE_TEEC_TYPES_INVOKE, p, 3);
}
