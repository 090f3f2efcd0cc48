// "ta_mutex": one kernel semaphore per TA UUID, used as a mutex around
// opening and closing sessions of that UUID by the loader and every TA.
// Semaphores are made on first use and kept for the loader's life, so a
// later instance of the same TA shares its semaphore.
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

  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  Kta_mutex_server() = default;
  static Kta_mutex_server &object();

  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;  // guards mutexes_
  std::vector<kta_mutex_t *> mutexes_;                // in creation order, never freed
  std::mutex start_lock_;                             // guards server_ and gate_
  KtaLoader::Server *server_ = nullptr;
  kern::Cap_idx gate_ = kern::Cap_invalid;
};

}  // namespace KtaMgmt
