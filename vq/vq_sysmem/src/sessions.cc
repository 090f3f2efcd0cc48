// The session broker "com.halvorn.velquin.srv.sys": services that call each
// other through the internal IPC client, and the normal world's drivers,
// obtain and close their session handles here.
//
// The broker records for whom it made each session: the identity of the
// peer that asked (its manifest UUID, or the normal world's one identity).
// Closing a session, and every memory command that registers, unregisters or
// holds a registration slot on one, is refused (0xFFFF0011) to any other
// peer: otherwise any client could close another's session, or hang its own
// resources on it.
#include <cstring>

#include "htee_api.h"
#include "htee_log.h"
#include "sysmem.h"

namespace sysmem {

namespace {

struct Owner {
  uint32_t session;  // 0: free
  uuid_t peer;
};
Owner g_owners[Max_sessions];

}  // namespace

bool owner_add(uint32_t session, const uuid_t &peer) {
  for (Owner &o : g_owners)
    if (o.session == 0) {
      o = {session, peer};
      return true;
    }
  return false;
}

bool owned_by(uint32_t session, const uuid_t &peer) {
  if (session == 0) return false;
  for (const Owner &o : g_owners)
    if (o.session == session) return uuid_compare(&o.peer, &peer);
  return false;
}

void owner_remove(uint32_t session) {
  for (Owner &o : g_owners)
    if (o.session == session) o = {};
}

void owners_reset() { memset(g_owners, 0, sizeof g_owners); }

namespace {

bool room_for_one() {
  for (const Owner &o : g_owners)
    if (o.session == 0) return true;
  return false;
}

int session_create(vq_param p[4]) {
  p[1].value.a = 0;
  p[1].value.b = 0;
  // The name: at most 32 bytes of the parameter, however long it is.
  char name[Session_name_len + 1] = {};
  const uint32_t n = p[0].mem.size < Session_name_len ? p[0].mem.size : Session_name_len;
  if (n && p[0].mem.buffer) memcpy(name, p[0].mem.buffer, n);
  if (!room_for_one()) {
    HERR(Tag, "--- FAILED (ERR_GENERIC)");
    return int(TZ_RESULT_ERROR_OUT_OF_MEMORY);
  }
  uint32_t s = 0;
  TZ_RESULT rc = HTEE_CreateSession(name, &s);
  if (rc != TZ_RESULT_SUCCESS) {
    HERR(Tag, "--- FAILED (ERR_GENERIC)");
    return int(rc);
  }
  owner_add(s, *vq_current_peer());
  p[1].value.a = s;
  HLOG(Tag, "--- OK (session=%u)", s);
  return 0;
}

int session_close(uint32_t caller, vq_param p[4]) {
  const uint32_t s = p[0].value.a;
  HLOG(Tag, "close session 0x%x (caller's session=0x%x)", s, caller);
  TZ_RESULT rc;
  if (!owned_by(s, *vq_current_peer())) {
    HERR(Tag, "--- FAILED (session 0x%x is not this client's)", s);
    rc = TZ_RESULT_ERROR_INVALID_HANDLE;
  } else {
    rc = HTEE_CloseSession(s);
    if (rc == TZ_RESULT_SUCCESS) {
      owner_remove(s);
      // A registration the session left unfinished ends with it.
      reg_slot_drop(s);
      HLOG(Tag, "--- OK (session=%u)", caller);
    } else {
      HERR(Tag, "--- FAILED (ERR_GENERIC)");
    }
  }
  // The status also in the reply: the service loop does not forward the
  // handler's result.
  p[0].value.b = rc;
  return int(rc);
}

}  // namespace

}  // namespace sysmem

using namespace sysmem;

int HTEE_sys_service_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param params[4]) {
  HLOG(Tag, "HTEE SYSTEM SERVICE server: session=0x%x, command=0x%x, paramTypes=0x%x", session, command,
       paramTypes);
  uint32_t want;
  switch (command) {
    case TZCMD_SYS_SESSION_CREATE:
      want = SYSMEM_TYPES_SESSION_CREATE;
      break;
    case TZCMD_SYS_SESSION_CLOSE:
      want = SYSMEM_TYPES_ONE_VALUE;
      break;
    default:
      HWARN(Tag, "WARN: unknown system service cmd");
      return int(TZ_RESULT_ERROR_GENERIC);
  }
  if (paramTypes != want) {
    HERR(Tag, "ERROR: error param types: 0x%x", paramTypes);
    return int(TZ_RESULT_ERROR_BAD_FORMAT);
  }
  return command == TZCMD_SYS_SESSION_CREATE ? session_create(params) : session_close(session, params);
}
