// Inside the unmap module: the API slots it copied, its state, and the
// helpers its three hypercalls share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "memunmap.h"
#include "memunmap_hvc.h"

namespace memunmap {

// --- API slots, copied from the hypervisor's table at entry ------------------

extern vq_sm_register_t vq_sm_register;
extern vq_eh_hvc_register_t vq_eh_hvc_register;
extern hkp_printf_t hkp_printf;
extern vq_dump_el2_map_tbl_t vq_dump_el2_map_tbl;
extern vq_dump_el1_map_tbl_t vq_dump_el1_map_tbl;
extern vq_vmmap_unmap_region_t vq_vmmap_unmap_region;
extern vq_mmap_add_dynamic_region_t vq_mmap_add_dynamic_region;
extern vq_mmap_remove_dynamic_region_t vq_mmap_remove_dynamic_region;
extern vq_dump_vm_tbl_t vq_dump_vm_tbl;
extern vq_vmmap_unmap_region_plus_t vq_vmmap_unmap_region_plus;

// --- State ---------------------------------------------------------------------

// Everything `memunmap_bss_init` clears lies in this one struct, between the
// two markers, so what the clearing covers does not depend on how the
// compiler orders globals: the start marker and the four state words; the
// end marker itself stays as it was set.
struct Bss {
  uint64_t memunmap_bss_init_start;
  int is_1st_run_memunmap;    // run-once flag of 0x84000001 and 0x84000003
  int is_1st_run_is_secure;   // run-once flag of 0x84000002
  uint64_t error_region_1st;  // first failure of 0x84000003: its region
  uint64_t error_pagetable_1st;  // ... and its table (1 or 2; 0 = none yet)
  uint64_t memunmap_bss_init_end;
};
extern Bss bss;

// The id vq_sm_register answered.
extern uint32_t clientID;

// The block names that may be unmapped, NULL-terminated.
extern const char *const DoUnmapLists[];
extern const int MaxNumOfDUL;

// --- Helpers ---------------------------------------------------------------------

constexpr uint64_t Page_mask = MEMUNMAP_PAGE_SIZE - 1;

// Attributes of the caller's table mapping.
constexpr uint64_t Table_attributes =
    MM_MEM_ATTRIB_NORMAL | MM_MEMATTRIB_WRITEONLY | MM_MEM_ATTRIB_NONCACHEABLE;
static_assert(Table_attributes == 0x2a);

inline unsigned long long ull(uint64_t v) { return v; }

// The caller's table: x1 entries at x2 inside the range [x3, x3 + x5).
struct Table {
  uint64_t count;
  uint64_t addr;
  uint64_t base;
  uint64_t size;
  uint64_t va = 0;  // where the hypervisor mapped `base`
};

// (1) Maps [base, base + size) into the hypervisor, asking for va = base.
int table_map(Table *t);
// (2) True when all `count` entries of `entry_size` bytes from `addr` lie
// inside the mapped range; every sum and product is checked, so a table
// whose extent does not fit in 64 bits is outside.
bool table_inside(const Table &t, uint64_t entry_size);
// (3) Copies entry i out of the mapped table; the module never reads an
// entry in place, so each decision rests on one copy.
void table_read(const Table &t, uint64_t i, void *entry, size_t entry_size);
// (4) Removes the mapping.
int table_unmap(const Table &t);

template <typename Entry>
Entry table_entry(const Table &t, uint64_t i) {
  Entry e;
  table_read(t, i, &e, sizeof(e));
  return e;
}

// The whole pages of [start, end): ipa is start rounded up to a page, size
// the rest rounded down, 0 when no whole page lies inside.
struct Pages {
  uint64_t ipa;
  uint64_t size;
};
Pages whole_pages(uint64_t start, uint64_t end);

// True when the name (128 bytes, maybe without NUL) begins with the prefix.
bool name_matches(const char (&name)[128], const char *prefix);

// The dumps that x6 asks for: bit 1, bit 2, bit 0.
void run_dumps(uint64_t flags);

// True the first time for `flag` (a run-once flag of the state); spends it.
bool run_once(int *flag);

// Banner of both unmap requests.
void log_banner();

// The tally of an unmap request's walk.
struct Counts {
  int unmapped = 0;
  int failures = 0;
};

// The end of both unmap requests: the failures and the total logged, the
// table's mapping removed (whatever that answers), the dumps of x6 run.
// Answers {0, 0, 0, 0}, or `failed` when there were failures.
hvc_retval_t finish_unmap(const Table &m, const Counts &c, uint64_t dump_flags,
                          hvc_retval_t failed);

inline hvc_retval_t answer(intptr_t x0, intptr_t x1 = 0, intptr_t x2 = 0, intptr_t x3 = 0) {
  hvc_retval_t r;
  r.x[0] = x0;
  r.x[1] = x1;
  r.x[2] = x2;
  r.x[3] = x3;
  return r;
}

// The hypercalls.
hvc_retval_t unmap_mblock_reserved(const Table &t, uint64_t table_bytes, uint64_t dump_flags);
hvc_retval_t unmap_emi_mpu_region(const Table &t, uint64_t table_bytes, uint64_t dump_flags);
hvc_retval_t is_addr_in_mblock_region(const Table &t, uint64_t addr);
hvc_retval_t is_addr_in_emimpu_region(const Table &t, uint64_t addr);

// The searches of the query, over a table already checked to lie inside
// its mapping; each logs the entry it finds.
bool find_mblock_entry(const Table &t, uint64_t addr);
bool find_emimpu_entry(const Table &t, uint64_t addr);

}  // namespace memunmap
