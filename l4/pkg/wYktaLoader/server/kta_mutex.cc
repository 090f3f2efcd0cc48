// The per-UUID semaphores and the "ta_mutex" service.
#include "kta_mutex.h"

#include <cstring>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kta_loader_protocol.h"
#include "wy_log.h"

namespace KtaMgmt {

// The local static is initialised once even when several threads make the first call together. It
// is never deleted, so the server thread can still use it while the program exits.
Kta_mutex_server &Kta_mutex_server::object() {
  static Kta_mutex_server *kta_mutex_svr = new Kta_mutex_server;  // kept for the loader's life
  return *kta_mutex_svr;
}

kern::Cap_idx Kta_mutex_server::instance() {
  Kta_mutex_server &s = object();
  std::lock_guard l(s.start_lock_);
  if (!kern::cap_is_invalid(s.gate_)) return s.gate_;
  // The thread outlives a failed registration below: server_ is then set and gate_ still invalid,
  // so the next call retries only the gate. If the constructor throws, server_ stays null and the
  // thread is tried again too.
  if (!s.server_) s.server_ = new KtaLoader::Server;
  kern::Cap_idx g = s.server_->registry()->register_obj(&s);
  if (kern::cap_is_invalid(g)) throw KtaLoader::Runtime_error{kern::Err::Nomem, "allocating ipc gate cap"};
  s.gate_ = g;
  return g;
}

// The search and the insertion need one unbroken hold of lock_. Otherwise two threads could both
// miss the same UUID and each lock a semaphore of its own.
Kta_mutex_server::Entry *Kta_mutex_server::find_alloc_locked(const TEE_UUID *uuid) {
  // (2)
  for (Entry *e : mutexes_)
    if (memcmp(&e->m.uuid, uuid, sizeof(TEE_UUID)) == 0) return e;
  // (3)
  kern::Cap_idx slot = kern::cap_alloc();
  if (kern::cap_is_invalid(slot)) {
    WY_LOG_ERR("failed to allocate capability!\n");
    return nullptr;
  }
  // (4)
  if (kern::create_semaphore(slot, 0) < 0) {
    WY_LOG_ERR("failed to allocate semaphore object!\n");
    kern::cap_free(slot);
    return nullptr;
  }
  // (5) One token: free. (6)
  kern::sem_up(slot);
  auto *e = new Entry{kta_mutex_t{*uuid, slot}};
  mutexes_.push_back(e);
  return e;
}

kern::Cap_idx Kta_mutex_server::find_alloc(const TEE_UUID *uuid) {
  Kta_mutex_server &s = object();
  // (1) to (6)
  pthread_mutex_lock(&s.lock_);
  Entry *e = s.find_alloc_locked(uuid);
  // Set before lock_ is released, so that a Use ending right after this call cannot free the slot
  // being returned.
  if (e) e->handed_out = true;
  kern::Cap_idx sem = e ? e->m.sem : kern::Cap_invalid;
  pthread_mutex_unlock(&s.lock_);
  return sem;
}

Kta_mutex_server::Use::Use(const TEE_UUID &uuid) : uuid_(uuid), sem_(kern::Cap_invalid) {
  Kta_mutex_server &s = object();
  pthread_mutex_lock(&s.lock_);
  if (Entry *e = s.find_alloc_locked(&uuid_)) {
    // Counted here, before the caller's down, so a waiter already keeps the semaphore alive.
    ++e->users;
    sem_ = e->m.sem;
  }
  pthread_mutex_unlock(&s.lock_);
}

Kta_mutex_server::Use::~Use() {
  if (kern::cap_is_invalid(sem_)) return;
  Kta_mutex_server &s = object();
  kern::Cap_idx drop = kern::Cap_invalid;
  pthread_mutex_lock(&s.lock_);
  for (auto it = s.mutexes_.begin(); it != s.mutexes_.end(); ++it) {
    Entry *e = *it;
    // The slot identifies the entry: it stays allocated while the entry is listed, and this Use's
    // count keeps the entry listed.
    if (e->m.sem != sem_) continue;
    // Every user of a front-end-only semaphore holds a Use from before its
    // down until after its up: with none left it is free and unawaited.
    if (--e->users == 0 && !e->handed_out) {
      // With two overlapping Uses, the first to end takes users from 2 to 1 and the entry stays;
      // the second reaches 0 and drops it, unless find_alloc has returned the semaphore meanwhile.
      drop = e->m.sem;
      s.mutexes_.erase(it);
      delete e;
    }
    break;
  }
  pthread_mutex_unlock(&s.lock_);
  if (!kern::cap_is_invalid(drop)) kern::cap_free(drop);
}

size_t Kta_mutex_server::count() {
  Kta_mutex_server &s = object();
  pthread_mutex_lock(&s.lock_);
  size_t n = s.mutexes_.size();
  pthread_mutex_unlock(&s.lock_);
  return n;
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
