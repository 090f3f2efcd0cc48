// The per-UUID semaphores and the "ta_mutex" service.
#include "kta_mutex.h"

#include <cstring>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kta_loader_protocol.h"
#include "wy_log.h"

namespace KtaMgmt {

Kta_mutex_server &Kta_mutex_server::object() {
  static Kta_mutex_server *kta_mutex_svr = new Kta_mutex_server;  // kept for the loader's life
  return *kta_mutex_svr;
}

kern::Cap_idx Kta_mutex_server::instance() {
  Kta_mutex_server &s = object();
  std::lock_guard l(s.start_lock_);
  if (!kern::cap_is_invalid(s.gate_)) return s.gate_;
  if (!s.server_) s.server_ = new KtaLoader::Server;
  kern::Cap_idx g = s.server_->registry()->register_obj(&s);
  if (kern::cap_is_invalid(g)) throw KtaLoader::Runtime_error{kern::Err::Nomem, "allocating ipc gate cap"};
  s.gate_ = g;
  return g;
}

kern::Cap_idx Kta_mutex_server::find_alloc(const TEE_UUID *uuid) {
  Kta_mutex_server &s = object();
  pthread_mutex_lock(&s.lock_);
  kern::Cap_idx found = kern::Cap_invalid;
  for (kta_mutex_t *m : s.mutexes_) {
    if (memcmp(&m->uuid, uuid, sizeof(TEE_UUID)) == 0) {
      found = m->sem;
      break;
    }
  }
  if (kern::cap_is_invalid(found)) {
    kern::Cap_idx slot = kern::cap_alloc();
    if (kern::cap_is_invalid(slot)) {
      WY_LOG_ERR("failed to allocate capability!\n");
    } else if (kern::create_semaphore(slot, 0) < 0) {
      WY_LOG_ERR("failed to allocate semaphore object!\n");
      kern::cap_free(slot);
    } else {
      kern::sem_up(slot);  // one token: free
      s.mutexes_.push_back(new kta_mutex_t{*uuid, slot});
      found = slot;
    }
  }
  pthread_mutex_unlock(&s.lock_);
  return found;
}

kern::Msg_tag Kta_mutex_server::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (tag.words == 0) return kern::Msg_tag(kern::Err::Nosys);
  uint32_t op = ios.get<uint32_t>();
  if (op != KTA_MUTEX_FIND_ALLOC) return kern::Msg_tag(kern::Err::Nosys);
  TEE_UUID uuid;
  ios.get_record(&uuid, sizeof(uuid));
  kern::Cap_idx sem = find_alloc(&uuid);
  if (kern::cap_is_invalid(sem)) {
    WY_LOG_ERR("unable to find_alloc kta_mutex\n");
    return kern::Msg_tag(kern::Err::Noent);
  }
  ios.reset_out();
  ios.put_cap(sem, kern::Rights::RWS);
  return ios.tag(0);
}

}  // namespace KtaMgmt
