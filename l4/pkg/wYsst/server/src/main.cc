// wYsst: the TEE's secure storage server. Its start, in this order; no
// step's result stops the program:
//   (1) boot parameters, device keys, log key (initialize)
//   (2) "sst_key" on a server thread of its own
//   (3) "sst_inf" on a server thread of its own
//   (4) the main thread's registry with "sst_register"
//   (5) the start-up report to the gateway
//   (6) the main thread serves "sst_register" and every per-client gate
#include "kern/registry.h"
#include "sst_boot_params.h"
#include "sst_key_services.h"
#include "sst_storage_manager.h"
#include "wy_gate.h"
#include "wy_log.h"

int main() {
  Sst_boot_params &boot = sst_boot_params();
  initialize(boot);  // (1)
  sst_key_start();   // (2)
  sst_inf_start();   // (3)
  static kern::Registry reg;  // (4)
  static sst_storage_manager manager(reg, boot);
  if (kern::cap_is_invalid(reg.register_obj(&manager, "sst_register")))
    WY_LOG_ERR("Failed! Could not register 'sst_register' capability.\n");
  send_msg_2_reeagent(WY_REEAGENT_MSG_FROM_SERVICE, 0);  // (5)
  reg.loop();  // (6)
  return 0;
}
