// tee_client_api.h as a C++ program includes it: compiled with -Wall
// -Wextra -pedantic -Werror in C++11 and C++20 (header_check.c: in C).
#include "tee_client_api.h"

static_assert(TEEC_CONFIG_PAYLOAD_REF_COUNT == 4, "four parameters");

TEEC_Result header_check(TEEC_Context *ctx, TEEC_Session *s, const TEEC_UUID *uuid);

TEEC_Result header_check(TEEC_Context *ctx, TEEC_Session *s, const TEEC_UUID *uuid) {
  TEEC_Operation op;
  uint32_t origin = 0;
  TEEC_Result r;
  for (unsigned i = 0; i < TEEC_CONFIG_PAYLOAD_REF_COUNT; ++i) op.params[i].value.a = op.params[i].value.b = i;
  op.started = 0;
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  r = TEEC_OpenSession(ctx, s, uuid, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin);
  if (r != TEEC_SUCCESS || TEEC_PARAM_TYPE_GET(op.paramTypes, 0) != TEEC_VALUE_INOUT) return r;
  return origin == TEEC_ORIGIN_TRUSTED_APP ? TEEC_SUCCESS : TEEC_ERROR_GENERIC;
}
