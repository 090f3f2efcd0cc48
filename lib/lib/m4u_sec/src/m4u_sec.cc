// The secure IOMMU client. One program-wide state: the session, the shared
// command buffer and the mutex that serialises the commands of every thread
// on it (held from m4u_create_session to the end of the command).
#include <cstring>

#include "htee_log.h"
#include "int_ipc.h"
#include "m4u_sec.h"
#include "m4u_sec_internal.h"

namespace {

constexpr const char *Tag = "[LIB]M4U ";

// The buffer pointer, handle and session are usable only while initialised is true. A failed setup
// leaves it false, so the next command tries the whole setup again.
struct Client {
  uint32_t mem_handle = 0;
  htee_mem_info buf{};
  uint32_t session = 0;
  uint32_t mutex = 0;  // guards everything here; created on first use, never destroyed
  bool initialised = false;
  uint8_t *buffer = nullptr;
  // Filled by m4u_query_sec_mem and m4u_region_set, read by _get_sec_mva. A zeroed row yields
  // address 0 for every range.
  uint64_t region[M4U_SEC_IDS][4] = {};  // {word 0, physical base, size, IOMMU virtual base}
} g;

// memcpy needs no alignment of the offset. The bytes go out in host order, so the little-endian
// layout relies on a little-endian target. The caller keeps off plus the width within
// M4U_BUF_SIZE.
void put32(uint32_t off, uint32_t v) { memcpy(g.buffer + off, &v, 4); }
void put64(uint32_t off, uint64_t v) { memcpy(g.buffer + off, &v, 8); }
uint32_t get32(uint32_t off) {
  uint32_t v;
  memcpy(&v, g.buffer + off, 4);
  return v;
}
uint64_t get64(uint32_t off) {
  uint64_t v;
  memcpy(&v, g.buffer + off, 8);
  return v;
}

// The three fields are cleared whatever the two calls return, so a retry starts from zeros. The
// mutex stays, because the caller still holds it.
void m4u_close_session() {
  static const char *const Fn = "m4u_close_session";
  int refs = TA_Mem_UnreferenceMem(g.mem_handle);
  if (refs < 0) HERR(Tag, "%s unreference mem fail, ret: %x", Fn, refs);
  TZ_RESULT rc = UTEE_CloseSession(g.session);
  if (rc != 0) HERR(Tag, "%s close session fail, ret: %x", Fn, rc);
  g.mem_handle = 0;
  g.session = 0;
  g.buffer = nullptr;
}

// (1) Locks the mutex and sets the client up when it is not yet.
void m4u_create_session() {
  static const char *const Fn = "m4u_create_session";
  if (!g.mutex) g.mutex = HTEE_CreateMutex();
  // Every return below leaves the mutex held, including the failures, so the caller must unlock in
  // each case.
  HTEE_LockMutex(g.mutex);
  if (g.initialised) return;
  HLOG(Tag, " %s start", Fn);
  TZ_RESULT rc = UTEE_CreateSession(M4U_SEC_PORT, &g.session);
  if (rc != 0) {
    HERR(Tag, "%s create session fail, ret: %x", Fn, rc);
    return;
  }
  TA_Mem_AllocMem(&g.mem_handle, 0, M4U_BUF_SIZE);
  g.buf = {};
  rc = TA_Mem_QueryMem(g.mem_handle, &g.buf);
  // A shorter buffer is refused because each command clears and may fill all 752 bytes.
  if (rc != 0 || !g.buf.buffer || g.buf.size < M4U_BUF_SIZE) {
    HERR(Tag, "%s query mem fail, ret: %x, buffer: %p", Fn, rc, reinterpret_cast<void *>(uintptr_t(g.buf.buffer)));
    m4u_close_session();
    return;
  }
  g.buffer = reinterpret_cast<uint8_t *>(uintptr_t(g.buf.buffer));
  // Set last, once the session, handle and pointer are all in place.
  g.initialised = true;
  HLOG(Tag, " %s end", Fn);
}

// (2) The service reads and answers through the buffer.
TZ_RESULT m4u_exec_session(uint32_t cmd) {
  static const char *const Fn = "m4u_exec_session";
  if (!g.initialised) {
    HERR(Tag, "%s before init, cmd: 0x%x, ret: %d", Fn, cmd, -1);
    return TZ_RESULT_ERROR_GENERIC;
  }
  HLOG(Tag, "%s, notify 0x%x", Fn, cmd);
  vq_param p[4] = {};
  // Only the handle travels in the parameters; the command's arguments are already in the shared
  // buffer.
  p[0].value.a = g.mem_handle;
  TZ_RESULT rc = UTEE_TeeServiceCall(g.session, cmd, M4U_CMD_TYPES, p);
  if (rc != 0)
    HERR(Tag, "%s failed, cmd: 0x%x, ret: %d", Fn, cmd, int(rc));
  else
    HLOG(Tag, "%s, get_resp %x, ret: %d", Fn, cmd, int(rc));
  return rc;
}

// One command: (1) the session, (2) the arguments into the cleared buffer,
// (3) the exchange, (4) the result, (5) the mutex released. A client that
// could not be set up answers -1 and touches no buffer.
template <typename Fill, typename Read>
int command(uint32_t cmd, Fill fill, Read read) {
  m4u_create_session();
  int result = -1;
  if (g.initialised) {
    // Slots that a command does not fill therefore reach the service as 0, not as the previous
    // command's words.
    memset(g.buffer, 0, M4U_BUF_SIZE);
    fill();
    // Written after fill, since a port array's fill copies over the whole buffer, offset 0
    // included.
    put32(M4U_OFF_CMD, cmd);
    if (m4u_exec_session(cmd) == 0) result = int(get32(M4U_OFF_RESULT));
    // Runs after a failed exchange too, with result -1, so that outputs can be reset. It must stay
    // before the unlock, while the buffer still holds this command's answer.
    read(result);
  }
  HTEE_UnlockMutex(g.mutex);
  return result;
}
auto nothing = [](int) {};

// A command of the four u32 arguments at 16, 24, 28 and 32.
int four_args(uint32_t cmd, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  return command(
      cmd, [&] { put32(M4U_OFF_ARG0, a0), put32(M4U_OFF_ARG1, a1), put32(M4U_OFF_ARG2, a2), put32(M4U_OFF_ARG3, a3); },
      nothing);
}

}  // namespace

