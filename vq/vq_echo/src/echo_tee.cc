// TZCMD_ECHO_CHM_TEE_TEST (0x8002): the chunk memory written with the
// pattern and checked, then the test TA of the normal world's TEE asked,
// through the TEE-client proxy, whether it was handed the same pattern.
#include <cstring>

#include "echo.h"
#include "htee_log.h"
#include "htee_teec.h"

namespace echo {

namespace {

constexpr const char *Ta_name = "08040000000000000000000000003419";
const HTEE_TEEC_UUID Ta_uuid = {0x08040000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x19}};
constexpr uint32_t Ta_cmd_check = 1;
constexpr uint32_t Ta_check_types = 0x2111;

// The pattern into every u32 of the chunk memory's first `size` bytes (no
// more than the kernel's size for it), checked after the cache clean.
bool write_pattern(uint32_t h, uint32_t size) {
  if (TA_Mem_ReferenceChunkmem(h, 0) != 0) {
    HERR(Tag, "[ERROR] TA_Mem_ReferenceChunkmem");
    return false;
  }
  htee_mem_info m{};
  bool ok = TA_Mem_QueryChunkmem(h, &m, 0) == 0 && m.buffer;
  if (!ok) HERR(Tag, "[ERROR] TA_Mem_QueryChunkmem");
  if (ok) {
    uint8_t *va = reinterpret_cast<uint8_t *>(uintptr_t(m.buffer));
    const uint32_t n = min_u32(size, m.size) & ~3u;
    memset(va, 0, min_u32(size, m.size));
    for (uint32_t i = 0; i < n; i += 4) memcpy(va + i, &ECHO_CHM_TEE_PATTERN, 4);
    HTEE_CleanDcacheRange(m.buffer, n);
    ok = check_pattern(va, n, ECHO_CHM_TEE_PATTERN);
  }
  TA_Mem_UnreferenceMultiChunkmem(h, 0);
  return ok;
}

}  // namespace

int chm_tee_test(vq_param p[4]) {
  const uint32_t h = p[0].value.a, size = p[0].value.b, ion = p[1].value.a;
  HLOG(Tag, "vq_shm_handle = %d", int(h));
  HLOG(Tag, "size = 0x%x", size);
  HLOG(Tag, "ion_shm_handle = 0x%x", ion);
  write_pattern(h, size);

  HTEE_TEEC_Context ctx{};
  HTEE_TEEC_Session s{};
  TZ_RESULT rc = HTEE_TEEC_InitializeContext(Ta_name, &ctx);
  if (rc == TZ_RESULT_SUCCESS) {
    rc = HTEE_TEEC_OpenSession(&ctx, &s, &Ta_uuid, 0, nullptr, nullptr, nullptr);
    if (rc == TZ_RESULT_SUCCESS) {
      HTEE_TEEC_Operation op;
      memset(&op, 0, sizeof op);
      op.paramTypes = Ta_check_types;
      op.params[0].a = ion;
      op.params[0].b = size;
      op.params[1].a = ECHO_CHM_TEE_PATTERN;
      op.params[2].a = 1;
      rc = HTEE_TEEC_InvokeCommand(&s, Ta_cmd_check, &op, nullptr);
      HLOG(Tag, "tee write check_result = %d", int(op.params[3].a));
      HTEE_TEEC_CloseSession(&s);
    } else {
      HERR(Tag, "open session to the test TA failed (0x%x)", rc);
    }
    HTEE_TEEC_FinalizeContext(&ctx);
  } else {
    HERR(Tag, "TEE context failed (0x%x)", rc);
  }
  p[2].value.a = rc;
  return 0;
}

}  // namespace echo
