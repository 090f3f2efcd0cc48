// The entry points of "test_kta_client" and "test_driver" for now: sessions
// that open and close, and one command that increments a value inout.
#include "tee_internal_api.h"
#include "test_kta_cmds.h"

extern "C" {

TEE_Result TA_CreateEntryPoint(void) { return TEE_SUCCESS; }

void TA_DestroyEntryPoint(void) {}

TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param[4], void **context) {
  *context = nullptr;
  return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) {}

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  if (cmd != Test_ta_cmd_increment || TEE_PARAM_TYPE_GET(types, 0) != TEE_PARAM_TYPE_VALUE_INOUT)
    return TEE_ERROR_NOT_SUPPORTED;
  p[0].value = {p[0].value.a + 1, p[0].value.b + 1};
  return TEE_SUCCESS;
}

}  // extern "C"
