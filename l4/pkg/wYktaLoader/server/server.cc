// Server threads of the loader.
#include "server.h"

#include "kern/factory.h"
#include "kern/ipc.h"

namespace KtaLoader {

Server::Server() {
  // (1) The start-up token is given by the thread once its registry exists
  // (a semaphore: it is taken on one thread and given on another).
  sem_init(&startup_, 0, 0);
  // (2)
  int err = pthread_create(&thread_, nullptr, __run, this);
  if (err) {
    sem_destroy(&startup_);
    throw Runtime_error{-err, "creating server thread"};
  }
  // (3)
  while (sem_wait(&startup_) != 0) {
  }
  sem_destroy(&startup_);
}

void *Server::__run(void *arg) {
  auto *s = static_cast<Server *>(arg);
  // After the post the thread touches only what it made: a static Server
  // may be gone at program exit while its thread still runs.
  auto *registry = new kern::Registry(kern::thread_self());
  s->registry_ = registry;
  sem_post(&s->startup_);
  for (;;) registry->loop();
  return nullptr;
}

}  // namespace KtaLoader
