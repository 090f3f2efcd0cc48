// 0x84000002: does an address lie inside a listed region. Answered once.
#include "internal.h"

namespace memunmap {
namespace {

hvc_retval_t is_addr_in_region(const Table &t, uint64_t addr, bool emi) {
  const char *fn = emi ? "is_addr_in_emimpu_region" : "is_addr_in_mblock_region";
  const char *what = emi ? "unmap_region_info" : "mblock reserved";
  // (1) Map the table.
  Table m = t;
  int err = table_map(&m);
  if (err) {
    hkp_printf("%s: %s mapping failed...(error:%d)", fn, what, err);
    return answer(MEMUNMAP_TABLE_FAILED, err);
  }
  // (2) Search it, when all of it lies inside the mapping.
  bool inside = table_inside(m, emi ? sizeof(unmap_region) : sizeof(reserved_t));
  bool found = inside && (emi ? find_emimpu_entry(m, addr) : find_mblock_entry(m, addr));
  // (3) Remove the mapping, then answer.
  err = table_unmap(m);
  if (err) {
    hkp_printf("%s: %s unmapping failed...(error:%d)", fn, what, err);
    return answer(MEMUNMAP_TABLE_FAILED, err);
  }
  if (!inside) {
    hkp_printf("%s: %s table outside the mapped range", fn, what);
    return answer(MEMUNMAP_TABLE_FAILED, MEMUNMAP_TABLE_OUTSIDE);
  }
  if (found) return answer(MEMUNMAP_OK, 1);
  hkp_printf("0x%llx not in any region", ull(addr));
  return answer(MEMUNMAP_NOT_IN_REGION);
}

}  // namespace

hvc_retval_t is_addr_in_mblock_region(const Table &t, uint64_t addr) {
  return is_addr_in_region(t, addr, false);
}

hvc_retval_t is_addr_in_emimpu_region(const Table &t, uint64_t addr) {
  return is_addr_in_region(t, addr, true);
}

}  // namespace memunmap
