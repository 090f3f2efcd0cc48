// hello_ta: a TA written to the GlobalPlatform entry points and built with
// the installed TA kit (find_package(wytee), one wy_ta call).
//
// Command 1: p0 value inout {a, b} becomes {a + b, a * b}; p1, a memory
// output, receives the TA's greeting (a too small one gets the size needed
// and TEE_ERROR_SHORT_BUFFER).
#include <cstring>

#include "tee_internal_api.h"
#include "wy_log.h"

namespace {
constexpr uint32_t Cmd_hello = 1;
constexpr char Greeting[] = "hello from a TA built outside the tree";
uint32_t sessions;
}  // namespace

extern "C" {

TEE_Result TA_CreateEntryPoint(void) {
  wy_pf_log_msg(WY_LOG_INFO, "hello_ta: created\n");
  return TEE_SUCCESS;
}

void TA_DestroyEntryPoint(void) {}

TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param[4], void **context) {
  *context = nullptr;
  ++sessions;
  return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) { --sessions; }

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  if (cmd != Cmd_hello ||
      types != TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INOUT, TEE_PARAM_TYPE_MEMREF_OUTPUT,
                               TEE_PARAM_TYPE_NONE, TEE_PARAM_TYPE_NONE))
    return TEE_ERROR_BAD_PARAMETERS;
  const uint32_t a = p[0].value.a, b = p[0].value.b;
  p[0].value.a = a + b;
  p[0].value.b = a * b;
  if (p[1].memref.size < sizeof(Greeting)) {
    p[1].memref.size = sizeof(Greeting);
    return TEE_ERROR_SHORT_BUFFER;
  }
  memcpy(p[1].memref.buffer, Greeting, sizeof(Greeting));
  p[1].memref.size = sizeof(Greeting);
  return TEE_SUCCESS;
}

}  // extern "C"
