// Session operations of the front end.
#include "session.h"

#include <atomic>
#include <new>

#include "globals.h"
#include "kern/factory.h"
#include "kta.h"
#include "kta_agent.h"
#include "kta_mutex.h"
#include "tee_result.h"
#include "wy_log.h"

namespace KtaLoader {

using KtaMgmt::Context;
using KtaMgmt::Session;
using KtaMgmt::wYkta;

namespace {

std::atomic<uint32_t> g_default_context{0};

// The UUID's semaphore, held around one open or close.
class Uuid_hold {
 public:
  explicit Uuid_hold(kern::Cap_idx sem) : sem_(sem) { kern::sem_down(sem_); }
  ~Uuid_hold() { kern::sem_up(sem_); }
  Uuid_hold(const Uuid_hold &) = delete;
  Uuid_hold &operator=(const Uuid_hold &) = delete;

 private:
  kern::Cap_idx sem_;
};

// Records below 4 GiB, or null when the low arena is exhausted.
template <typename T>
T *make_low() {
  try {
    return new T;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

bool context_listed(uint32_t id) { return Global::context_list.find(id) != nullptr; }

// Under the list lock: the session `id` and `f(session)` applied to it.
template <typename F>
bool with_session(uint32_t id, F f) {
  bool found = false;
  Global::session_list.walk([&](Session *s) {
    if (!ToolBox::dict_key_match(s->key, id)) return true;
    f(s);
    found = true;
    return false;
  });
  return found;
}

}  // namespace

uint32_t create_context(uint32_t *id) {
  Context *c = make_low<Context>();
  if (!c) return Tee_result::Out_of_memory;
  Global::context_list.insert(c);
  *id = c->id();
  return Tee_result::Success;
}

uint32_t default_context() { return g_default_context.load(); }
void set_default_context(uint32_t id) { g_default_context.store(id); }

uint32_t TEE_OpenSession(uint32_t context, const TEE_UUID &uuid, uint32_t paramTypes,
                         Kta_param params[4], uint32_t *session, uint32_t *origin) {
  // (1)
  KtaMgmt::Kta_mutex_server::Use use(uuid);
  kern::Cap_idx sem = use.sem();
  if (kern::cap_is_invalid(sem)) {
    WY_LOG_ERR("invalid kta_mutex capability\n");
    *origin = Tee_origin::Tee;
    return Tee_result::Generic;
  }
  uint32_t result;
  uint32_t org = Tee_origin::Tee;
  wYkta *agent = nullptr;
  {
    Uuid_hold hold(sem);  // (2) to (9)
    // (3)
    if (!context_listed(context)) {
      result = Tee_result::Bad_parameters;
    } else {
      // (4)
      agent = wYkta::find_get(uuid);
      if (!agent) {
        agent = wYkta::create(uuid);
        if (agent) {
          agent->get();
          if (agent->should_keep_alive()) agent->take_keep_alive();
        } else {
          WY_LOG_ERR("failed (%x) to create KTA\n", Tee_result::Item_not_found);
        }
      }
      if (!agent) {
        result = Tee_result::Item_not_found;
      } else {
        uint64_t ta_context = 0;
        if (agent->is_driver()) {  // (5) a driver TA gets no open message
          result = Tee_result::Success;
          org = 0;
        } else {  // (6)
          result = KtaMgmt::OpenSession(*agent, paramTypes, params, &ta_context, &org);
        }
        if (result != Tee_result::Success) {  // (7)
          WY_LOG_ERR("KTA OpenSession returns %x\n", result);
        } else {  // (8)
          Session *s = make_low<Session>();
          if (!s) {
            // The TA holds a session that nobody can reach: close it again.
            if (!agent->is_driver()) KtaMgmt::CloseSession(*agent, ta_context);
            result = Tee_result::Out_of_memory;
            org = Tee_origin::Tee;
          } else {
            agent->get();
            s->agent = agent;
            s->context = Global::context_list.find(context);
            s->ta_context = ta_context;
            Global::session_list.insert(s);
            *session = s->id();
          }
        }
      }
    }
    // (9)
    *origin = org;
  }
  wYkta::put(agent);
  return result;
}

uint32_t InvokeCommand(uint32_t session, uint32_t command, uint32_t paramTypes,
                       Kta_param params[4], uint32_t *origin) {
  // (1)
  wYkta *agent = nullptr;
  uint64_t ta_context = 0;
  with_session(session, [&](Session *s) {
    s->agent->get();
    agent = s->agent;
    ta_context = s->ta_context;
  });
  if (!agent) {
    *origin = Tee_origin::Tee;
    return Tee_result::Bad_parameters;
  }
  // (2) The loader names no caller.
  Tee_secure_info nobody{};
  uint32_t result =
      KtaMgmt::InvokeCommand(*agent, ta_context, command, paramTypes, params, nobody, origin);
  // (3)
  wYkta::put(agent);
  return result;
}

void TEE_CloseSession(uint32_t session) {
  // (1)
  TEE_UUID uuid{};
  if (!with_session(session, [&](Session *s) { uuid = s->agent->key; })) return;
  // (2)
  KtaMgmt::Kta_mutex_server::Use use(uuid);
  kern::Cap_idx sem = use.sem();
  if (kern::cap_is_invalid(sem)) {
    WY_LOG_ERR("invalid kta_mutex capability\n");
    return;
  }
  Uuid_hold hold(sem);  // (3) to (5)
  // (3) Still listed, and still a session of that TA (a close of the same id
  // may have run meanwhile, and the id been given to a new session).
  Session *s = nullptr;
  with_session(session, [&](Session *found) {
    if (ToolBox::dict_key_match(found->agent->key, uuid)) s = found;
  });
  if (!s) return;
  Global::session_list.remove(s);
  // (4)
  if (!s->agent->is_driver()) KtaMgmt::CloseSession(*s->agent, s->ta_context);
  wYkta::put(s->agent);
  delete s;
}

}  // namespace KtaLoader
