// wYese: the program's start (steps 1 to 5) and the main thread's service
// of the TAs' gates (step 6).
#include <atomic>

#include "ese_server.h"
#include "ese_spi_p73.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "wy_gate.h"
#include "wy_log.h"

namespace Ese {

namespace {

kern::Cap_idx g_main_thread = kern::Cap_invalid;
std::atomic<bool> g_stop{false};

}  // namespace

kern::Cap_idx main_thread() { return g_main_thread; }

int ese_start() {
  // (1) The thread that serves every TA's gate.
  g_main_thread = kern::thread_self();
  wy_pf_log_msg(WY_LOG_INFO, "Welcome to the ese server!I can do ese Operation.\n");
  // (2) The SPI bus of the eSE.
  spi_module_init();
  spi_device *dev = arm_spi_probe("HVN1001_SPI");
  if (!dev) {
    WY_LOG_ERR("failed, arm_spi_probe return NULL!!\n");
    return -2;
  }
  // (3) The inner manager and its reader.
  p73_spi_readers_init(tee_se_manager_init(dev));
  // (4) The allocation thread; its gate must be served before we report,
  // or every launch of an eSE TA would wait for a registration nobody
  // answers.
  if (start_ese_dynamic_alloc_cap() != 0 || !ese_register_bound()) return -2;
  // (5) The start-up report.
  send_msg_2_reeagent(WY_REEAGENT_MSG_FROM_SERVICE, 0);
  return 0;
}

void serve_clients() {
  kern::Utcb *u = kern::utcb();
  u->rcv = kern::Rcv_bufs{};
  uint64_t label = 0;
  while (!g_stop) {
    kern::Msg_tag t = kern::ipc_wait(&label);
    if (g_stop) break;
    // A direct send to the thread (label 0) carries no request.
    if (t.has_error() || (label & ~uint64_t{3}) == 0) continue;
    kern::Ipc_stream ios(t.words);
    ese_server *s = claim(label);
    kern::Msg_tag reply = s ? s->dispatch(label & 3, t, ios) : answer_unknown_caller(t, ios);
    kern::ipc_reply(reply);
    if (s) release(s);
  }
}

void stop_serving() {
  g_stop = true;
  kern::ipc_send(g_main_thread, kern::Msg_tag(0));
}

}  // namespace Ese
