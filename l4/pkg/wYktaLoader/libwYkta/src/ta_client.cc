// The TA-to-TA client (numbered as in ta_client.h).
#include "ta_client.h"

#include <cstring>
#include <new>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kta_manager_protocol.h"
#include "kta_runtime.h"
#include "tee_internal_api.h"
#include "tee_result.h"
#include "wy_log.h"

namespace {

constexpr const char *Manager_name = "ta_manager";
constexpr const char *Mutex_name = "ta_mutex";

// Made empty before the TA's main runs; destroyed at exit.
ToolBox::Dict<Kta::Kta_agent, TEE_UUID> agent_list;
ToolBox::Dict<KtaMgmt::Session, unsigned> session_list;

// (2) to (9): a UUID's semaphore, held around one open or close.
class Uuid_hold {
 public:
  explicit Uuid_hold(kern::Cap_idx sem) : sem_(sem) { kern::sem_down(sem_); }
  ~Uuid_hold() { kern::sem_up(sem_); }
  Uuid_hold(const Uuid_hold &) = delete;
  Uuid_hold &operator=(const Uuid_hold &) = delete;

 private:
  kern::Cap_idx sem_;
};

// The caller's parameters as the exchanges take them, written back at the
// end; a null array counts as four empty parameters.
class Params {
 public:
  Params(TEE_Param *caller) : caller_(caller) {
    static_assert(sizeof(TEE_Param) == sizeof(Kta_param));
    if (caller_) memcpy(p, caller_, sizeof(p));
  }
  ~Params() {
    if (caller_) memcpy(caller_, p, sizeof(p));
  }
  Params(const Params &) = delete;
  Params &operator=(const Params &) = delete;

  Kta_param p[Kta_param_type::Count] = {};

 private:
  TEE_Param *caller_;
};

uint32_t handle_id(TEE_TASessionHandle h) { return uint32_t(reinterpret_cast<uintptr_t>(h)); }

// Under the session list's lock: the session of `handle` and f(session).
template <typename F>
bool with_session(TEE_TASessionHandle handle, F f) {
  bool found = false;
  uint32_t id = handle_id(handle);
  session_list.walk([&](KtaMgmt::Session *s) {
    if (!ToolBox::dict_key_match(s->key, id)) return true;
    f(s);
    found = true;
    return false;
  });
  return found;
}

void set_origin(uint32_t *out, uint32_t origin) {
  if (out) *out = origin;
}

}  // namespace

// ---------------------------------------------------------------------------
// The semaphore cache
// ---------------------------------------------------------------------------

namespace KtaMgmt {

Mutex &Mutex::get() {
  static Mutex *m = new Mutex;  // lives as long as the process
  return *m;
}

kern::Cap_idx query_kta_mutex(const TEE_UUID &uuid) {
  Mutex &c = Mutex::get();
  pthread_mutex_lock(&c.lock_);
  kern::Cap_idx sem = kern::Cap_invalid;
  for (kta_mutex_t *m : c.mutexes_)
    if (memcmp(&m->uuid, &uuid, sizeof(uuid)) == 0) sem = m->sem;
  if (kern::cap_is_invalid(sem)) {
    kern::Cap_idx slot = kern::cap_alloc();
    kern::Cap_idx gate = kern::get_cap(Mutex_name);
    if (kern::cap_is_invalid(slot)) {
      WY_LOG_ERR("failed to allocate capability!\n");
    } else if (kern::cap_is_invalid(gate)) {
      WY_LOG_ERR("failed to get %s capability!\n", Mutex_name);
      kern::cap_free(slot);
    } else {
      Kta_mutex_find_alloc_msg m{KTA_MUTEX_FIND_ALLOC, 0, uuid};
      kern::Msg_tag t;
      {
        kern::Rcv_scope rcv({slot});
        memcpy(kern::utcb()->mr, &m, sizeof(m));
        t = kern::ipc_call(gate, kern::Msg_tag(0, sizeof(m) / 8));
      }
      // A reply without the semaphore would leave the UUID unguarded.
      if (t.has_error() || t.label != 0 || kern::cap_type(slot) != kern::Obj_type::Semaphore) {
        WY_LOG_ERR("failed to query_kta_mutex!\n");
        kern::cap_free(slot);
      } else {
        try {
          c.mutexes_.push_back(new kta_mutex_t{uuid, slot});
          sem = slot;
        } catch (const std::bad_alloc &) {
          kern::cap_free(slot);
        }
      }
    }
  }
  pthread_mutex_unlock(&c.lock_);
  return sem;
}

}  // namespace KtaMgmt

