// The driver commands of "test_kta_client" (test_kta_client_drv.cc).
#pragma once

#include "tee_internal_api.h"

// True when cmd is one of them; then *r is its result.
bool test_client_drv_command(uint32_t cmd, uint32_t types, TEE_Param p[4], TEE_Result *r);
