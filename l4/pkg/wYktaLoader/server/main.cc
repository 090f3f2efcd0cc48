// wYktaLoader: the TA loader. The handler threads, the exception server and
// the lists are built before main (globals.cc); main serves "tee_server_s".
#include "app_model.h"
#include "front_end.h"
#include "globals.h"
#include "kern/caps.h"
#include "kern/registry.h"
#include "loader.h"
#include "session.h"
#include "wy_gate.h"
#include "wy_log.h"

int main(int, char **) {
  // (1) The auxiliary vector's entry 0xF0 (the last one) names the kernel
  // info page that each TA's program start passes on.
  Global::l4re_aux = kern::aux_lookup(kern::Aux_l4re);
  if (!Global::l4re_aux) {
    WY_LOG_ERR("l4re_aux not found\n");
    return -2;
  }
  KtaLoader::install_launcher();
  // The first launch finds its runtime waiting, as every later one does.
  KtaLoader::prepare_runtime();
  // (2)
  uint32_t context;
  uint32_t r = KtaLoader::create_context(&context);
  if (r) {
    WY_LOG_ERR("failed (0x%x) to initialize context\n", r);
    return int(r);
  }
  KtaLoader::set_default_context(context);
  // (3)
  kern::Registry registry;
  KtaLoader::Kta_loader_server server;
  if (kern::cap_is_invalid(registry.register_obj(&server, "tee_server_s"))) {
    WY_LOG_ERR("Cannot register kta loader server object\n");
    return -1;
  }
  // (4) The start report; without a gateway it fails at once.
  send_msg_2_reeagent(1, 0);
  // (5)
  for (;;) registry.loop();
}
