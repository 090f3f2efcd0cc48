// Result codes of the storage server's RPMB code and its RPMB operations:
// the TEE's standard codes (answered to clients as positive 0xFFFFxxxx
// labels), and 7, which the frame layer passes on unchanged when the device
// answers that its key is not programmed.
#pragma once

#include <cstdint>

using TEE_Result = uint32_t;

#ifndef TEE_SUCCESS
#define TEE_SUCCESS 0x00000000u
#endif
#ifndef TEE_ERROR_GENERIC
#define TEE_ERROR_GENERIC 0xFFFF0000u
#endif
#ifndef TEE_ERROR_ACCESS_DENIED
#define TEE_ERROR_ACCESS_DENIED 0xFFFF0001u
#endif
#ifndef TEE_ERROR_EXCESS_DATA
#define TEE_ERROR_EXCESS_DATA 0xFFFF0004u
#endif
#ifndef TEE_ERROR_BAD_PARAMETERS
#define TEE_ERROR_BAD_PARAMETERS 0xFFFF0006u
#endif
#ifndef TEE_ERROR_BAD_STATE
#define TEE_ERROR_BAD_STATE 0xFFFF0007u
#endif
#ifndef TEE_ERROR_NO_DATA
#define TEE_ERROR_NO_DATA 0xFFFF000Bu
#endif
#ifndef TEE_ERROR_OUT_OF_MEMORY
#define TEE_ERROR_OUT_OF_MEMORY 0xFFFF000Cu
#endif
#ifndef TEE_ERROR_COMMUNICATION
#define TEE_ERROR_COMMUNICATION 0xFFFF000Eu
#endif
#ifndef TEE_ERROR_SECURITY
#define TEE_ERROR_SECURITY 0xFFFF000Fu
#endif
#ifndef TEE_ERROR_OVERFLOW
#define TEE_ERROR_OVERFLOW 0xFFFF300Fu
#endif

// The device's own answer "authentication key not yet programmed", which
// tee_rpmb_init returns as it stands.
constexpr TEE_Result Rpmb_result_key_not_programmed = 7;
