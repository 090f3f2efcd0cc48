// KtaLoader::Server: a server thread with its own object registry. Every
// server object of the loader runs on one: each request handler on its own,
// every TA task on Global::exception_server, the loader's services on theirs.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include "kern/registry.h"

namespace KtaLoader {

// An error of the platform, raised where the loader's objects are made and
// caught by their create functions ("L4 Runtime error:").
struct Runtime_error {
  long code;
  const char *text;
};

class Server {
 public:
  // Starts the thread and returns once its registry exists. Raises
  // Runtime_error "creating server thread" when the thread cannot start.
  Server();
  // The thread is not stopped: server threads live until the program ends.
  virtual ~Server() {}
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  kern::Registry *registry() const { return registry_; }

  // Returns once the thread has finished every request it had received
  // before the call (at once on the thread itself). An object that other
  // threads release uses this after unregistering, so that no dispatch of
  // it is still running when it goes.
  void sync();

 private:
  static void *__run(void *self);

  kern::Registry *registry_ = nullptr;  // made by the thread; lives as long as the program
  pthread_t thread_{};
  sem_t startup_;                       // posted by the thread once its registry exists
  kern::Server_object *barrier_ = nullptr;
};

}  // namespace KtaLoader
