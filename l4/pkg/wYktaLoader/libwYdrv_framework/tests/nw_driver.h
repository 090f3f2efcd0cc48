// The normal world's side of a driver TA, as its driver daemon starts one:
// a session to the driver (which has the loader launch it; its manifest's
// keep-alive flag keeps it) and its DCI buffer registered. Then driver
// commands through the TEE client API, as the normal world sends them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "drv_protocol.h"
#include "tee_client_api.h"
#include "tee_uuid.h"

namespace drv_test {

struct Drv_answer {
  uint32_t result;
  int32_t code;  // value a of parameter 1
};

class Nw_driver {
 public:
  // dci_pa 0: no DCI buffer.
  Nw_driver(const std::string &device, const TEE_UUID &uuid, uint64_t dci_pa, uint32_t dci_size = 0x1000) {
    memcpy(&uuid_, &uuid, sizeof(uuid_));
    if (TEEC_InitializeContext(device.c_str(), &ctx_) != TEEC_SUCCESS) return;
    TEEC_Operation op{};
    uint32_t origin = 0;
    opened_ = TEEC_OpenSession(&ctx_, &s_, &uuid_, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin);
    if (opened_ != TEEC_SUCCESS) return;
    registered_ = dci_pa ? command(DRV_CMD_REGISTER_DCI_BUFFER, {0, 0, dci_pa, dci_size, 0}).result
                         : TEEC_SUCCESS;
  }
  ~Nw_driver() {
    if (opened_ == TEEC_SUCCESS) TEEC_CloseSession(&s_);
    TEEC_FinalizeContext(&ctx_);
  }
  Nw_driver(const Nw_driver &) = delete;
  Nw_driver &operator=(const Nw_driver &) = delete;

  bool ok() const { return opened_ == TEEC_SUCCESS && registered_ == TEEC_SUCCESS; }
  uint32_t opened() const { return opened_; }

  Drv_answer command(uint32_t cmd, drv_param p) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INPUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref = {&p, sizeof(p)};
    op.params[1].value = {0x7777, 0x7777};
    uint32_t origin = 0;
    TEEC_Result r = TEEC_InvokeCommand(&s_, cmd, &op, &origin);
    return {r, int32_t(op.params[1].value.a)};
  }
  // DRV_CMD_NOTIFY_FROM_REE with `word`.
  Drv_answer notify(uint32_t word) { return command(DRV_CMD_NOTIFY_FROM_REE, {0, 0, 0, word, 0}); }

 private:
  TEEC_UUID uuid_{};
  TEEC_Context ctx_{};
  TEEC_Session s_{};
  uint32_t opened_ = TEEC_ERROR_GENERIC, registered_ = TEEC_ERROR_GENERIC;
};

}  // namespace drv_test
