#include "sst_service.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "wy_log.h"

namespace {

// (1) The creator makes the thread and waits; (2) the thread makes its own
// registry over its own thread capability and binds the object to the named
// gate; (3) it tells the creator how that went and, when bound, serves for
// ever.
struct Service_start {
  kern::Server_object *obj;
  const char *name;
  std::mutex lock;  // guards done and bound
  std::condition_variable cv;
  bool done = false;
  bool bound = false;
};

void *service_thread(void *arg) {
  auto *s = static_cast<Service_start *>(arg);
  kern::Registry reg;  // (2)
  bool bound = !kern::cap_is_invalid(reg.register_obj(s->obj, s->name));
  {
    std::lock_guard l(s->lock);  // (3)
    s->done = true;
    s->bound = bound;
  }
  s->cv.notify_one();  // s is the creator's from here on
  if (bound) reg.loop();
  return nullptr;
}

}  // namespace

int sst_start_service(kern::Server_object *obj, const char *name) {
  Service_start s{obj, name};
  pthread_t th;
  int e = pthread_create(&th, nullptr, service_thread, &s);  // (1)
  if (e != 0) {
    fprintf(stderr, "error: could not start server thread: %d\n", e);
    return -1;
  }
  pthread_detach(th);
  std::unique_lock l(s.lock);
  s.cv.wait(l, [&] { return s.done; });
  if (!s.bound) {
    WY_LOG_ERR("Failed! Could not register '%s' capability.\n", name);
    return -1;
  }
  return 0;
}
