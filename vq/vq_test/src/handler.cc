// vq_test_handler: the test service's commands. Most report through the
// log only; an unknown command is answered without a line.
#include <cstring>

#include "echo.h"
#include "htee_log.h"
#include "htee_serv.h"
#include "vq_test.h"

namespace vqt {

namespace {

// Routes a command by its number: the multicore, storage and hosted application ranges are matched
// first and handed on, and one switch takes the rest. Nothing is kept here between calls; results
// go to the log, and into p where a command has an output. Parameter types are checked only by the
// two commands that answer TZ_RESULT_ERROR_BAD_FORMAT, so the others rely on the caller to fill p
// as they read it.
uint32_t ree(uint32_t session, uint32_t command, uint32_t a, uint32_t b) {
  vq_param p[4] = {};
  p[0].value.a = a;
  p[1].value.a = b;
  HTEE_ReeServiceCall(session, command, 0x10202, p);
  return p[2].value.a;
}

int syscall_test(uint32_t session, uint32_t command, vq_param p[4]) {
  HLOG(Tag, "=== TZCMD_TEST_SYSCALL(0x%x) ===", command);
  // 18 + 52 is 70, or 0x46; for the product below, 64 * 32 is 2048, or 0x800. ree zeroes its
  // parameters, so a call that writes no result shows as 0.
  HLOG(Tag, "REE_SERVICE_CMD_ADD (0x%x): expected 0x46, result 0x%x", REE_SERVICE_CMD_ADD,
       ree(session, REE_SERVICE_CMD_ADD, 18, 52));
  HLOG(Tag, "REE_SERVICE_CMD_MUL (0x%x): expected 0x800, result 0x%x", REE_SERVICE_CMD_MUL,
       ree(session, REE_SERVICE_CMD_MUL, 64, 32));
  HLOG(Tag, "gp_param_test: expected 0x1230, result 0x%x", p[0].value.a);
  const int bad = echo::gp_mem_rewrite(static_cast<uint8_t *>(p[1].mem.buffer), p[1].mem.size);
  HLOG(Tag, "check_modify: expected 0, result %d", bad < 0 ? 0 : bad);
  static const char sample[] = "sample data 1!!";
  // sizeof counts the terminator, so 16 bytes go out in full; a 10-byte buffer gets "sample dat"
  // and no terminator.
  if (p[2].mem.buffer) memcpy(p[2].mem.buffer, sample, min_u32(sizeof sample, p[2].mem.size));
  p[3].value.a = 99;
  HLOG(Tag, "=== TZCMD_TEST_SYSCALL(0x%x) DONE ===", command);
  return 0;
}

int shared_mem_test(vq_param p[4]) {
  htee_shm_info a{}, b{};
  TA_Mem_QuerySharedmem(p[0].value.a, &a);
  // The same handle is queried a second time on purpose: both queries must yield one address.
  TA_Mem_QuerySharedmem(p[0].value.a, &b);
  if (!a.buffer) {
    HLOG(Tag, "error: shared memory va is null");
    return 0;
  }
  if (!b.buffer) {
    HLOG(Tag, "error: shared memory va2 is null");
    return 0;
  }
  if (a.buffer != b.buffer) {
    HLOG(Tag, "error: va != va2");
    return 0;
  }
  const uint8_t *s = reinterpret_cast<const uint8_t *>(uintptr_t(a.buffer));
  uint32_t as = 0, bs = 0;
  // Bounded by the caller's length and the queried size: a length of 5000 over 4096 bytes counts
  // 4096.
  for (uint32_t i = 0, n = min_u32(p[1].value.b, a.size); i < n; ++i) as += s[i] == 'a', bs += s[i] == 'b';
  HLOG(Tag, "count of 'a' = %u, count of 'b' = %u", as, bs);
  return 0;
}

bool is_multicore(uint32_t c) { return c == 28 || (c >= 101 && c <= 112) || (c >= 115 && c <= 117); }
// storage_test tests the same ranges itself, so a new storage command has to be added in both
// places.
bool is_storage(uint32_t c) { return (c >= 200 && c <= 202) || (c >= 300 && c <= 302) || (c >= 310 && c <= 312); }

}  // namespace

}  // namespace vqt

using namespace vqt;

int vq_test_handler(uint32_t session, uint32_t command, uint32_t paramTypes, vq_param p[4]) {
  if (is_multicore(command)) return multicore(command, p);
  if (is_storage(command)) return storage_test(command);
  if (command >= 120 && command <= 123) return ha_shm(command, p);
  switch (command) {
    case 19: return echo::rtc_test(p);
    case 20: {
      char v[fwk::Version_max] = {};
      HTEE_GetVersion(v);
      v[sizeof v - 1] = '\0';
      HLOG(Tag, "HTEE version = %s", v);
      return 0;
    }
    case 21: {
      htee_cell_info info{};
      HTEE_GetCellInfo(&info);
      return 0;
    }
    case 23: echo::sw_timer_test(); return 0;
    case 24: return echo::runtime_test(true);
    case TZCMD_TEST_VFP: return vfp_test();
    case TZCMD_TEST_EXIT:
      HLOG(Tag, " TA EXIT !!!!!!!!!!!!!!!!!!!!!!!");
      // No break follows: the case counts on exit not returning, or control would run on into
      // 0x1234. 0x9876 depends on panic in the same way.
      fwk::exit(0);
    case 0x1234: return syscall_test(session, command, p);
    case 0x5588: return shared_mem_test(p);
    case 0x9876:
      HLOG(Tag, "TZCMD_ABORT_TEST(0x%x) ---", command);
      fwk::panic("TZCMD_ABORT_TEST");
    case TZCMD_TEST_VERSION_TO_BUFFER: {
      if (paramTypes != TZPT_MEM_OUTPUT) return int(TZ_RESULT_ERROR_BAD_FORMAT);
      char v[fwk::Version_max] = {};
      HTEE_GetVersion(v);
      v[sizeof v - 1] = '\0';
      // Copies the terminator too if it fits: a version of 5 characters takes 6 bytes, while a
      // 4-byte buffer gets 4 characters unterminated.
      if (p[0].mem.buffer) memcpy(p[0].mem.buffer, v, min_u32(uint32_t(strlen(v) + 1), p[0].mem.size));
      HLOG(Tag, "version: %s", v);
      return 0;
    }
    case TZCMD_TEST_FLOAT_ECHO:
      if (paramTypes != 0x03030303) return int(TZ_RESULT_ERROR_BAD_FORMAT);
      // Copied with no arithmetic on the value, so the bits come back unchanged.
      for (int i = 0; i < 4; ++i) p[i].value.b = p[i].value.a;
      return 0;
    default:
      return 0;
  }
}
