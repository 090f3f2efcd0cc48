// wYsecManager's start: its argument, the service thread through which the
// storage server reaches the security manager's buffers, the two storage
// registrations, the verify thread, the start-up report.
#include "secmgr_main.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/registry.h"
#include "sec_ta_mgr.h"
#include "secmgr_ipc.h"
#include "ta_service_objects.h"
#include "verify_server.h"
#include "wy_gate.h"
#include "wy_log.h"
#include "wy_sst.h"

kern::Cap_idx g_secmgr_service_gate = kern::Cap_invalid;
kern::Cap_idx g_secmgr_sst_rpmb = kern::Cap_invalid;
kern::Cap_idx g_secmgr_sst_vfs = kern::Cap_invalid;

namespace {

// How far a thread of the start has come; main polls it every millisecond.
enum class Thread_state { Starting, Ready, Failed };

std::atomic<Thread_state> g_service_state{Thread_state::Starting};
std::atomic<Thread_state> g_verify_state{Thread_state::Starting};

constexpr uint64_t Secmgr_rpmb_size = 0x40000;  // 1024 blocks of 256 bytes (the secure store)

// Polls until the thread is ready or has failed; true when ready.
bool wait_ready(const std::atomic<Thread_state> &state) {
  Thread_state s;
  while ((s = state.load()) == Thread_state::Starting) kern::sleep_ms(1);
  return s == Thread_state::Ready;
}

template <typename F>
bool start_thread(F &&f) {
  try {
    std::thread(std::forward<F>(f)).detach();
    return true;
  } catch (const std::system_error &) {
    return false;
  }
}

// Registers the security manager as a storage client of `kind` into the
// slot that carries `name` in its table.
int register_storage(const char *name, uint64_t kind, uint64_t size, kern::Cap_idx *slot_global,
                     const char *what) {
  kern::Cap_idx slot = kern::get_cap(name);
  if (kern::cap_is_invalid(slot)) {
    WY_LOG_ERR("failed to get '%s' capability\n", name);
    return -1;
  }
  if (sst_register_client(SECMGR_SST_CLIENT_ID, kind, size, g_secmgr_service_gate, slot) < 0) {
    WY_LOG_ERR("fail to register %s client\n", what);
    return -1;
  }
  *slot_global = slot;
  return 0;
}

}  // namespace

void service_thread_loop() {
  // (1)
  kern::Registry registry;
  // (2)
  static Kta::Ta_service_handler handler;
  kern::Cap_idx gate = registry.register_obj(&handler);
  if (kern::cap_is_invalid(gate)) {
    WY_LOG_ERR("failed to register TA service handler\n");
    g_service_state = Thread_state::Failed;
    return;
  }
  g_secmgr_service_gate = gate;
  // (3)
  if (kern::cap_is_invalid(registry.register_obj(&Kta::Usermap_dataspace::get()))) {
    WY_LOG_ERR("failed to register Usermap DS\n");
    g_service_state = Thread_state::Failed;
    return;
  }
  g_service_state = Thread_state::Ready;
  // (4)
  registry.loop();
}

int secmgr_main(int argc, char **argv) {
  // (1), (2)
  if (argc < 2) {
    WY_LOG_ERR("Wrong argument count: %d, please check!\n", argc);
    return -1;
  }
  ta_root_selector = atoi(argv[1]);
  // (3), (4) A service thread that fails ends the start.
  if (!start_thread(service_thread_loop)) {
    WY_LOG_ERR("failed to create ta service\n");
    return -1;
  }
  if (!wait_ready(g_service_state)) return -1;
  // (5), (6)
  if (register_storage("sst_rpmb", SST_KIND_RPMB, Secmgr_rpmb_size, &g_secmgr_sst_rpmb, "RPMB") != 0 ||
      register_storage("sst_vfs", SST_KIND_VFS, 0, &g_secmgr_sst_vfs, "VFS") != 0)
    return -1;
  // (7) The report goes only once "VSD" is bound: the loader's first query
  // would otherwise wait on an unbound gate for ever when the verify thread
  // fails.
  if (!start_thread([] {
        start_verify_server([](bool ok) { g_verify_state = ok ? Thread_state::Ready : Thread_state::Failed; });
      })) {
    WY_LOG_ERR("failed to create verify thread\n");
    return -1;
  }
  if (!wait_ready(g_verify_state)) return -1;
  // (8)
  send_msg_2_reeagent(WY_REEAGENT_MSG_FROM_SERVICE, 0);
  // (9)
  for (;;) kern::ipc_sleep(kern::Timeout_never);
}
