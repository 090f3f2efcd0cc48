// Driver calls by driver id: the driver's UUID from "ta_manager", a
// TA-to-TA session, one GlobalPlatform command per driver command.
#include "hdrv.h"

#include <cstdarg>
#include <cstring>

#include "hsee_counter.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kta_manager_protocol.h"
#include "kta_runtime.h"
#include "wy_log.h"

#define HDRV_EXPORT __attribute__((visibility("default")))

namespace {

constexpr uint32_t Target_dead = 0xFFFF3024;
// Handles are session records of the low arena (mapped from 0x10000 up,
// below 2 GiB): any result below this is no handle.
constexpr uint64_t Handle_min = 0x10000;
constexpr uint64_t Handle_max = 0x7FFFFFFF;

// The session of a handle: sign-extended, as the handle's 32 bits came
// from it.
TEE_TASessionHandle session_of(int handle) {
  return reinterpret_cast<TEE_TASessionHandle>(intptr_t(handle));
}

}  // namespace

extern "C" {

HDRV_EXPORT int invoke_driver(int handle, const drv_param *param) {
  // (1) The drv_param as parameter 0, the return code in parameter 1.
  drv_param p = *param;
  TEE_Param ps[4] = {};
  ps[0].memref = {&p, sizeof(p)};
  ps[1].value = {0, 0};
  TEE_Result r = TEE_InvokeTACommand(session_of(handle), 0, p.cmd, DRV_PARAM_TYPES, ps, nullptr);
  // (2)
  if (r == TEE_SUCCESS) return 0;
  // (3)
  int32_t code = int32_t(ps[1].value.a);
  WY_LOG_ERR("failed to invoke driver, cmd %d res 0x%x return_code 0x%x\n", int(p.cmd), r,
             uint32_t(code));
  if (r == Target_dead) return -1;
  return code ? code : -1;
}

HDRV_EXPORT int query_uuid(uint32_t driver_id, TEE_UUID *uuid) {
  kern::Cap_idx mgr = kern::get_cap("ta_manager");
  if (kern::cap_is_invalid(mgr) || !kern::cap_valid(mgr)) {
    WY_LOG_ERR("Failed to get cap '%s'\n", "ta_manager");
    return -1;
  }
  Kta_mgr_query_driver_msg q{KTA_MGR_QUERY_DRIVER_UUID, driver_id};
  kern::Utcb *u = kern::utcb();
  memcpy(u->mr, &q, sizeof(q));
  kern::Msg_tag t;
  {
    kern::Rcv_scope rcv({});
    t = kern::ipc_call(mgr, kern::Msg_tag(0, sizeof(q) / 8));
  }
  if (t.has_error() || t.label != 0) {
    WY_LOG_ERR("Failed to get driver UUID: driver_id 0x%x\n", driver_id);
    return -1;
  }
  // Words 0 and 1; a shorter reply leaves the rest zero.
  uint64_t w[2] = {t.words > 0 ? u->mr[0] : 0, t.words > 1 ? u->mr[1] : 0};
  memcpy(uuid, w, sizeof(*uuid));
  return 0;
}

HDRV_EXPORT int create_driver_session(const TEE_UUID *uuid, TEE_TASessionHandle *session) {
  TEE_UUID self = kta_uuid;
  TEE_Param ps[4] = {};
  ps[0].memref = {&self, sizeof(self)};
  ps[1].value = {0, 0};
  TEE_Result r = TEE_OpenTASession(uuid, 0, DRV_PARAM_TYPES, ps, session, nullptr);
  if (r == TEE_SUCCESS) return 0;
  int32_t code = int32_t(ps[1].value.a);
  WY_LOG_ERR("failed to create driver session, res 0x%x return_code 0x%x\n", r, uint32_t(code));
  return code ? code : -1;
}

HDRV_EXPORT int hdrv_open(uint32_t driver_id, uint64_t param) {
  // (1)
  TEE_UUID uuid;
  if (query_uuid(driver_id, &uuid) != 0) return -1;
  // (2)
  TEE_TASessionHandle s = nullptr;
  if (int r = create_driver_session(&uuid, &s)) return r;
  auto address = uint64_t(reinterpret_cast<uintptr_t>(s));
  if (address < Handle_min || address > Handle_max) {
    WY_LOG_ERR("driver session 0x%llx cannot be a handle\n", (unsigned long long)address);
    TEE_CloseTASession(s);
    return -1;
  }
  int handle = int(address);
  // (3) A driver that refuses the open keeps no session of this TA.
  drv_param p{DRV_CMD_OPEN, 0, param, 0, 0};
  int r = invoke_driver(handle, &p);
  if (r == 0) return handle;
  TEE_CloseTASession(s);
  return r;
}

HDRV_EXPORT int hdrv_ioctl(int handle, uint32_t cmd, uint64_t arg) {
  drv_param p{DRV_CMD_IOCTL, 0, arg, cmd, 0};
  return invoke_driver(handle, &p);
}

HDRV_EXPORT int hdrv_close(int handle) {
  drv_param p{DRV_CMD_CLOSE, 0, 0, 0, 0};
  int r = invoke_driver(handle, &p);
  TEE_CloseTASession(session_of(handle));
  return r;
}

HDRV_EXPORT void hsee_ta_printf_va(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  wy_pf_log_vprint(1, fmt, ap);  // whatever the process asked for
  va_end(ap);
}

HDRV_EXPORT uint64_t hsee_ta_get_cntvct(void) { return hsee::cntvct(); }
HDRV_EXPORT uint32_t hsee_ta_get_cntfrq(void) { return hsee::cntfrq(); }

}  // extern "C"
