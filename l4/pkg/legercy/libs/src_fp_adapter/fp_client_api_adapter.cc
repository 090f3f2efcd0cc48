// The fingerprint TA adapter: the TA's entry points, the stored identify
// result, and the request dispatch.
#include <cstring>

#include "fp_adapter.h"
#include "fp_log.h"

extern "C" {
uint8_t wy_pf_fp_last_identify_result[FP_ADAPTER_RESULT_ROOM];
uint64_t id_length;
uint64_t identify_timestamp;
}

namespace {

constexpr char Src[] = "fp_client_api_adapter";
#define ERR(fmt, ...) FP_ERR(Src, fmt, ##__VA_ARGS__)

// The build line, logged once per process.
constexpr char Build_text[] = "libfp_adapter: fingerprint TA adapter 1.0";
bool build_line_logged = false;

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

// (5) FP_IPC_STORED_IDENTIFY_RESULT, answered from the store. The stored
// bytes go to the data area only when they fit it; data_len then names
// them, so that the client takes those bytes and none of its own.
void answer_stored_result(TEE_Param &ref, uint8_t *block, uint32_t room) {
  wy_pf_log_msg(WY_LOG_INFO, "B:get identify result\n");
  uint32_t n = 0;
  uint32_t result;
  if (id_length > room) {
    ERR("stored identify result of %u bytes, room for %u\n", unsigned(id_length), room);
    result = TEE_ERROR_SHORT_BUFFER;
  } else {
    result = uint32_t(inner_pf_fp_get_identify_result(block + FP_IPC_HEADER_SIZE, &n));
  }
  wy_pf_log_msg(WY_LOG_INFO, "A:get identify result\n");
  put32(block + offsetof(fp_ipc_request, result), result);
  put32(block + offsetof(fp_ipc_request, data_len), n);
  ref.memref.size = FP_IPC_HEADER_SIZE + n;
}

}  // namespace

extern "C" {

int wy_pf_fp_set_identify_result(const void *src, uint32_t n) {
  if (!src || n == 0) return -3;
  if (n > FP_ADAPTER_RESULT_ROOM) return -2;
  memcpy(wy_pf_fp_last_identify_result, src, n);
  id_length = n;
  return 0;
}

int inner_pf_fp_get_identify_result(void *dst, uint32_t *n) {
  if (!dst || !n) return -3;
  memcpy(dst, wy_pf_fp_last_identify_result, size_t(id_length));
  *n = uint32_t(id_length);
  return 0;
}

TEE_Result TA_CreateEntryPoint(void) {
  wy_pf_fp_init();
  if (!build_line_logged) {
    wy_pf_log_msg(WY_LOG_INFO, "\n\n%s\n\n\n", Build_text);
    build_line_logged = true;
  }
  return TEE_SUCCESS;
}

void TA_DestroyEntryPoint(void) {}

// The request a client sends at the opening is not looked at.
TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param[TEE_NUM_PARAMS], void **) {
  return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) {}

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t commandID, uint32_t paramTypes,
                                      TEE_Param params[TEE_NUM_PARAMS]) {
  // (1) Every request comes with command 1.
  if (commandID != FP_IPC_COMMAND_ID) {
    ERR("Unknown cmd.\n");
    return TEE_SUCCESS;
  }
  // (2) Parameter 0 is the block, a memory reference in/out.
  const uint32_t type0 = TEE_PARAM_TYPE_GET(paramTypes, 0);
  if (paramTypes == 0 || type0 != TEE_PARAM_TYPE_MEMREF_INOUT) {
    ERR("param_type is wrong %d\n", int(type0));
    return TEE_ERROR_BAD_PARAMETERS;
  }
  // (3) It holds at least the header; the rest is the data area.
  TEE_Param &ref = params[0];
  if (ref.memref.size < FP_IPC_HEADER_SIZE) {
    ERR("request of %u bytes has no header\n", ref.memref.size);
    return TEE_ERROR_BAD_PARAMETERS;
  }
  auto *block = static_cast<uint8_t *>(ref.memref.buffer);
  const uint32_t room = ref.memref.size - FP_IPC_HEADER_SIZE;
  fp_ipc_request header;
  memcpy(&header, block, sizeof(header));
  // (4) Everything but the stored result is the TA's.
  if (header.cmd_type != FP_IPC_STORED_IDENTIFY_RESULT_TYPE ||
      header.cmd_id != FP_IPC_STORED_IDENTIFY_RESULT_ID) {
    wy_pf_fp_invoke_command(reinterpret_cast<fp_ipc_request *>(block), block + FP_IPC_HEADER_SIZE,
                            room, params);
    return TEE_SUCCESS;
  }
  answer_stored_result(ref, block, room);
  return TEE_SUCCESS;
}

}  // extern "C"
