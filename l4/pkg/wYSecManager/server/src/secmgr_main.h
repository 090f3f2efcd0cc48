// wYsecManager's start (main.cc calls secmgr_main):
//   1. one argument, else "Wrong argument count: %d, please check!" and -1;
//      ta_root_selector = atoi of it (6: "/system", else "/vendor");
//   2. the service thread ("ta_service" handler and Usermap_dataspace on
//      gates of their own), waited for;
//   3. the RPMB client (SECMGR_SST_CLIENT_ID, 0x40000 bytes) into the slot
//      "sst_rpmb", then the file client into "sst_vfs";
//   4. the verify thread, waited for until it has bound "VSD";
//   5. the report send_msg_2_reeagent(1, 0), then sleep for ever.
// Any failure logs why and returns -1 before the report: a thread that
// fails never leaves main waiting, and the report never announces a "VSD"
// that no thread serves.
#pragma once

#include "kern/types.h"

// The service gate (set by the service thread) and the per-client gates
// of the storage server (set at registration); invalid until then.
extern kern::Cap_idx g_secmgr_service_gate;
extern kern::Cap_idx g_secmgr_sst_rpmb;
extern kern::Cap_idx g_secmgr_sst_vfs;

void service_thread_loop();
int secmgr_main(int argc, char **argv);
