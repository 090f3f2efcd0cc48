// The commands that reach other parties: requests to the normal world
// (0x1234), the internal IPC client on the memory service (22, 0x9000), the
// server side of another service's internal IPC call (0x7000); and the
// utility checks they share.
#include <cstring>

#include "echo.h"
#include "htee_log.h"
#include "htee_serv.h"
#include "htee_ut.h"
#include "int_ipc.h"

namespace echo {

// --- utilities -------------------------------------------------------------------------------

int str_write_size(char *buffer, uint32_t size) {
  HLOG(Tag, "str_write_size: addr 0x%x, size 0x%x(%d) ", uint32_t(uintptr_t(buffer)), size, int(size));
  // Size 0 has to be refused along with null: size - 1 below would wrap to 0xFFFFFFFF. Size 1 is
  // accepted and writes just the NUL.
  if (!buffer || size == 0) {
    HERR(Tag, "str_size error: null buf");
    return -1;
  }
  memset(buffer, 'z', size - 1);
  buffer[size - 1] = '\0';
  return 1;
}

int check_str(const char *buffer, uint32_t size) {
  // strnlen stops at size, so a buffer without a NUL is not read past its end. It then yields len
  // == size, which fails the size - 1 test below.
  const uint32_t len = buffer && size ? uint32_t(strnlen(buffer, size)) : 0;
  HLOG(Tag, "check_str(addr=0x%x, size=0x%x): strlen=0x%x", uint32_t(uintptr_t(buffer)), size, len);
  bool ok = buffer && size && len == size - 1;
  // The loop stops at the first byte that is not 'z', and does not run at all when the length was
  // already wrong.
  for (uint32_t i = 0; ok && i < len; ++i) ok = buffer[i] == 'z';
  if (!ok) {
    HERR(Tag, "[%s]: the content of str is wrong!", "check_str");
    return 0;
  }
  return 1;
}

int gp_mem_rewrite(uint8_t *buffer, uint32_t size) {
  const uint32_t n = min_u32(size, 512);
  // Null, empty and not starting with 'c' all give -2, before any byte is changed.
  if (!buffer || n == 0 || buffer[0] != 'c') return -2;
  int first_bad = -1;
  for (uint32_t i = 0; i < n; ++i) {
    // Each byte is checked before its own rewrite, otherwise the 'd' written at every third index
    // would count as wrong. For "ccxc" the result is 2 and the buffer becomes "dcxd".
    if (buffer[i] != 'c' && first_bad < 0) first_bad = int(i);
    if (i % 3 == 0) buffer[i] = 'd';
  }
  return first_bad;
}

namespace {

// A memory parameter's bytes, within what the message carried.
uint8_t *mem_of(vq_param &p) { return static_cast<uint8_t *>(p.mem.buffer); }

uint32_t ree_op(uint32_t session, uint32_t command, uint32_t a, uint32_t b) {
  // All four parameters start at zero, so a failed call that wrote no result returns 0, which both
  // callers' comparisons then count as a failed check.
  vq_param p[4] = {};
  p[0].value.a = a;
  p[1].value.a = b;
  int rc = HTEE_ReeServiceCall(session, command, 0x10202, p);
  if (rc != 0) HERR(Tag, "REE service call 0x%x failed (%d)", command, rc);
  return p[2].value.a;
}

}  // namespace

// --- requests to the normal world ------------------------------------------------------------

int syscall_test(uint32_t session, vq_param p[4]) {
  using namespace htee_ut;
  HLOG(Tag, "TZCMD_TEST_SYSCALL(0x%x) ---", TZCMD_TEST_SYSCALL);
  clear();
  suite_begin("ree service");
  // 18 + 52 is 70, or 0x46; the product below is 64 * 32 = 2048, or 0x800.
  expect_eq("ree service: add", 0x46, ree_op(session, REE_SERVICE_CMD_ADD, 18, 52));
  expect_eq("ree service: multiple", 0x800, ree_op(session, REE_SERVICE_CMD_MUL, 64, 32));
  suite_end("ree service");

  suite_begin("gp parameter test");
  expect_eq("GP PARAM INPUT VALUE", 0x1230, p[0].value.a);
  int bad = gp_mem_rewrite(mem_of(p[1]), p[1].mem.size);
  // A result of -2 is passed over without counting a check, so a request with no buffer, or one
  // not starting with 'c', does not fail the suite. A wrong byte further on does.
  if (bad != -2) expect_eq("GP PARAM INPUT MEM", -1, bad);
  static const char sample[] = "sample data 1!!";
  // The sample is 16 bytes with its NUL. A smaller buffer gets only the leading bytes and no
  // terminator.
  if (mem_of(p[2])) memcpy(p[2].mem.buffer, sample, min_u32(sizeof sample, p[2].mem.size));
  p[3].value.a = 99;
  suite_end("gp parameter test");
  report();
  HLOG(Tag, "TZCMD_TEST_SYSCALL(0x%x) --- DONE", TZCMD_TEST_SYSCALL);
  return 0;
}

// --- the server side of internal IPC ---------------------------------------------------------------

int int_ipc_server_test(vq_param p[4]) {
  using namespace htee_ut;
  constexpr uint32_t Str = 512;
  clear();
  suite_begin("internal ipc: server side");
  HLOG(Tag, "===> IPC Test data: a=%d , b=%d ", int(p[0].value.a), int(p[0].value.b));
  // The incoming pair is logged first, because these fixed answers overwrite it in the same
  // parameter.
  p[0].value.a = 99;
  p[0].value.b = 110;
  // check_str reads no further than the parameter's own bytes.
  expect_eq("read in mem", 1, p[1].mem.size >= Str ? check_str(static_cast<char *>(p[1].mem.buffer), Str) : 0);
  // The result is dropped, so wrong content in this buffer does not show in the suite's counts;
  // the rewrite is what the caller gets to see.
  gp_mem_rewrite(mem_of(p[3]), p[3].mem.size);
  expect_eq("write out mem", 1,
            p[2].mem.size >= Str ? str_write_size(static_cast<char *>(p[2].mem.buffer), Str) : -1);
  suite_end("internal ipc: server side");
  report();
  return 0;
}

// --- the internal IPC client ---------------------------------------------------------------------

int internal_ipc_test() {
  using namespace htee_ut;
  HLOG(Tag, "TZCMD_ECHO_INTERNAL_IPC_TEST(0x%x) ---", TZCMD_ECHO_INTERNAL_IPC_TEST);
  clear();
  suite_begin("internal ipc test");
  uint32_t session = 0;
  TZ_RESULT rc = UTEE_CreateSession(SYSMEM_MEM_PORT, &session);
  // A failed check is only counted. The remaining steps run regardless, with session still 0 if
  // the call did not set it.
  expect_eq("UTEE_CreateSession", 0, rc);
  vq_param p[4] = {};
  p[0].value.a = 0;     // alignment
  p[1].value.a = 1024;  // size
  rc = UTEE_TeeServiceCall(session, TZCMD_MEM_SECUREMEM_ALLOC, SYSMEM_TYPES_ALLOC, p);
  expect_eq("UTEE_TeeServiceCall", 0, rc);
  HLOG(Tag, "[test_internel_ipc] Alloc Securemem handle = %d", int(p[2].value.a));
  expect_eq("UTEE_CloseSession", 0, UTEE_CloseSession(session));
  suite_end("internal ipc test");
  report();
  return 0;
}

int connect_ca_to_ha(vq_param p[4]) {
  using namespace htee_ut;
  static const char *const Entry = "Connect_CA_to_HA_entry";
  const uint32_t cmd = p[3].value.a;
  HLOG(Tag, "[%s][%d] cmd from CA=0x%x", Entry, __LINE__, cmd);
  // One command is handled. For any other, the return comes before clear(), so the counters of the
  // previous run stay as they are.
  if (cmd != TZCMD_CA_to_HA_SCAMERA) {
    HLOG(Tag, "[%s][%d] cmd(0x%x) has no callback fun.", Entry, __LINE__, cmd);
    return 0;
  }
  clear();
  suite_begin("SecureCamera_CA_to_HA@HTEE");
  uint32_t session = 0;
  TZ_RESULT rc = UTEE_CreateSession(SYSMEM_MEM_PORT, &session);
  expect_eq("UTEE create session", 0, rc);
  if (rc == 0) {
    vq_param q[4];
    // The call works on a copy of the four parameters, so values it writes back do not reach the
    // client's own. Buffer pointers are copied as they are and still refer to the same memory.
    memcpy(q, p, sizeof q);
    TZ_RESULT call = UTEE_TeeServiceCall(session, TZCMD_TEST_SCAMERA_CA_to_HA, 0x03030303, q);
    expect_eq("UTEE_TeeServiceCall", 0, call);
    // rc keeps the first failure, of the session or of the call, for the closing log line. A
    // failed close is counted by its check but does not change rc, and the function returns 0 in
    // every case.
    if (call != 0) rc = call;
    expect_eq("UTEE close session", 0, UTEE_CloseSession(session));
  }
  suite_end("SecureCamera_CA_to_HA@HTEE");
  report();
  if (rc != 0) HLOG(Tag, "[%s][%d]Connect_CA_to_HA_entry() fail(rc=0x%x)", "vq_serviceCall_handler", __LINE__, rc);
  return 0;
}

}  // namespace echo