// ---------------------------------------------------------------------------
// Agents
// ---------------------------------------------------------------------------

namespace Kta {

Kta_agent::Kta_agent(kern::Cap_idx gate, const TEE_UUID &target, uint64_t bridge)
    : KtaMgmt::Kta_agent(gate), bridge_(bridge) {
  key = target;
}

int64_t listed_agents() {
  int64_t n = 0;
  agent_list.walk([&](Kta_agent *) {
    ++n;
    return true;
  });
  return n;
}

Kta_agent *Kta_agent::find_get(const TEE_UUID &uuid) {
  Kta_agent *found = nullptr;
  agent_list.walk([&](Kta_agent *a) {
    if (ToolBox::dict_key_match(a->key, uuid) && a->get_live()) {
      found = a;
      return false;
    }
    return true;
  });
  return found;
}

Kta_agent *Kta_agent::create(const TEE_UUID *target, uint32_t *err) {
  // (3A)
  kern::Cap_idx mgr = kern::get_cap(Manager_name);
  if (kern::cap_is_invalid(mgr)) {
    WY_LOG_ERR("Failed to get cap '%s'\n\n", Manager_name);
    *err = 1;
    return nullptr;
  }
  kern::Cap_idx gate = kern::cap_alloc();
  if (kern::cap_is_invalid(gate)) {
    WY_LOG_ERR("Failed to alloc cap for kta_control\n\n");
    *err = 1;
    return nullptr;
  }
  Kta_mgr_open_bridge_msg m{KTA_MGR_OPEN_BRIDGE, 0, kta_uuid, *target};
  kern::Msg_tag t;
  {
    kern::Rcv_scope rcv({gate});
    memcpy(kern::utcb()->mr, &m, sizeof(m));
    t = kern::ipc_call(mgr, kern::Msg_tag(0, sizeof(m) / 8));
  }
  uint64_t word0 = !t.has_error() && t.words >= 1 ? kern::utcb()->mr[0] : 0;
  if (t.has_error() || t.label != 0) {
    long e = t.has_error() ? kern::ipc_error_result(kern::utcb()->error) : long(t.label);
    WY_LOG_ERR("Failed(%d) to request kta_control interface\n\n", int(e));
    kern::cap_free(gate);
    // The manager's TEE result; a refusal that names none is a failure all
    // the same, never a success without an agent.
    *err = uint32_t(word0) != 0 ? uint32_t(word0) : Tee_result::Communication;
    return nullptr;
  }
  // (3B)
  *err = Tee_result::Success;
  Kta_agent *agent = nullptr;
  try {
    agent = new Kta_agent(gate, *target, word0);
  } catch (...) {
    WY_LOG_ERR("Unknown Exception\n\n");
    WY_LOG_ERR("Failed to allocate kta_agent\n\n");
    kern::cap_free(gate);
    // The bridge the manager made goes again.
    Kta_mgr_close_bridge_msg c{KTA_MGR_CLOSE_BRIDGE, 0, word0};
    memcpy(kern::utcb()->mr, &c, sizeof(c));
    kern::ipc_call(mgr, kern::Msg_tag(0, sizeof(c) / 8));
    *err = Tee_result::Out_of_memory;
    return nullptr;
  }
  const char *what = "";
  if (attach_shm(*agent, &what) != 0) {
    WY_LOG_ERR("L4 Runtime error:\n\n");
    WY_LOG_ERR("Failed to allocate kta_agent\n\n");
    delete agent;  // closes the bridge
    *err = Tee_result::Out_of_memory;
    return nullptr;
  }
  agent->listed_ = true;
  agent_list.insert(agent);
  return agent;
}

Kta_agent::~Kta_agent() {
  // (10) The loader drops the bridge's reference on the target, which may
  // end it; the reply is not examined (without "ta_manager" the call goes to
  // the invalid capability and fails).
  Kta_mgr_close_bridge_msg m{KTA_MGR_CLOSE_BRIDGE, 0, bridge_};
  memcpy(kern::utcb()->mr, &m, sizeof(m));
  kern::ipc_call(kern::get_cap(Manager_name), kern::Msg_tag(0, sizeof(m) / 8));
  if (listed_) agent_list.remove(this);
  kern::cap_free(tee_server);
  // The Kta_agent part drops the buffer record.
}

}  // namespace Kta

// ---------------------------------------------------------------------------
// The API
// ---------------------------------------------------------------------------

using Kta::Kta_agent;
using KtaMgmt::Session;

