// "test_echo_ta" (08040000-0000-0000-0000-000000003419): the TA the echo
// service of the framework reaches through its TEE-client proxy and the
// normal world's client. Command 1 takes four values {ION handle, size},
// {pattern, 0}, {1, 0} and an output: the output's a is 0 when the inputs
// carry the pattern the service wrote and 1, else 1. It sees no memory of
// the framework; it checks the values it is given.
#include "tee_internal_api.h"
#include "wy_log.h"

namespace {

constexpr uint32_t Cmd_check = 1;
constexpr uint32_t Check_pattern = 0x14BA32A4;
constexpr uint32_t Check_types = TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INPUT, TEE_PARAM_TYPE_VALUE_INPUT,
                                                 TEE_PARAM_TYPE_VALUE_INPUT, TEE_PARAM_TYPE_VALUE_OUTPUT);

}  // namespace

extern "C" {

TEE_Result TA_CreateEntryPoint(void) { return TEE_SUCCESS; }

void TA_DestroyEntryPoint(void) {}

TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param[4], void **context) {
  *context = nullptr;
  return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) {}

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  if (cmd != Cmd_check || types != Check_types) return TEE_ERROR_BAD_PARAMETERS;
  const bool ok = p[1].value.a == Check_pattern && p[2].value.a == 1;
  p[3].value = {ok ? 0u : 1u, 0};
  wy_pf_log_msg(WY_LOG_INFO, "test_echo_ta: handle 0x%x size 0x%x pattern 0x%x flag %u: check_result %u\n",
                p[0].value.a, p[0].value.b, p[1].value.a, p[2].value.a, ok ? 0u : 1u);
  return TEE_SUCCESS;
}

}  // extern "C"
