// fw_m4u: the stand-in of the secure IOMMU service on
// "com.halvorn.velquin.srv.m4u_sec_core". A command names the client's
// command buffer by its memory handle (p0.a); the stand-in maps it,
// reads the arguments, logs the buffer as it received it, and answers in
// the buffer: the result at offset 8, an allocated IOMMU address at 28, a
// region's four words at 24.
//
// Regions for ids 0 to 3: id i covers the physical range 0x237000000 +
// i x 16 MiB (16 MiB) at IOMMU addresses 0x40000000 + i x 16 MiB. Addresses
// of m4u_alloc_mva_sec come from a bump allocator above 0x80000000.
// The failure switch: a request 0x7788FFF0 (from any client, the normal
// world's too) with p0.a sets the result every later command gives
// (0: the normal answers again).
#include <cstring>
#include <map>

#include "htee_api.h"
#include "htee_log.h"
#include "htee_serv.h"
#include "m4u_sec_wire.h"

namespace {

constexpr const char *Tag = "m4u";
constexpr uint32_t Cmd_fail_switch = 0x7788FFF0;
constexpr uint64_t Region_pa = 0x237000000ull, Region_size = 0x01000000;
constexpr uint64_t Region_mva = 0x40000000;
constexpr uint32_t Alloc_base = 0x80000000u;

HTEE_APP_MANIFEST const trusty_app_manifest<2> manifest = {
    {0x3e40a0c1, 0x0002, 0x4d11, {0x81, 0x4b, 0x00, 0x00, 0x00, 0x00, 0x3e, 0x40}},
    {TRUSTY_APP_CONFIG_KEY_MIN_HEAP_SIZE, 0x10000, TRUSTY_APP_CONFIG_KEY_MIN_STACK_SIZE, 0x4000}};

uint32_t g_fail = 0;
uint32_t g_next_mva = Alloc_base;
std::map<uint32_t, uint32_t> g_allocated;  // mva -> size

uint32_t get32(const uint8_t *b, uint32_t off) {
  uint32_t v;
  memcpy(&v, b + off, 4);
  return v;
}
void put32(uint8_t *b, uint32_t off, uint32_t v) { memcpy(b + off, &v, 4); }
void put64(uint8_t *b, uint32_t off, uint64_t v) { memcpy(b + off, &v, 8); }

uint32_t answer(uint32_t cmd, uint8_t *b) {
  const uint32_t id = get32(b, M4U_OFF_ARG0);
  uint64_t pa;
  memcpy(&pa, b + M4U_OFF_PA, 8);
  switch (cmd) {
    case M4U_CMD_CONFIG_PORT_ARRAY: {
      uint32_t set = 0;
      for (uint32_t off = M4U_OFF_PORT_ROWS; off + 4 <= M4U_BUF_SIZE; off += 4)
        if (get32(b, off)) {
          ++set;
          HLOG(Tag, "port row %u: 0x%x", (off - M4U_OFF_PORT_ROWS) / 4, get32(b, off));
        }
      HLOG(Tag, "port array: value 0x%x, %u row(s) set", id, set);
      return 0;
    }
    case M4U_CMD_CONFIG_PORT_SEC:
    case M4U_CMD_MAP_NONSEC_BUF:
    case M4U_CMD_UNMAP_NONSEC_BUF:
      return 0;
    case M4U_CMD_ALLOC_MVA_SEC: {
      const uint32_t size = get32(b, M4U_OFF_ARG3);
      if (id >= M4U_SEC_IDS || size == 0 || pa < Region_pa + id * Region_size ||
          pa - (Region_pa + id * Region_size) > Region_size || size > Region_size) return 1;
      const uint32_t mva = g_next_mva;
      g_next_mva += (size + 0xFFF) & ~0xFFFu;
      g_allocated[mva] = size;
      put32(b, M4U_OFF_ARG2, mva);
      return 0;
    }
    case M4U_CMD_DEALLOC_MVA_SEC:
      return g_allocated.erase(get32(b, M4U_OFF_ARG2)) ? 0 : 1;
    case M4U_CMD_QUERY_SEC_MEM:
      if (id >= M4U_SEC_IDS) return 1;
      put64(b, M4U_OFF_REGION, id);
      put64(b, M4U_OFF_REGION + 8, Region_pa + id * Region_size);
      put64(b, M4U_OFF_REGION + 16, Region_size);
      put64(b, M4U_OFF_REGION + 24, Region_mva + id * Region_size);
      return 0;
    default:
      return 2;
  }
}

int handler(uint32_t, uint32_t command, uint32_t types, vq_param p[4]) {
  if (command == Cmd_fail_switch) {
    g_fail = p[0].value.a;
    HLOG(Tag, "commands now answer %u", g_fail);
    return 0;
  }
  if (types != M4U_CMD_TYPES) {
    HWARN(Tag, "command 0x%x: paramTypes 0x%x refused", command, types);
    return 0;
  }
  htee_mem_info m{};
  if (TA_Mem_QueryMem(p[0].value.a, &m) != 0 || !m.buffer || m.size < M4U_BUF_SIZE) {
    HERR(Tag, "command 0x%x: no command buffer for handle %u", command, p[0].value.a);
    return 0;
  }
  uint8_t *b = reinterpret_cast<uint8_t *>(uintptr_t(m.buffer));
  uint64_t pa;
  memcpy(&pa, b + M4U_OFF_PA, 8);
  // The buffer as it came, for the tests' table.
  HLOG(Tag, "cmd 0x%x (id 0x%x): [16] 0x%x [24] 0x%x [28] 0x%x [32] 0x%x [40] 0x%llx", command,
       get32(b, M4U_OFF_CMD), get32(b, M4U_OFF_ARG0), get32(b, M4U_OFF_ARG1), get32(b, M4U_OFF_ARG2),
       get32(b, M4U_OFF_ARG3), (unsigned long long)pa);
  const uint32_t result = g_fail ? g_fail : answer(command, b);
  put32(b, M4U_OFF_RESULT, result);
  return 0;
}

const vq_service_def services[] = {
    {M4U_SEC_PORT, 8, 4096, 3, 0, 0, {}, nullptr, nullptr, nullptr, handler},
};
vq_srv_state states[1];

}  // namespace

int main() { return htee_serv_main(Tag, services, 1, states); }
