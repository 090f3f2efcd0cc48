// reetime_system_time and reetime_uptime: the normal world's time through
// "wygate_reetime".
#include "kern/caps.h"
#include "kern/ipc.h"
#include "wy_gate.h"
#include "wy_log.h"
#include "wygate_services.h"

namespace {

constexpr const char *Reetime_service = "wygate_reetime";
// reetime_call's answer when the service is not in the table.
constexpr long No_service = 1;

// 0 and the two words of the reply, No_service, or the failure value;
// the callers log.
long reetime_call(uint32_t op, uint64_t *seconds, uint64_t *milliseconds) {
  kern::Cap_idx c = kern::get_cap(Reetime_service);
  if (kern::cap_is_invalid(c)) return No_service;
  kern::Utcb *u = kern::utcb();
  u->mr[0] = op;
  kern::Msg_tag t = kern::ipc_call(c, kern::Msg_tag(WYGATE_REETIME_PROTO, 1));
  if (t.has_error()) return kern::ipc_error_result(u->error);
  if (t.label < 0) return long(t.label);
  if (t.words < 2) return kern::Short_reply;
  *seconds = u->mr[0];
  *milliseconds = u->mr[1];
  return 0;
}

}  // namespace

extern "C" int reetime_system_time(uint64_t *seconds, uint64_t *milliseconds) {
  if (!seconds || !milliseconds) {
    WY_LOG_ERR("Failed! Invalid parameters.\n");
    return -1;
  }
  long r = reetime_call(REETIME_OP_SYSTEM_TIME, seconds, milliseconds);
  if (r == No_service) {
    WY_LOG_ERR("Failed! Could not get '%s' capability!\n", Reetime_service);
    return -2;
  }
  if (r != 0) {
    WY_LOG_ERR("Failed! Get reet system time, return %d\n", int(r));
    return -3;
  }
  return 0;
}

extern "C" int reetime_uptime(uint64_t *seconds, uint64_t *milliseconds) {
  if (!seconds || !milliseconds) {
    WY_LOG_ERR("Failed! Invalid parameters.\n");
    return -1;
  }
  long r = reetime_call(REETIME_OP_UPTIME, seconds, milliseconds);
  if (r == No_service) {
    WY_LOG_ERR("Failed! Could not get '%s' capability!\n", Reetime_service);
    return -2;
  }
  if (r != 0) {
    WY_LOG_ERR("Failed! Get reet uptime, return %d\n", int(r));
    return -3;
  }
  return 0;
}