extern "C" {

KTA_EXPORT TEE_Result TEE_OpenTASession(const TEE_UUID *destination, uint32_t, uint32_t paramTypes,
                                        TEE_Param params[TEE_NUM_PARAMS], TEE_TASessionHandle *session,
                                        uint32_t *returnOrigin) {
  // (1)
  kern::Cap_idx sem = KtaMgmt::query_kta_mutex(*destination);
  if (kern::cap_is_invalid(sem)) {
    WY_LOG_ERR("failed to get kta mutex!\n");
    set_origin(returnOrigin, Tee_origin::Tee);
    return Tee_result::Generic;
  }
  Params p(params);
  uint32_t result = Tee_result::Success;
  uint32_t origin = Tee_origin::Tee;
  Kta_agent *agent = nullptr;
  bool last = false;
  {
    Uuid_hold hold(sem);  // (2)
    // (3), (4)
    agent = Kta_agent::find_get(*destination);
    if (!agent) {
      agent = Kta_agent::create(destination, &result);
      if (agent) agent->get();
    }
    if (agent) {
      // (5)
      uint64_t ta_context = 0;
      result = KtaMgmt::OpenSession(*agent, paramTypes, p.p, &ta_context, &origin);
      // (6)
      if (result == Tee_result::Success) {
        Session *s = nullptr;
        try {
          s = new Session;
        } catch (const std::bad_alloc &) {
        }
        if (!s) {
          // The target holds a session nobody can reach: close it again.
          KtaMgmt::CloseSession(*agent, ta_context);
          result = Tee_result::Out_of_memory;
          origin = Tee_origin::Tee;
        } else {
          agent->get();
          s->agent = agent;
          s->ta_context = ta_context;
          session_list.insert(s);
          *session = reinterpret_cast<TEE_TASessionHandle>(s);
        }
      }
      // (8)
      last = agent->put();
    }
  }  // (9)
  // (10)
  if (last) delete agent;
  set_origin(returnOrigin, origin);  // (7)
  return result;
}

KTA_EXPORT TEE_Result TEE_InvokeTACommand(TEE_TASessionHandle session, uint32_t, uint32_t commandID,
                                          uint32_t paramTypes, TEE_Param params[TEE_NUM_PARAMS],
                                          uint32_t *returnOrigin) {
  // (1) The session, and a reference on its agent while the command runs.
  Kta_agent *agent = nullptr;
  uint64_t ta_context = 0;
  with_session(session, [&](Session *s) {
    s->agent->get();
    agent = s->agent;
    ta_context = s->ta_context;
  });
  if (!agent) {
    set_origin(returnOrigin, Tee_origin::Tee);
    return Tee_result::Bad_parameters;
  }
  // (2) The caller named in the command is this TA.
  Params p(params);
  Tee_secure_info me{Kta_login_ta, kta_uuid};
  uint32_t origin = Tee_origin::Tee;
  uint32_t result = KtaMgmt::InvokeCommand(*agent, ta_context, commandID, paramTypes, p.p, me, &origin);
  if (agent->put()) delete agent;
  // (3)
  set_origin(returnOrigin, origin);
  return result;
}

KTA_EXPORT void TEE_CloseTASession(TEE_TASessionHandle session) {
  // (1)
  TEE_UUID uuid{};
  if (!with_session(session, [&](Session *s) { uuid = s->agent->key; })) return;
  // (2)
  kern::Cap_idx sem = KtaMgmt::query_kta_mutex(uuid);
  if (kern::cap_is_invalid(sem)) {
    WY_LOG_ERR("failed to get kta mutex!\n");
    return;
  }
  Kta_agent *agent = nullptr;
  bool last = false;
  {
    Uuid_hold hold(sem);  // (3)
    // Still open, and still a session on that TA (a close on another
    // thread may have run meanwhile).
    Session *s = nullptr;
    with_session(session, [&](Session *found) {
      if (ToolBox::dict_key_match(found->agent->key, uuid)) s = found;
    });
    if (!s) return;
    // (4)
    KtaMgmt::CloseSession(*s->agent, s->ta_context);
    // (5)
    session_list.remove(s);
    agent = s->agent;
    last = agent->put();
    delete s;
  }  // (6)
  if (last) delete agent;
}

KTA_EXPORT TEE_Result TEE_GetCallerInfo(void *info) {
  if (!info) return Tee_result::Bad_parameters;
  memcpy(info, &tee_secure_info, sizeof(tee_secure_info));
  return Tee_result::Success;
}

}  // extern "C"