int m4u_config_port_sec(uint32_t a, uint32_t port, uint32_t b, uint32_t c) {
  return four_args(M4U_CMD_CONFIG_PORT_SEC, a, port, b, c);
}

int m4u_config_port_array(const uint8_t array[M4U_BUF_SIZE]) {
  if (!array) return -1;
  return command(M4U_CMD_CONFIG_PORT_ARRAY, [&] { memcpy(g.buffer, array, M4U_BUF_SIZE); }, nothing);
}

int m4u_map_nonsec_buf(uint32_t a, uint32_t port, uint32_t mva, uint32_t size) {
  return four_args(M4U_CMD_MAP_NONSEC_BUF, a, port, mva, size);
}

int m4u_unmap_nonsec_buf(uint32_t a, uint32_t mva, uint32_t size) {
  return command(
      M4U_CMD_UNMAP_NONSEC_BUF, [&] { put32(M4U_OFF_ARG0, a), put32(M4U_OFF_ARG2, mva), put32(M4U_OFF_ARG3, size); },
      nothing);
}

int m4u_alloc_mva_sec(uint32_t id, uint32_t port, uint64_t pa, uint32_t size, uint32_t *mva) {
  if (!mva) {
    HERR(Tag, "M4U USER err:%s #%d null pointer", "m4u_alloc_mva_sec", __LINE__);
    return -1;
  }
  *mva = 0;
  // When setup fails the read step does not run, and the zero stored above is what the caller
  // sees.
  return command(
      M4U_CMD_ALLOC_MVA_SEC,
      [&] {
        put32(M4U_OFF_ARG0, id), put32(M4U_OFF_ARG1, port), put64(M4U_OFF_PA, pa), put32(M4U_OFF_ARG3, size);
        put32(M4U_OFF_ARG2, 0);
      },
      [&](int result) { *mva = result == -1 ? 0 : get32(M4U_OFF_ARG2); });
}

int m4u_dealloc_mva_sec(uint32_t id, uint32_t port, uint64_t pa, uint32_t size, uint32_t mva) {
  return command(
      M4U_CMD_DEALLOC_MVA_SEC,
      [&] {
        put32(M4U_OFF_ARG0, id), put32(M4U_OFF_ARG1, port), put64(M4U_OFF_PA, pa), put32(M4U_OFF_ARG3, size);
        put32(M4U_OFF_ARG2, mva);
      },
      nothing);
}

int m4u_query_sec_mem(uint32_t id) {
  // The id indexes g.region, so it is checked before any command is sent.
  if (id >= M4U_SEC_IDS) return -1;
  return command(M4U_CMD_QUERY_SEC_MEM, [&] { put32(M4U_OFF_ARG0, id); },
                 [&](int result) {
                   // Any result but 0 zeroes the row, so an earlier answer cannot serve later
                   // lookups.
                   for (uint32_t w = 0; w < 4; ++w) g.region[id][w] = result == 0 ? get64(M4U_OFF_REGION + 8 * w) : 0;
                 });
}

