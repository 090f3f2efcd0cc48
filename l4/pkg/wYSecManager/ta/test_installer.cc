// The test TA "test_installer": installs a TA image the way an installer
// does, piece by piece through the storage server's SST_CRYPTO_ENCRYPT
// (libwYsst), which stores it under the storage encryption in
// "/data/vendor/pqs/ta". The storage server lets only its installer UUIDs
// do this (the tests' wYsst_test_installer has this TA's).
#include <cstring>

#include "tee_internal_api.h"
#include "test_secmgr_tas.h"
#include "wy_sst.h"

extern "C" {

TEE_Result TA_CreateEntryPoint(void) { return TEE_SUCCESS; }

void TA_DestroyEntryPoint(void) {}

TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param[4], void **context) {
  *context = nullptr;
  return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) {}

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  if (cmd != Test_installer_cmd_install ||
      types != TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INOUT, TEE_PARAM_TYPE_MEMREF_INPUT,
                               TEE_PARAM_TYPE_MEMREF_INPUT, TEE_PARAM_TYPE_NONE))
    return TEE_ERROR_NOT_SUPPORTED;
  char name[Test_installer_name_len + 1] = {};
  if (p[1].memref.size != Test_installer_name_len) return TEE_ERROR_BAD_PARAMETERS;
  memcpy(name, p[1].memref.buffer, Test_installer_name_len);
  int r = sst_crypto_encrypt(p[0].value.a, p[2].memref.buffer, p[2].memref.size, name,
                             Test_installer_name_len);
  p[0].value.b = uint32_t(r);
  return TEE_SUCCESS;
}

}  // extern "C"
