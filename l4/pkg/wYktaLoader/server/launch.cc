// The launch seam.
#include "launch.h"

#include <atomic>

#include "wy_log.h"

namespace KtaLoader {

namespace {

// Until a launcher is installed no image can be opened.
Task_ref no_launcher(const TEE_UUID &) {
  WY_LOG_ERR("open ta failed\n");
  return Task_ref();
}

std::atomic<Launch_fn> g_launch{no_launcher};

class Launch_lock {
 public:
  Launch_lock() { pthread_mutex_lock(&Launch_app_mutex); }
  ~Launch_lock() { pthread_mutex_unlock(&Launch_app_mutex); }
  Launch_lock(const Launch_lock &) = delete;
  Launch_lock &operator=(const Launch_lock &) = delete;
};

}  // namespace

pthread_mutex_t Launch_app_mutex = PTHREAD_MUTEX_INITIALIZER;

void set_launch(Launch_fn fn) { g_launch.store(fn ? fn : no_launcher); }

Task_ref launch(const TEE_UUID &uuid) {
  // An earlier instance of the UUID undoes its registrations first; the
  // wait is outside the lock, so launches of other TAs go on meanwhile.
  App_task::wait_unregistered(uuid);
  Launch_lock hold;
  return g_launch.load()(uuid);
}

}  // namespace KtaLoader
