// vq_serviceCall_handler: every command of the echo port. The handler's own
// result is 0 except for a refused TZCMD_TEST_ADD; results go to the
// parameters and the log.
#include <cmath>
#include <cstring>

#include "echo.h"
#include "htee_log.h"
#include "htee_serv.h"

namespace echo {

namespace {

int get_version() {
  // The array starts zeroed and its last byte is forced to NUL below, so the %s stops inside the
  // array even if the call fills every byte.
  char v[fwk::Version_max] = {};
  HTEE_GetVersion(v);
  v[sizeof v - 1] = '\0';
  HLOG(Tag, "HTEE version = %s", v);
  return 0;
}

int cellinfo_test() {
  // Zeroed first, so the type logged after a call that wrote nothing is 0. The result code goes to
  // the log only.
  htee_cell_info info{};
  TZ_RESULT rc = HTEE_GetCellInfo(&info);
  HLOG(Tag, "HTEE_GetCellInfo: rc 0x%x, type %u", rc, info.word[0]);
  return 0;
}

int pow_test() {
  const float x = 1.234f, y = 3.2f;
  // Prints about 1.96 for 1.234 to the power 3.2. The result is not compared with anything; a
  // reader of the log has to judge it.
  HLOG(Tag, "====> power(%f,%f) = %f", double(x), double(y), double(powf(x, y)));
  return 0;
}

// 0x9004: ten zero bytes at the fixed address where the kernel maps the
// program a scratch page ("scratch_page" of the configuration).
constexpr uintptr_t Vreg_scratch = 0x10001000;

int vreg_from_ha_test() {
  HLOG(Tag, "[%s][%d] run........<<", "VReg_from_HA_test", __LINE__);
  // Volatile keeps the compiler from dropping the ten stores, which nothing reads back. The stores
  // themselves are the test: they need the scratch page to be mapped and writable at this address.
  volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(Vreg_scratch);
  for (int i = 0; i < 10; ++i) p[i] = 0;
  return 0;
}

int devapc_test() {
  HLOG(Tag, "test DEVAPC API from HA");
  // The results of all twelve calls are added up and PASS is logged for a sum of 0. Each enable is
  // followed directly by its matching disable, so keep the pairs together when adding a call.
  uint32_t sum = 0;
  sum += HTEE_EnableImgsensorProtection();
  sum += HTEE_DisableImgsensorProtection();
  sum += HTEE_EnableCameraIspProtection(1);
  sum += HTEE_DisableCameraIspProtection(1);
  sum += HTEE_EnableCameraIspProtection(2);
  sum += HTEE_DisableCameraIspProtection(2);
  sum += HTEE_EnableVdecProtection();
  sum += HTEE_DisableVdecProtection();
  sum += HTEE_EnableVencProtection();
  sum += HTEE_DisableVencProtection();
  sum += HTEE_EnableM4uProtection();
  sum += HTEE_DisableM4uProtection();
  HLOG(Tag, "test DEVAPC API from HA done...%s (rc:0x%x)", sum == 0 ? "PASS" : "FAILED", sum);
  return 0;
}

}  // namespace

}  // namespace echo

using namespace echo;

int vq_serviceCall_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param p[4]) {
  // Memory commands are taken out before the switch, so a case added below for a command that
  // is_mem_command lists would not be reached.
  if (is_mem_command(command)) return mem_command(command, paramTypes, p);
  switch (command) {
    case TZCMD_TEST_ADD:
      HLOG(Tag, "TZCMD_TEST_ADD(0x%x) ---", command);
      // The type check comes before the parameters are touched, so a refused request gets its b
      // back unchanged. An accepted one gets the sum in b: a = 3, b = 4 returns b = 7, and the
      // unsigned sum wraps at 2^32.
      if (paramTypes != TZPT_VALUE_INOUT) return int(TZ_RESULT_ERROR_BAD_FORMAT);
      p[0].value.b = p[0].value.a + p[0].value.b;
      return 0;
    case TZCMD_ECHO_RTC_TEST: return rtc_test(p);
    case TZCMD_ECHO_GET_VERSION: return get_version();
    case TZCMD_ECHO_CELLINFO_TEST: return cellinfo_test();
    case TZCMD_ECHO_INTERNAL_IPC_TEST: return internal_ipc_test();
    case TZCMD_ECHO_SW_TIMER_TEST:
      HLOG(Tag, "TZCMD_ECHO_SW_TIMER_TEST(0x%x) ---", command);
      sw_timer_test();
      return 0;
    case TZCMD_ECHO_POW_TEST: return pow_test();
    case TZCMD_ECHO_RUNTIME_TEST: return runtime_test(false);
    case TZCMD_ECHO_DMA_TEST: return dma_test(p);
    case TZCMD_TEST_ALLUT:
      test_all_ut();
      return 0;
    case TZCMD_ECHO_UART_ON: HTEE_SetUART(1); return 0;
    case TZCMD_ECHO_UART_OFF: HTEE_SetUART(0); return 0;
    case TZCMD_ECHO_DUMP_KERNEL_HEAP: HTEE_DumpKernelHeap(); return 0;
    case TZCMD_ECHO_DUMP_RAM_USAGE: HTEE_DumpRAMUsage(); return 0;
    case TZCMD_ECHO_DEVAPC_TEST: return devapc_test();
    case TZCMD_TEST_SYSCALL: return syscall_test(session, p);
    case TZCMD_GET_MUTEX:
      HLOG(Tag, "TZCMD_GET_MUTEX(0x%x) ---", command);
      return get_mutex(p);
    case TZCMD_TEST_MUTEX:
      HLOG(Tag, "TZCMD_TEST_MUTEX(0x%x) ---", command);
      // This only arms the test. run_deferred_test does the work later, when main calls it after a
      // wake-up.
      arm_deferred_test();
      return 0;
    case TZCMD_INT_IPC_TEST: return int_ipc_server_test(p);
    case TZCMD_CONNECT_CA_to_HA: return connect_ca_to_ha(p);
    case TZCMD_ECHO_CHM_TEE_TEST: return chm_tee_test(p);
    // These four share one entry; m4u_command switches on the command again to pick the test.
    case TZCMD_ECHO_M4U_NOIPC_TEST:
    case TZCMD_ECHO_M4U_IPC_TEST:
    case TZCMD_ECHO_M4U_PORT_TEST:
    case TZCMD_ECHO_M4U_NONSEC_BUF_TEST:
      return m4u_command(command);
    case TZCMD_ABORT_TEST:
      HLOG(Tag, "TZCMD_ABORT_TEST(0x%x) ---", command);
      fwk::panic("TZCMD_ABORT_TEST");
    case TZCMD_VREG_FROM_HA:
      HLOG(Tag, "TZCMD_CONNECT_CA_to_HA(0x%x) ---", command);
      return vreg_from_ha_test();
    case TZCMD_TEST_KREE_IPC:
      HLOG(Tag, "===> IPC Test data: a=%d , b=%d", int(p[0].value.a), int(p[0].value.b));
      return 0;
    default:
      HWARN(Tag, "WARN: unknown test cmd:0x%x", command);
      // An unknown command is answered with 0 like a known one, so the caller cannot tell them
      // apart; the warning in the log is the only sign.
      return 0;
  }
}
