// What the three hypercalls share: the caller's table, page ranges, name
// prefixes, dumps.
#include "internal.h"

namespace memunmap {

const char *const DoUnmapLists[] = {
    "md_mem_usage", "atf-reserved", "BL31-reserved", "tee-reserved",
    "vq",           "sapu-htee-shm", "vq-tee-static-shm", "tee-secmem",
    "HKP",          "HKP_NS",       "SCP-reserved",  "mm_ccu_reserved",
    nullptr,
};
const int MaxNumOfDUL = sizeof(DoUnmapLists) / sizeof(DoUnmapLists[0]) - 1;

int table_map(Table *t) {
  t->va = t->base;
  return vq_mmap_add_dynamic_region(t->base, &t->va, t->size, Table_attributes);
}

bool table_inside(const Table &t, uint64_t entry_size) {
  uint64_t bytes, end, map_end;
  if (__builtin_mul_overflow(t.count, entry_size, &bytes)) return false;
  if (__builtin_add_overflow(t.addr, bytes, &end)) return false;
  if (__builtin_add_overflow(t.base, t.size, &map_end)) return false;
  return t.addr >= t.base && end <= map_end;
}

void table_read(const Table &t, uint64_t i, void *entry, size_t entry_size) {
  // The entries stand at x2; under the hypervisor's mapping that is the
  // mapped address plus x2's offset from x3 (the same address when the
  // mapping is the identity). table_inside has bounded i * entry_size.
  uintptr_t at = uintptr_t(t.va + (t.addr - t.base) + i * entry_size);
  __builtin_memcpy(entry, reinterpret_cast<const void *>(at), entry_size);
}

int table_unmap(const Table &t) { return vq_mmap_remove_dynamic_region(t.va, t.size); }

Pages whole_pages(uint64_t start, uint64_t end) {
  uint64_t ipa;
  if (__builtin_add_overflow(start, Page_mask, &ipa)) return {start, 0};
  ipa &= ~Page_mask;
  if (end <= ipa) return {ipa, 0};
  return {ipa, (end - ipa) & ~Page_mask};
}

bool name_matches(const char (&name)[128], const char *prefix) {
  // vq_strlen stops at 30 characters, so the comparison stays inside the
  // entry's 128 bytes even when the name has no NUL.
  static_assert(sizeof(name) >= 30);
  return vq_strncmp(name, prefix, vq_strlen(prefix, 0)) == 0;
}

void run_dumps(uint64_t flags) {
  if (flags & MEMUNMAP_DUMP_EL1_MAP) vq_dump_el1_map_tbl();
  if (flags & MEMUNMAP_DUMP_EL2_MAP) vq_dump_el2_map_tbl();
  if (flags & MEMUNMAP_DUMP_VM_TBL) vq_dump_vm_tbl(0, 1);
}

bool run_once(int *flag) {
  if (*flag > 0) return false;
  (*flag)++;
  return true;
}

hvc_retval_t finish_unmap(const Table &m, const Counts &c, uint64_t dump_flags,
                          hvc_retval_t failed) {
  hvc_retval_t r = answer(MEMUNMAP_OK);
  if (c.failures) {
    hkp_printf("   unmapping failed...(%d errors)", c.failures);
    r = failed;
  }
  hkp_printf("   Total num of memunmap: %d", c.unmapped);
  hkp_printf(" -------------------------");
  table_unmap(m);
  run_dumps(dump_flags);
  return r;
}

void log_banner() { hkp_printf(" -=#( Hello VQ MEMUNMAP %s )#=-\n", "v2.3"); }

}  // namespace memunmap
