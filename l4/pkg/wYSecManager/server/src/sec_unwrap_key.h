// The content-key unwrap key of encrypted TA images: an RSA-1024 private
// key in the crypto provider's CRT form (wy_cp_rsa_crt_key, 451 bytes). It
// is the build setting WY_SECMGR_UNWRAP_KEY, compiled in from a source the
// build generates (by default from the test PKI's keys/unwrap_key.blob);
// it is never logged and never lies in the ROM. The signing tool wraps
// content keys with its public half.
#pragma once

#include <cstdint>

#include "wy_crypto.h"

extern const uint8_t Secmgr_unwrap_key[WY_CP_RSA_CRT_KEY_LEN];
