// The DCI buffer: normal-world memory the normal world registers with its
// driver, and the driver's notice to the normal world's DCI handler.
#include <cstdio>
#include <cstring>

#include "drv_internal.h"
#include "wy_gate.h"
#include "wy_log.h"
#include "wy_pf_mm.h"

namespace Drv {

namespace {

constexpr const char *Dci_handler_path = "/sys/bus/platform/devices/qedo/notify_ree_dci_handler";
constexpr int Vfs_open_rw = 2;

// none -> registered (REGISTER) -> none (FREE)
struct Dci_buffer {
  // Null unless a buffer is registered; the getters and ree_command get it as it is.
  void *va = nullptr;
  uint64_t pa = 0;
  bool registered = false;
} g_dci;

}  // namespace

// One buffer at a time: a second registration is refused and leaves the first in place. g_dci is
// set only after the mapping succeeds.
uint32_t register_dci(uint64_t pa, uint32_t size, int32_t *code) {
  if (g_dci.registered) {
    WY_LOG_ERR("dci buffer is already initialized\n");
    *code = -1;
    return Result_bad_state;
  }
  void *va = nullptr;
  int r = wy_pf_mm_map(pa, size, WY_MM_READ | WY_MM_WRITE, &va);  // non-secure, read-write
  if (r != 0) {
    WY_LOG_ERR("failed to map dci buffer, phy_addr 0x%llx size 0x%x ret %d\n\n", (unsigned long long)pa,
               size, r);
    *code = r;
    return Result_bad_parameters;
  }
  g_dci = {va, pa, true};
  *code = 0;
  return Result_ok;
}

// pa must be the address given at registration. The -1 set first is the code of both refusals; a
// failed unmap replaces it with its own result.
uint32_t free_dci(uint64_t pa, int32_t *code) {
  *code = -1;
  if (!g_dci.registered) {
    WY_LOG_ERR("dci buffer not found\n");
    return Result_bad_state;
  }
  if (pa != g_dci.pa) {
    WY_LOG_ERR("dci buffer phy addr not correct\n");
    return Result_bad_parameters;
  }
  // g_dci is cleared only after this succeeds, so a failure leaves the buffer registered and a
  // later free can try again.
  int r = wy_pf_mm_unmap(g_dci.va);
  if (r != 0) {
    WY_LOG_ERR("failed to unmap dci buffer, va 0x%lx pa 0x%llx ret %d\n\n",
               (unsigned long)reinterpret_cast<uintptr_t>(g_dci.va), (unsigned long long)g_dci.pa, r);
    *code = r;
    return Result_bad_parameters;
  }
  g_dci = {};
  *code = 0;
  return Result_ok;
}

uint32_t notify_from_ree(uint32_t word, int32_t *code) {
  const struct hsee_drv_module &m = hsee_drv_module;
  // The callback runs while the arguments are evaluated, and the test keeps a null one from being
  // called. A return of 5 becomes code 5 with Result_generic.
  return callback_result(m.ree_command, m.ree_command ? m.ree_command(word, g_dci.va) : 0,
                         "ree_command", code);
}

}  // namespace Drv

extern "C" {

HSEE_EXPORT void *hsee_get_ree_shared_msg(void) { return Drv::g_dci.va; }
HSEE_EXPORT void *get_dci_buf(void) { return Drv::g_dci.va; }

HSEE_EXPORT int hsee_notify_ree(void) {
  int fd = wolk_vfs_open(Drv::Dci_handler_path, Drv::Vfs_open_rw, 0);
  if (fd < 0) {
    WY_LOG_ERR("failed to open file '%s', ret %d\n", Drv::Dci_handler_path, fd);
    return -1;
  }
  char id[16];
  // At most 8 digits and a NUL. Id 0x90999 gives "90999" and n = 5, so the NUL is not written.
  int n = snprintf(id, sizeof(id), "%x", hsee_drv_module.driver_id);
  long w = wolk_vfs_write(fd, id, uint64_t(n));
  // A short write counts as a failure too.
  if (w != n) {
    WY_LOG_ERR("failed to notify REE dci handler\n");
    wolk_vfs_close(fd);
    return -1;
  }
  wolk_vfs_close(fd);
  return 0;
}

}  // extern "C"
