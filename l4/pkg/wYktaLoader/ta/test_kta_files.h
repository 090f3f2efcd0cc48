// test_kta's file commands (Test_kta_file_cmd in test_kta_cmds.h).
#pragma once

#include <cstdint>

#include "tee_internal_api.h"

// Runs file command `cmd`; TEE_ERROR_NOT_SUPPORTED for any other command.
TEE_Result test_kta_file_command(uint32_t cmd, uint32_t types, TEE_Param p[4]);
