// The test TA "test_kta_client": a client of "test_kta" through the TA-to-TA
// API, driven command by command (test_kta_cmds.h), a client of driver TAs
// (test_driver_cmds.h), and an increment command.
#include <cstring>

#include "tee_internal_api.h"
#include "test_client_drv.h"
#include "test_kta_cmds.h"

namespace {

// Passes this TA's commands on to calls on a second TA and hands back what those calls returned.
// TA_InvokeCommandEntryPoint offers each command to test_client_drv_command first and switches on
// the rest. Open, invoke and close share the table of session handles: a successful open fills the
// first free slot, an invoke looks its handle up there, and a close empties the slot. For opens
// and invokes the inner call's result and origin travel in p[0], so the command itself succeeds
// even when the inner call failed.
const TEE_UUID Test_kta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};

// A null entry is a free slot. The table belongs to the whole TA, not to one session, since the
// session context is always null.
TEE_TASessionHandle slots[Test_client_slots];

uint32_t type(uint32_t types, unsigned i) { return TEE_PARAM_TYPE_GET(types, i); }

// A handle that names no session of this TA.
TEE_TASessionHandle no_session() { return reinterpret_cast<TEE_TASessionHandle>(uintptr_t{0x7E57}); }

TEE_Result open_target(uint32_t types, TEE_Param p[4]) {
  if (type(types, 0) != TEE_PARAM_TYPE_VALUE_INOUT || type(types, 1) != TEE_PARAM_TYPE_VALUE_OUTPUT)
    return TEE_ERROR_BAD_PARAMETERS;
  // The slot is sought before the session is opened, so a full table is refused without leaving an
  // open session that no slot records.
  uint32_t slot = 0;
  while (slot < Test_client_slots && slots[slot]) ++slot;
  if (slot == Test_client_slots) return TEE_ERROR_OUT_OF_MEMORY;
  TEE_Param tp[4] = {};
  tp[0].value.a = p[0].value.a;
  uint32_t origin = 0;
  TEE_TASessionHandle h = nullptr;
  TEE_Result r = TEE_OpenTASession(
      &Test_kta, 0, TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INPUT, TEE_PARAM_TYPE_VALUE_OUTPUT, 0, 0), tp, &h,
      &origin);
  // After a failed open the slot stays null and the next open takes it again, although p[1] still
  // names its index.
  if (r == TEE_SUCCESS) slots[slot] = h;
  p[0].value = {r, origin};
  p[1].value = {slot, tp[1].value.a};
  return TEE_SUCCESS;
}

TEE_Result invoke_target(uint32_t types, TEE_Param p[4]) {
  if (type(types, 0) != TEE_PARAM_TYPE_VALUE_INOUT) return TEE_ERROR_BAD_PARAMETERS;
  uint32_t slot = p[0].value.a;
  // Test_client_no_session is tested first because it lies outside the table: 0xFFFF gives the
  // made-up handle, 3 gives slots[3], and 8 gives null, which is refused below like an empty slot.
  TEE_TASessionHandle h = slot == Test_client_no_session ? no_session()
                          : slot < Test_client_slots   ? slots[slot]
                                                        : nullptr;
  if (!h) return TEE_ERROR_BAD_PARAMETERS;
  // The target's four parameters: ours 1 to 3, then none.
  TEE_Param tp[4] = {p[1], p[2], p[3], {}};
  uint32_t origin = 0;
  // Each type takes four bits, so the shift drops ours for p[0] and the mask leaves the fourth as
  // none: 0x0653 becomes 0x065, a memory input and a memory output.
  TEE_Result r = TEE_InvokeTACommand(h, 0, p[0].value.b, (types >> 4) & 0xFFF, tp, &origin);
  // Copying the parameters back carries output values and changed memory sizes to our caller.
  for (unsigned i = 0; i < 3; ++i) p[i + 1] = tp[i];
  p[0].value = {r, origin};
  return TEE_SUCCESS;
}

TEE_Result close_target(uint32_t types, TEE_Param p[4]) {
  uint32_t slot = p[0].value.a;
  // The bound is tested before the slot is read, so an index of 8 or more never reaches the table.
  if (type(types, 0) != TEE_PARAM_TYPE_VALUE_INPUT || slot >= Test_client_slots || !slots[slot])
    return TEE_ERROR_BAD_PARAMETERS;
  TEE_CloseTASession(slots[slot]);
  // Clearing the entry frees the slot for the next open and makes a second close of it fail.
  slots[slot] = nullptr;
  return TEE_SUCCESS;
}

TEE_Result caller(TEE_Param p[4]) {
  uint8_t info[20];
  TEE_Result r = TEE_GetCallerInfo(info);
  uint32_t login, time_low;
  memcpy(&login, info, 4);
  memcpy(&time_low, info + 4, 4);
  p[0].value = {r == TEE_SUCCESS ? login : r, time_low};
  p[1].value = {TEE_GetCallerInfo(nullptr), 0};
  return TEE_SUCCESS;
}

}  // namespace

extern "C" {

TEE_Result TA_CreateEntryPoint(void) { return TEE_SUCCESS; }

void TA_DestroyEntryPoint(void) {}

TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param[4], void **context) {
  *context = nullptr;
  return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) {}

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  TEE_Result r;
  // True means the command was taken and r is set. The driver commands' range must therefore stay
  // clear of the numbers below, or those cases would never be reached.
  if (test_client_drv_command(cmd, types, p, &r)) return r;
  switch (cmd) {
    case Test_ta_cmd_increment:
      if (type(types, 0) != TEE_PARAM_TYPE_VALUE_INOUT) return TEE_ERROR_NOT_SUPPORTED;
      // The additions are unsigned and wrap: 0xFFFFFFFF becomes 0.
      p[0].value = {p[0].value.a + 1, p[0].value.b + 1};
      return TEE_SUCCESS;
    case Test_client_cmd::Open: return open_target(types, p);
    case Test_client_cmd::Invoke: return invoke_target(types, p);
    case Test_client_cmd::Close: return close_target(types, p);
    case Test_client_cmd::Caller: return caller(p);
    default: return TEE_ERROR_NOT_SUPPORTED;
  }
}

}  // extern "C"
