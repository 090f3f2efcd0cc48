// The echo service's secure IOMMU commands (0x7E4 to 0x7E7): each call of
// the IOMMU client between a START and an END line with its result.
#include <cstring>

#include "echo.h"
#include "htee_log.h"
#include "m4u_sec.h"

namespace echo {

namespace {

// Allocates an address for the physical range and gives it back, through either the IPC or the
// no-IPC calls. The release is sent whatever the allocation returned, with the mva as it then
// stands.
void mva_test(bool ipc, uint64_t pa, uint32_t size) {
  const char *const alloc = ipc ? "m4u_alloc_mva_sec" : "m4u_alloc_mva_sec_noipc";
  const char *const dealloc = ipc ? "m4u_dealloc_mva_sec" : "m4u_dealloc_mva_sec_noipc";
  uint32_t mva = 0;
  HLOG(Tag, "%s START: region 0, port 1, pa 0x%llx, size 0x%x, mva 0x%x", alloc, (unsigned long long)pa, size, mva);
  const uint32_t old = mva;
  int rc = ipc ? m4u_alloc_mva_sec(0, 1, pa, size, &mva) : m4u_alloc_mva_sec_noipc(0, 1, pa, size, &mva);
  HLOG(Tag, "%s END: mva 0x%x -> 0x%x, ret %d", alloc, old, mva, rc);
  HLOG(Tag, "%s START: mva 0x%x", dealloc, mva);
  rc = ipc ? m4u_dealloc_mva_sec(0, 1, pa, size, mva) : m4u_dealloc_mva_sec_noipc(0, 1, pa, size, mva);
  HLOG(Tag, "%s END: ret %d", dealloc, rc);
}

void port_test() {
  uint8_t ports[M4U_BUF_SIZE];
  memset(ports, 0, sizeof ports);
  HLOG(Tag, "%s START", "m4u_config_port_array");
  int rc = m4u_set_port_info_ext(ports, 0, 34, 1, 0, 9);
  // The port array is only sent when filling it succeeded; otherwise the END line shows the error
  // from the filling step.
  if (rc == 0) rc = m4u_config_port_array(ports);
  HLOG(Tag, "%s END: ret %d", "m4u_config_port_array", rc);
  HLOG(Tag, "%s START", "m4u_config_port_sec");
  rc = m4u_config_port_sec(0, 34, 0, 0);
  HLOG(Tag, "%s END: ret %d", "m4u_config_port_sec", rc);
}

void nonsec_buf_test() {
  HLOG(Tag, "%s START", "m4u_map_nonsec_buf");
  int rc = m4u_map_nonsec_buf(0, 9, 0x80000000, 0x1000);
  HLOG(Tag, "%s END: ret %d", "m4u_map_nonsec_buf", rc);
  HLOG(Tag, "%s START", "m4u_unmap_nonsec_buf");
  rc = m4u_unmap_nonsec_buf(0, 0x80000000, 0x1000);
  HLOG(Tag, "%s END: ret %d", "m4u_unmap_nonsec_buf", rc);
}

}  // namespace

int m4u_command(uint32_t command) {
  switch (command) {
    // The two ranges touch but do not overlap: 0x237300000 + 0x200000 = 0x237500000, where the IPC
    // test's range begins.
    case TZCMD_ECHO_M4U_NOIPC_TEST: mva_test(false, 0x237300000ull, 0x200000); break;
    case TZCMD_ECHO_M4U_IPC_TEST: mva_test(true, 0x237500000ull, 0x100000); break;
    case TZCMD_ECHO_M4U_PORT_TEST: port_test(); break;
    // Any command without a case of its own ends up in the buffer test, so a new one routed here
    // needs its own case. Results are in the log only.
    default: nonsec_buf_test(); break;
  }
  return 0;
}

}  // namespace echo
