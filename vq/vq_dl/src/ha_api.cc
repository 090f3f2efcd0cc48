/*
 * Wraps three kernel calls, each passing one request record to ioctl_test and returning its
 * result.
 */
#include "ha_api.h"

#include "htee_log.h"

TZ_RESULT HTEE_CreateHA(htee_ha_create_req *request) {
  HLOG("HTEE API", "info.chm_handle = %d", int(request->chm_handle));
  return ioctl_test("HA_CREATE", HA_CREATE, request);
}

TZ_RESULT HTEE_StartHA(uint64_t image_and_ha, uint64_t stack_and_heap) {
  // Low word first: image_and_ha 0x0000000700000003 gives image chunk 3, then HA 7.
  htee_ha_start_req r{uint32_t(image_and_ha), uint32_t(image_and_ha >> 32), uint32_t(stack_and_heap),
                      uint32_t(stack_and_heap >> 32)};
  return ioctl_test("HA_START", HA_START, &r);
}

TZ_RESULT HTEE_UnloadHA(uint32_t ha_handle) {
  htee_ha_unload_req r{ha_handle};
  return ioctl_test("HA_UNLOAD", HA_UNLOAD, &r);
}
