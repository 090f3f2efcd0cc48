// The driver TA's GlobalPlatform entry points: its start, client sessions
// and the driver commands (drv_protocol.h).
#include <cstring>

#include "drv_internal.h"
#include "kta_control.h"
#include "kta_runtime.h"
#include "tee_internal_api.h"
#include "wy_log.h"

namespace {

using namespace Drv;

// A client's TEE_UUID, the parameter 0 of an open.
constexpr uint32_t Uuid_size = sizeof(TEE_UUID);

void set_code(TEE_Param params[4], int32_t code) { params[1].value.a = uint32_t(code); }

// (1) The command's drv_param, copied once out of the parameter buffer
// (the caller can change the buffer while the command runs).
uint32_t get_drv_param(uint32_t types, TEE_Param params[4], drv_param *out) {
  if (types != DRV_PARAM_TYPES) {
    WY_LOG_ERR("bad parameter type: 0x%x\n", types);
    return Result_bad_parameters;
  }
  if (params[0].memref.size != sizeof(drv_param)) {
    WY_LOG_ERR("wrong data size: %d\n", int(params[0].memref.size));
    return Result_bad_parameters;
  }
  memcpy(out, params[0].memref.buffer, sizeof(*out));
  return Result_ok;
}

// (2) Who sends the command. The normal world's commands come from the
// loader with the caller login 0 and no session (context 0); a client TA's
// carry login 1 and the context its open received, which must name one of
// the listed sessions: the context is the client's word, and a TA could
// send any value or another client's session.
bool from_normal_world() { return tee_secure_info.login != Kta_login_ta; }

uint32_t find_sender(void *context, Driver_session **session) {
  *session = nullptr;
  if (!context) {
    if (from_normal_world()) return Result_ok;
    WY_LOG_ERR("a command without a session from a TA\n");
    return Result_bad_parameters;
  }
  *session = find_session(reinterpret_cast<uintptr_t>(context));
  if (*session) return Result_ok;
  WY_LOG_ERR("no driver session 0x%llx\n", (unsigned long long)reinterpret_cast<uintptr_t>(context));
  return Result_bad_parameters;
}

// (3) The session commands: the session is current while its callback runs
// and after.
uint32_t session_command(uint32_t cmd, Driver_session *s, const drv_param &p, int32_t *code) {
  set_current_session(s);
  uint32_t id = s ? s->id() : 0;
  const struct hsee_drv_module &m = hsee_drv_module;
  switch (cmd) {
    case DRV_CMD_OPEN:
      return callback_result(m.open_session, m.open_session ? m.open_session(id, p.arg) : 0,
                             "open_session", code);
    case DRV_CMD_IOCTL:
      return callback_result(m.invoke_command,
                             m.invoke_command ? m.invoke_command(id, p.word, p.arg) : 0,
                             "invoke_command", code);
    default:
      return callback_result(m.close_session, m.close_session ? m.close_session(id) : 0,
                             "close_session", code);
  }
}

}  // namespace

uint32_t Drv::callback_result(bool present, int e, const char *name, int32_t *code) {
  if (!present) {
    WY_LOG_ERR("%s callback function not found\n", name);
    *code = -1;
    return Result_not_implemented;
  }
  *code = e;
  if (e == 0) return Result_ok;
  WY_LOG_ERR("%s failed, ret %d\n", name, e);
  return Result_generic;
}

extern "C" {

HSEE_EXPORT TEE_Result TA_CreateEntryPoint(void) {
  struct hsee_drv_module &m = hsee_drv_module;
  wy_pf_log_msg(WY_LOG_DEBUG, "Init Driver: driver_id 0x%x driver_name '%.32s'\n", m.driver_id, m.name);
  if (!m.init) {
    WY_LOG_ERR("driver init callback function not found\n");
    return Result_not_implemented;
  }
  int r = m.init(&m);
  if (r != 0) {
    WY_LOG_ERR("driver init failed, ret %d\n", r);
    return Result_generic;
  }
  return Result_ok;
}

HSEE_EXPORT void TA_DestroyEntryPoint(void) {}

HSEE_EXPORT TEE_Result TA_OpenSessionEntryPoint(uint32_t types, TEE_Param params[4], void **context) {
  if (types != DRV_PARAM_TYPES) {
    WY_LOG_ERR("bad parameter type: 0x%x\n", types);
    set_code(params, -1);
    return Result_bad_parameters;
  }
  if (params[0].memref.size != Uuid_size) {
    WY_LOG_ERR("bad parameter size: %d\n", int(params[0].memref.size));
    set_code(params, -1);
    return Result_bad_parameters;
  }
  TEE_UUID client;
  memcpy(&client, params[0].memref.buffer, sizeof(client));
  Driver_session *s = nullptr;
  uint32_t r = alloc_driver_session(client, &s);
  if (r != Result_ok) {
    set_code(params, -1);
    return r;
  }
  *context = s;
  set_code(params, 0);
  return Result_ok;
}

HSEE_EXPORT TEE_Result TA_InvokeCommandEntryPoint(void *context, uint32_t cmd, uint32_t types,
                                                 TEE_Param params[4]) {
  wy_pf_log_msg(WY_LOG_DEBUG, "commandID %d\n", int(cmd));
  drv_param p;
  Driver_session *s = nullptr;
  uint32_t r = get_drv_param(types, params, &p);  // (1)
  if (r == Result_ok) r = find_sender(context, &s);  // (2)
  if (r != Result_ok) {
    set_code(params, -1);
    return r;
  }
  int32_t code = -1;
  // The DCI buffer is the normal world's: a TA could free it or put
  // another in its place.
  if (cmd >= DRV_CMD_REGISTER_DCI_BUFFER && cmd <= DRV_CMD_NOTIFY_FROM_REE && !from_normal_world()) {
    WY_LOG_ERR("command ID (%d) is the normal world's\n", int(cmd));
    set_code(params, -1);
    return DRV_DCI_REFUSED;
  }
  switch (cmd) {
    case DRV_CMD_GET_DRIVER_ID:
      code = int32_t(_ta_cfg.driver_id);
      r = Result_ok;
      break;
    case DRV_CMD_REGISTER_DCI_BUFFER:
      r = register_dci(p.arg, p.word, &code);
      break;
    case DRV_CMD_FREE_DCI_BUFFER:
      r = free_dci(p.arg, &code);
      break;
    case DRV_CMD_NOTIFY_FROM_REE:
      set_current_session(nullptr);
      r = notify_from_ree(p.word, &code);
      break;
    case DRV_CMD_OPEN:
    case DRV_CMD_IOCTL:
    case DRV_CMD_CLOSE:
      r = session_command(cmd, s, p, &code);  // (3)
      break;
    default:
      WY_LOG_ERR("command ID (%d) not support\n\n", int(cmd));
      r = Result_not_supported;
      break;
  }
  set_code(params, code);
  return r;
}

HSEE_EXPORT void TA_CloseSessionEntryPoint(void *context) {
  if (!context) return;
  // Only a listed session: the context is the client's word.
  Driver_session *s = find_session(reinterpret_cast<uintptr_t>(context));
  if (!s) {
    WY_LOG_ERR("no driver session 0x%llx to close\n",
               (unsigned long long)reinterpret_cast<uintptr_t>(context));
    return;
  }
  free_driver_session(s);
}

}  // extern "C"
