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

  // An object that another thread frees is unregistered there first: the
  // registry then waits for a dispatch of it that still runs.
  kern::Registry *registry() const { return registry_; }

 private:
  static void *__run(void *self);

  kern::Registry *registry_ = nullptr;  // made by the thread; lives as long as the program
  pthread_t thread_{};
  sem_t startup_;                       // posted by the thread once its registry exists
};

}  // namespace KtaLoader
