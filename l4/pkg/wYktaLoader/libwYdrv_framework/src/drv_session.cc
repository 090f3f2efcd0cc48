// Driver sessions: one per client TA, with the client's "ta_service" gate
// and Usermap_dataspace; the list of the live ones and the current one.
#include <cstring>
#include <new>

#include "drv_internal.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kta_manager_protocol.h"
#include "ta_service.h"
#include "wy_log.h"

namespace Drv {

namespace {

ToolBox::Dict<Driver_session, int64_t> g_sessions;
Driver_session *g_current = nullptr;

// A call that must answer label 0 and one capability into `slot`: 0, the
// IPC error as -2000 minus its code, the label, or -1001 for a reply that
// carries no capability.
long call_for_cap(kern::Cap_idx dest, unsigned words, kern::Cap_idx slot) {
  kern::Msg_tag t;
  {
    kern::Rcv_scope rcv({slot});
    t = kern::ipc_call(dest, kern::Msg_tag(0, words));
  }
  long err = t.has_error() ? kern::ipc_error_result(kern::utcb()->error) : long(t.label);
  if (err == 0 && (t.items < 1 || !kern::cap_valid(slot))) err = kern::Short_reply;
  return err;
}

void destroy(Driver_session *s) {
  for (kern::Cap_idx c : {s->ta_service, s->usermap})
    if (!kern::cap_is_invalid(c)) kern::cap_free(c);
  delete s;
}

// (1) to (4) of alloc_driver_session; the session is not listed yet.
uint32_t make_session(const TEE_UUID &uuid, Driver_session *s) {
  // (1)
  kern::Cap_idx mgr = kern::get_cap("ta_manager");
  if (kern::cap_is_invalid(mgr) || !kern::cap_valid(mgr)) {
    WY_LOG_ERR("failed to get cap '%s'\n", "ta_manager");
    return Result_no_cap;
  }
  // (2)
  s->ta_service = kern::cap_alloc();
  s->usermap = kern::cap_alloc();
  if (kern::cap_is_invalid(s->ta_service) || kern::cap_is_invalid(s->usermap)) {
    WY_LOG_ERR("failed to alloc driver session\n\n");
    return Result_out_of_memory;
  }
  s->client = uuid;
  // (3) The client's service gate, which the manager hands out only to a
  // driver that the client has opened.
  Kta_mgr_get_service_msg q{KTA_MGR_GET_TA_SERVICE, 0, uuid};
  memcpy(kern::utcb()->mr, &q, sizeof(q));
  if (long e = call_for_cap(mgr, sizeof(q) / 8, s->ta_service)) {
    WY_LOG_ERR("failed(%d) to get ta service cap\n\n", int(e));
    return Result_no_cap;
  }
  // (4) The client's Usermap_dataspace.
  kern::utcb()->mr[0] = TA_SERVICE_GET_USERMAP;
  if (long e = call_for_cap(s->ta_service, 1, s->usermap)) {
    WY_LOG_ERR("failed(%d) to get user map cap\n\n", int(e));
    return Result_no_cap;
  }
  return Result_ok;
}

}  // namespace

uint32_t alloc_driver_session(const TEE_UUID &uuid, Driver_session **out) {
  Driver_session *s = nullptr;
  try {
    s = new Driver_session;  // below 4 GiB: its id names it
  } catch (const std::bad_alloc &) {
    WY_LOG_ERR("failed to alloc driver session\n\n");
    WY_LOG_ERR("failed to allocate driver session\n");
    return Result_out_of_memory;
  }
  uint32_t r = make_session(uuid, s);
  if (r != Result_ok) {
    destroy(s);
    WY_LOG_ERR("failed to allocate driver session\n");
    return r;
  }
  // (5)
  g_sessions.insert(s);
  *out = s;
  return Result_ok;
}

Driver_session *find_session(uint64_t context) {
  Driver_session *found = nullptr;
  g_sessions.walk([&](Driver_session *s) {
    if (uint64_t(reinterpret_cast<uintptr_t>(s)) != context) return true;
    found = s;
    return false;
  });
  return found;
}

void free_driver_session(Driver_session *s) {
  g_sessions.remove(s);
  // Nothing may reach the freed record through the current session.
  if (g_current == s) g_current = nullptr;
  destroy(s);
}

size_t listed_sessions() { return size_t(g_sessions.count); }

void set_current_session(Driver_session *s) { g_current = s; }
Driver_session *current_session() { return g_current; }

}  // namespace Drv

extern "C" HSEE_EXPORT Driver_session *get_current_driver_session(void) {
  return Drv::current_session();
}
