// The framework kernel's hosted-application calls (family 8, ops 37 to 39),
// each on a record on the caller's stack; 0, or 0xFFFF0000 when the call
// failed (ioctl_test logs it).
#pragma once

#include <cstdint>

#include "htee_api.h"

TZ_RESULT HTEE_CreateHA(htee_ha_create_req *request);
// image_and_ha: the image chunk handle in the low, the HA handle in the high
// half; stack_and_heap: the stack chunk handle low, the heap chunk handle high.
TZ_RESULT HTEE_StartHA(uint64_t image_and_ha, uint64_t stack_and_heap);
TZ_RESULT HTEE_UnloadHA(uint32_t ha_handle);
