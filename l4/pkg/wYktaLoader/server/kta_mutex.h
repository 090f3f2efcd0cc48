// "ta_mutex": one kernel semaphore per TA UUID, used as a mutex around
// opening and closing sessions of that UUID by the loader and every TA.
// Semaphores are made on first use and kept for the loader's life, so a
// later instance of the same TA shares its semaphore.
//
// Except one that no TA has received: a semaphore that has only ever been
// used by the front end (Use), is free and has nobody waiting for it is
// dropped when the front end's open or close ends, and made afresh by the
// next. A free semaphore that nobody else holds cannot be told from a new
// one, and the loader's descriptors and slots no longer grow with every
// UUID a normal-world client names (no such TA, or one that failed).
#pragma once

#include <pthread.h>

#include <mutex>
#include <vector>

#include "kern/registry.h"
#include "kta_loader_protocol.h"
#include "server.h"
#include "tee_uuid.h"

namespace KtaMgmt {

class Kta_mutex_server : public kern::Server_object {
 public:
  // The service's gate, made with its server thread at first use (each TA
  // receives it as "ta_mutex"). Raises KtaLoader::Runtime_error -12 when
  // either cannot be made; the next use tries again.
  static kern::Cap_idx instance();

  // The semaphore of `uuid` (free when made), or Cap_invalid when no slot
  // or semaphore can be had.
  static kern::Cap_idx find_alloc(const TEE_UUID *uuid);

  // The front end's use of a UUID's semaphore around one open or close:
  // find_alloc, and the semaphore kept while the Use lives.
  class Use {
   public:
    explicit Use(const TEE_UUID &uuid);
    ~Use();
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    // The semaphore, or Cap_invalid when none could be made.
    kern::Cap_idx sem() const { return sem_; }

   private:
    TEE_UUID uuid_;
    kern::Cap_idx sem_;
  };

  // Semaphores the server keeps (tests).
  static size_t count();

  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  struct Entry {
    kta_mutex_t m;
    unsigned users = 0;       // front-end Uses in progress
    bool handed_out = false;  // sent to a TA, or found by find_alloc: kept for life
  };

  Kta_mutex_server() = default;
  static Kta_mutex_server &object();
  // Under lock_: the entry of `uuid`, made (free) when there is none.
  Entry *find_alloc_locked(const TEE_UUID *uuid);

  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;  // guards mutexes_ and the entries
  std::vector<Entry *> mutexes_;                      // in creation order
  std::mutex start_lock_;                             // guards server_ and gate_
  KtaLoader::Server *server_ = nullptr;
  kern::Cap_idx gate_ = kern::Cap_invalid;
};

}  // namespace KtaMgmt
