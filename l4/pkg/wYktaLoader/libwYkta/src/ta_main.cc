// The TA process: main, the globals it exports, and panic mode.
//
// Process states: starting (main steps 1-5) -> serving "tee_server" ->
// quitting (TA_DestroyEntryPoint, 0xdead). A SIGSEGV in any thread moves the
// process to panic serving on the faulting thread: the request in progress
// is answered -2, every later one but quit too, and quit ends the process
// with 0xdead.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "kern/task.h"
#include "kta_ctrl_obj.h"
#include "kta_runtime.h"
#include "server.h"
#include "ta_service_objects.h"
#include "tee_internal_api.h"
#include "wy_log.h"

extern "C" {
KTA_EXPORT TEE_UUID kta_uuid = _ta_cfg.uuid;
KTA_EXPORT Tee_secure_info tee_secure_info;

KTA_EXPORT int start_ta_service(void) {
  pthread_t th;
  int r = pthread_create(&th, nullptr, Kta::service_thread_loop, nullptr);
  if (r == 0) pthread_detach(th);
  return r;
}
}

namespace {

// The C library option that a TA without log encryption passes; its effect
// is the platform's.
constexpr int Mallopt_no_log_enc = -100;

void ta_panic(int) {
  // (1) A fresh server and control object in panic mode, on this stack.
  Kta::Server server;
  Kta::Kta_ctrl_obj obj(server, true);
  WY_LOG_ERR("************* TA Crash ***************** \n\n");
  // (2) "tee_server" now leads to this thread.
  if (kern::cap_is_invalid(server.registry.register_obj(&obj, "tee_server")))
    WY_LOG_ERR("failed to get cap: %s\n\n", "tee_server");
  // (3) The request that was in progress gets -2, then every one but quit.
  server.loop(kern::Msg_tag(Kta_ctrl_crashed));
  WY_LOG_ERR("TA Exit .\n\n");
  TA_DestroyEntryPoint();
  kern::task_exit(Kta_exit_quit);
}

void install_panic_handler() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = ta_panic;
  sa.sa_flags = SA_NODEFER | SA_RESTART;  // a fault inside the handler enters it again
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}

}  // namespace

KTA_EXPORT int main(int, char **) {
  // (1) Log encryption, unless the manifest turns it off.
  if (_ta_cfg.ta_flags & TA_FLAG_NO_LOG_ENC) {
    mallopt(Mallopt_no_log_enc, 0);
    printf("[VEXA] Current TA disable log enc\n");
  } else {
    __kestron_encrypted_flags = 1;
    printf("[VEXA] Current TA enable log enc\n");
  }
  // (2) Crash handling, (3) the service thread.
  install_panic_handler();
  if (start_ta_service() != 0) {
    WY_LOG_ERR("failed to create ta service\n\n");
    return Kta_exit_no_service;
  }
  // (4) The server and the TA's own start.
  Kta::Server server;
  memset(&tee_secure_info, 0, sizeof(tee_secure_info));
  TA_CreateEntryPoint();
  // (5) "tee_server" bound to this thread: the loader's first call, waiting
  // in the kernel until now, is served by the loop.
  Kta::Kta_ctrl_obj obj(server, false);
  if (kern::cap_is_invalid(server.registry.register_obj(&obj, "tee_server"))) {
    WY_LOG_ERR("failed to get cap: %s\n\n", "tee_server");
    return Kta_exit_no_tee_server;
  }
  // (6) Serve until KTA_CTRL_QUIT.
  server.loop(kern::no_reply());
  // (7) The TA's end; obj drops a buffer still held as it goes.
  TA_DestroyEntryPoint();
  server.registry.unregister_obj(&obj);
  return Kta_exit_quit;
}
