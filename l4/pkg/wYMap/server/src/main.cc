// wYmap: maps physical memory, secure or non-secure, into the address space
// of the programs that hold "wymap_map" or "wymap_map_ns". One service
// thread per name; the main thread only waits.
#include <pthread.h>

#include "kern/ipc.h"
#include "tz_memory_server.h"
#include "wy_log.h"

namespace {

// The names served, one service thread each.
const char *const Service_names[] = {wymap::Service_secure, wymap::Service_nonsecure};

}  // namespace

int main() {
  wy_pf_log_msg(WY_LOG_INFO, "wYmap started! \n\n");
  for (const char *name : Service_names) {
    pthread_t th;
    int err = pthread_create(&th, nullptr, wymap::TZ_memory_thread, const_cast<char *>(name));
    if (err != 0) WY_LOG_ERR("could not start service thread(%s): %d\n", name, err);
  }
  // Wait for ever: a receive that never completes.
  kern::ipc_sleep(kern::Timeout_never);
  return 0;
}