uint32_t _get_sec_mva(uint64_t pa, uint64_t size, uint32_t id) {
  if (id < M4U_SEC_IDS) {
    const uint64_t base = g.region[id][1], len = g.region[id][2], mva = g.region[id][3];
    // The first test rejects a sum that wraps. With base 0x237000000, length 0x1000000 and mva
    // 0x40000000, pa 0x237300000 of size 0x200000 ends at 0x237500000, inside the region, and
    // gives 0x40300000.
    if (pa + size >= pa && pa >= base && pa + size <= base + len) return uint32_t(mva + (pa - base));
  }
  HERR(Tag, "%s failed, iommu_sec_id:%d, pa=0x%llx, size=0x%llx", "_get_sec_mva", int(id), (unsigned long long)pa,
       (unsigned long long)size);
  return 0;
}

int m4u_alloc_mva_sec_noipc(uint32_t id, uint32_t port, uint64_t pa, uint32_t size, uint32_t *mva) {
  static const char *const Fn = "m4u_alloc_mva_sec_noipc";
  if (!mva) {
    HERR(Tag, "M4U USER err:%s #%d null pointer", Fn, __LINE__);
    return -1;
  }
  *mva = 0;
  if (id >= M4U_SEC_IDS) {
    HERR(Tag, "%s, port:%d invalid iommu_sec_id:%d", Fn, int(port), int(id));
    return 0;
  }
  if (int rc = m4u_query_sec_mem(id); rc != 0) return rc;
  *mva = _get_sec_mva(pa, size, id);
  // An address of 0 means no match, so the row is fetched once more. The return value is 0 even if
  // the second lookup misses; the caller has to test *mva.
  if (*mva == 0) {
    HLOG(Tag, "%s re-get sec memory and mva ", Fn);
    m4u_query_sec_mem(id);
    *mva = _get_sec_mva(pa, size, id);
  }
  HLOG(Tag, "%s, iommu_sec_id:%d, port=%d, pa=0x%llx, size=%x, mva=%x", Fn, int(id), int(port),
       (unsigned long long)pa, size, *mva);
  return 0;
}

void m4u_region_set(uint32_t id, const uint64_t row[4]) {
  if (id < M4U_SEC_IDS) memcpy(g.region[id], row, sizeof g.region[id]);
}

// Sends no command and changes no state, as its allocating counterpart only looks an address up.
int m4u_dealloc_mva_sec_noipc(uint32_t id, uint32_t port, uint64_t pa, uint32_t size, uint32_t mva) {
  HLOG(Tag, "%s, iommu_sec_id:%d, port=%d, pa=0x%llx, size=0x%x, mva=0x%x", "m4u_dealloc_mva_sec_noipc", int(id),
       int(port), (unsigned long long)pa, size, mva);
  return 0;
}

int m4u_set_port_info_ext(uint8_t array[M4U_BUF_SIZE], uint32_t value, uint32_t port, uint32_t flag, uint32_t kind,
                          uint32_t b) {
  // Port 34 splits into larb 1 and port 2 within it.
  const uint32_t larb = (port >> 5) & 0x1F, in_larb = port & 0x1F;
  uint32_t idx = 737;
  // The start test also drops larbs without rows, as M4U_NO_ROWS is above M4U_LAST_ROW.
  bool ok = array && larb < M4U_LARBS && m4u_larb_start[larb] <= M4U_LAST_ROW;
  if (ok) {
    const uint32_t row = m4u_larb_start[larb] + in_larb;
    // Larb 23 starts at row 180, so its port 1 would be row 181 and is refused, with that row in
    // the log.
    if (row > M4U_LAST_ROW) {
      idx = row;
      ok = false;
    } else {
      const uint32_t id = m4u_port_table()[row].id;
      // Catches a port that runs into the next larb's rows: port 5 gives larb 0, row 5, but larb 1
      // starts at row 4.
      ok = ((id >> 4) & 0x3F) == larb && ((id >> 10) & 0xFF) == in_larb;
      if (ok) {
        // All checks have passed before this first write. The value word is shared by the whole
        // array, so the last call's value stands.
        memcpy(array + M4U_OFF_ARG0, &value, 4);
        uint32_t w;
        memcpy(&w, array + M4U_OFF_PORT_ROWS + 4 * row, 4);
        // Replaces the low 18 bits and keeps the upper 14. Port 34 with b 9, kind 0 and flag 1
        // gives 0x2200 | 0x90 | 1 | 2 = 0x2293.
        w = (w & 0xFFFC0000u) | ((port & 0x3FF) << 8) | ((b & 0xF) << 4) | (kind ? 5u : 1u) | (flag ? 2u : 0u);
        memcpy(array + M4U_OFF_PORT_ROWS + 4 * row, &w, 4);
        return 0;
      }
    }
  }
  HERR(Tag, "%s, invalid port:%d, idx:%d", "m4u_set_port_info_ext", int(port), int(idx));
  return -1;
}
