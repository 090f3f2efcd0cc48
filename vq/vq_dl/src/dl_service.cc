// The dynamic-loading service "com.halvorn.velquin.srv.DL": hosted
// applications created from a container in the client's registered shared
// memory (copied into chunk memory, authenticated, its body moved to the
// chunk's start), started with their stack and heap chunk memory, unloaded.
//
// The service loop does not forward the handler's result: a creation's
// outcome is its p1.b and p3 (unchanged when it failed), a start's and an
// unload's status is also written into an unused value of the reply (p3.a,
// p0.b).
#include "dl_service.h"

#include <cstring>

#include "ha_api.h"
#include "htee_log.h"
#include "seclib_img.h"
#include "vq_dl_oem_key.h"
#include "vq_dl_proto.h"

namespace {

constexpr const char *Create = "DynamicLoading_createHA";
constexpr const char *Start = "HTEE_DL_service_handler";

TZ_RESULT create_ha(vq_param p[4]) {
  const uint32_t shm_handle = p[0].value.a, chm_handle = p[0].value.b, file_len = p[1].value.a;
  // (1)
  HLOG(DL_TAG, "[%s] shm_handle = %d", Create, int(shm_handle));
  HLOG(DL_TAG, "[%s] chm_handle = %d", Create, int(chm_handle));
  HLOG(DL_TAG, "[%s] file_len = %d", Create, int(file_len));
  // (2) The name, NUL-terminated after at most 32 bytes.
  if (p[2].mem.size > DL_NAME_MAX) {
    HERR(DL_TAG, "Image name length is too long");
    return TZ_RESULT_ERROR_BAD_PARAMETERS;
  }
  char name[DL_NAME_MAX + 1] = {};
  if (p[2].mem.size) memcpy(name, p[2].mem.buffer, p[2].mem.size);
  // (3)
  if (file_len == 0) {
    HERR(DL_TAG, "[%s] Invalid image: zero size", Create);
    return TZ_RESULT(-8);
  }
  // (4)
  htee_shm_info shm{};
  TZ_RESULT rc = TA_Mem_QuerySharedmem(shm_handle, &shm);
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(DL_TAG, "[%s] TA_Mem_QuerySharedmem fail", Create);
    return rc;
  }
  htee_mem_info chm{};
  rc = TA_Mem_QueryChunkmem(chm_handle, &chm, 0);
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(DL_TAG, "[%s] TA_Mem_QueryMem fail", Create);
    return rc;
  }
  // (5)
  if (file_len > chm.size) {
    HERR(DL_TAG, "[%s] file_len > buffer size", Create);
    return TZ_RESULT_ERROR_EXCESS_DATA;
  }
  if (file_len > shm.size) return TZ_RESULT_ERROR_EXCESS_DATA;
  // (6) Out of the normal world's reach before anything reads it.
  auto *chunk = reinterpret_cast<uint8_t *>(uintptr_t(chm.buffer));
  memcpy(chunk, reinterpret_cast<const uint8_t *>(uintptr_t(shm.buffer)), file_len);
  // (7)
  uint32_t r = seclib_set_oemkey(vq_dl_oem_key, sizeof vq_dl_oem_key);
  if (r != 0) {
    HERR(DL_TAG, "[%s] seclib_set_oemkey failed, ret = %d", Create, int(r));
    return r;
  }
  // (8)
  uint32_t offset = 0, length = 0;
  r = htee_sec_img_auth(chunk, name, 0, &offset, &length, file_len);
  if (r != 0) {
    HERR(DL_TAG, "[%s] htee_sec_img_auth failed, ret = %d", Create, int(r));
    return TZ_RESULT_ERROR_SECURITY;
  }
  // (9) The body to the chunk's start; the ranges overlap.
  memmove(chunk, chunk + offset, length);
  // (10)
  htee_ha_create_req req{chm_handle, 0, 0, 0};
  rc = HTEE_CreateHA(&req);
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(DL_TAG, "[%s] create HA fail! ret = %d", Create, int(rc));
    return rc;
  }
  HLOG(DL_TAG, "ha_handle = %d heap size: %d, total stack size: %d", int(req.ha_handle), int(req.heap_size),
       int(req.stack_size));
  p[1].value.b = req.ha_handle;
  p[3].value.a = req.stack_size;
  p[3].value.b = req.heap_size;
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT start_ha(vq_param p[4]) {
  HLOG(DL_TAG, "[%s]  chm_handle = %d, chm_handle_S (TA stack) = %d, chm_handle_H (TA heap) = %d", Start,
       int(p[1].value.a), int(p[0].value.a), int(p[0].value.b));
  HLOG(DL_TAG, "[%s] ha_handle = %d", Start, int(p[1].value.b));
  TZ_RESULT rc = HTEE_StartHA(uint64_t(p[1].value.a) | uint64_t(p[1].value.b) << 32,
                              uint64_t(p[0].value.a) | uint64_t(p[0].value.b) << 32);
  if (rc != TZ_RESULT_SUCCESS) HERR(DL_TAG, "[%s] HTEE_StartHA fail! ret = %d", Start, int(rc));
  p[3].value.a = rc;
  return rc;
}

}  // namespace

int HTEE_DL_service_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]) {
  HLOG(DL_TAG, "HTEE DL SERVICE server: session=0x%x, command=0x%x, paramTypes=0x%x", session, command,
       paramTypes);
  uint32_t want;
  switch (command) {
    case TZCMD_DL_CREATE_HA:
    case TZCMD_DL_START_HA:
      want = DL_TYPES_HA;
      break;
    case TZCMD_DL_UNLOAD_HA:
      want = DL_TYPES_UNLOAD;
      break;
    default:
      HERR(DL_TAG, "ERR: unknown mem cmd: 0x%x", command);
      return int(TZ_RESULT_ERROR_GENERIC);
  }
  if (paramTypes != want) {
    HERR(DL_TAG, "ERROR: error param types: 0x%x", paramTypes);
    return int(TZ_RESULT_ERROR_BAD_FORMAT);
  }
  switch (command) {
    case TZCMD_DL_CREATE_HA: {
      HLOG(DL_TAG, "Dynamic loading: create HA.......");
      TZ_RESULT rc = create_ha(params);
      if (rc != TZ_RESULT_SUCCESS) HERR(DL_TAG, "DynamicLoading_createHA fail! ret = 0x%x", rc);
      return 0;
    }
    case TZCMD_DL_START_HA:
      HLOG(DL_TAG, "Dynamic loading: start HA .......");
      return int(start_ha(params));
    default: {
      HLOG(DL_TAG, "Dynamic loading: Unload HA .......");
      TZ_RESULT rc = HTEE_UnloadHA(params[0].value.a);
      if (rc != TZ_RESULT_SUCCESS) HERR(DL_TAG, "DynamicLoading_unloadHA fail!");
      params[0].value.b = rc;
      return 0;
    }
  }
}

void DL_init(const vq_service_def *def) { HLOG(DL_TAG, "<%s> service init", def->name); }

int DL_connect(int channel, const vq_service_def *def) {
  HLOG(DL_TAG, "<%s> connected (channel = %d)", def->name, channel);
  return 0;
}

int DL_disconnect(int channel, const vq_service_def *def) {
  HLOG(DL_TAG, "[%s] <%s> service disconnected (channel = %d)", "DL_disconnect", def->name, channel);
  return 0;
}
