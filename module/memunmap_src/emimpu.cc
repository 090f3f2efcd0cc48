// 0x84000003: unmap the enabled protection-unit regions from the normal-world
// kernel's stage-2 table, the "lk" stage-2 table and the hypervisor's
// stage-1 map; and the search of 0x84000002 over such a table.
#include "internal.h"

// Every line about one region: region, start, end, ipa, size.
#define LOG_REGION(format, e, pg)                                                    \
  hkp_printf(format, unsigned((e).region), ull((e).start), ull((e).end), ull((pg).ipa), \
             unsigned((pg).size))

namespace memunmap {
namespace {

// The first failure is kept: the table word is 1 or 2 once set, so it marks
// a noted failure even when that failure's region is 0.
void note_first_failure(uint32_t region, uint64_t table) {
  if (bss.error_pagetable_1st != 0) return;
  bss.error_region_1st = region;
  bss.error_pagetable_1st = table;
}

// True (and logged) when an enabled entry after entry n covers e.
bool covered_by_later(const Table &t, uint64_t n, const unmap_region &e) {
  for (uint64_t j = t.count - 1; j > n; --j) {
    unmap_region r = table_entry<unmap_region>(t, j);
    if (r.enable == 1 && e.start >= r.start && e.end <= r.end) {
      hkp_printf("   [SR:%02u] subset> [SR:%02u][%llx][%llx]", unsigned(r.region),
                 unsigned(e.region), ull(e.start), ull(e.end));
      return true;
    }
  }
  return false;
}

// (1) the kernel's stage 2; only when that worked (2) the "lk" stage 2;
// (3) the hypervisor's stage 1.
void unmap_protection_region(const unmap_region &e, const Pages &pg, Counts *c) {
  if (vq_vmmap_unmap_region(pg.ipa, pg.size) != 0) {
    c->failures++;
    LOG_REGION("unmap kr-el1s2 err [SR:%02u][%llx][%llx][ipa:%llx][size:0x%x]", e, pg);
    note_first_failure(e.region, MEMUNMAP_TABLE_KERNEL_S2);
    return;
  }
  LOG_REGION("unmapping kr-el1s2 [SR:%02u][%llx][%llx][ipa:%llx][size:0x%x]", e, pg);
  c->unmapped++;
  if (vq_vmmap_unmap_region_plus(0, 1, pg.ipa, pg.size) != 0) {
    c->failures++;
    LOG_REGION("unmap lk-el1s2 err [SR:%02u][%llx][%llx][ipa:%llx][size:0x%x]", e, pg);
    note_first_failure(e.region, MEMUNMAP_TABLE_OTHER);
  } else {
    LOG_REGION("unmapping lk-el1s2 [SR:%02u][%llx][%llx][ipa:%llx][size:0x%x]", e, pg);
    c->unmapped++;
  }
  if (vq_mmap_remove_dynamic_region(pg.ipa, pg.size) != 0) {
    c->failures++;
    LOG_REGION("unmap vq-el2s1 err [SR:%02u][%llx][%llx][ipa:%llx][size:0x%x]", e, pg);
    note_first_failure(e.region, MEMUNMAP_TABLE_OTHER);
  } else {
    LOG_REGION("unmapping vq-el2s1 [SR:%02u][%llx][%llx][ipa:%llx][size:0x%x]", e, pg);
    c->unmapped++;
  }
}

}  // namespace

hvc_retval_t unmap_emi_mpu_region(const Table &t, uint64_t table_bytes, uint64_t dump_flags) {
  // (1) Run once, shared with 0x84000001 and answered as it answers.
  if (!run_once(&bss.is_1st_run_memunmap))
    return answer(MEMUNMAP_ALREADY_RUN, MEMUNMAP_HVC_UNMAP_MBLOCK);
  // (2) Map the table; read nothing unless all of it lies in the mapping.
  log_banner();
  hkp_printf(" unmap_region count: %d", int(t.count));
  hkp_printf(" unmap_region basic:   0x%llx, size:0x%llx", ull(t.addr), ull(table_bytes));
  hkp_printf(" unmap_region aligned: 0x%llx, size:0x%llx", ull(t.base), ull(t.size));
  Table m = t;
  int err = table_map(&m);
  if (err) {
    hkp_printf(" unmap_region mapping failed...(error:%d)", err);
    hkp_printf(" -------------------------");
    return answer(MEMUNMAP_TABLE_FAILED, err);
  }
  hkp_printf(" unmap_region mapping ok...");
  hkp_printf(" -------------------------");
  if (!table_inside(m, sizeof(unmap_region))) {
    hkp_printf(" unmap_region table outside the mapped range...");
    table_unmap(m);
    return answer(MEMUNMAP_TABLE_FAILED, MEMUNMAP_TABLE_OUTSIDE);
  }
  // (3) From the last entry to the first, so that a region is unmapped
  // before the earlier ones it covers are skipped as its subsets.
  Counts c;
  for (uint64_t n = m.count; n-- > 0;) {
    unmap_region e = table_entry<unmap_region>(m, n);
    if (n != m.count - 1 && e.enable == 1 && covered_by_later(m, n, e)) continue;
    if (e.end < e.start) {
      hkp_printf("       range wraps [SR:%02u][%llx][%llx]", unsigned(e.region), ull(e.start),
                 ull(e.end));
      continue;
    }
    Pages pg = whole_pages(e.start, e.end);
    // (4)
    if (e.enable != 1) {
      LOG_REGION("       not enabled [SR:%02u][%llx][%llx][ipa:%llx][size:0x%x]", e, pg);
      continue;
    }
    // (5)
    if (pg.size == 0) {
      LOG_REGION("     no whole page [SR:%02u][%llx][%llx][ipa:%llx][size:0x%x]", e, pg);
      continue;
    }
    unmap_protection_region(e, pg, &c);
  }
  // (6), (7)
  return finish_unmap(m, c, dump_flags,
                      answer(MEMUNMAP_UNMAP_FAILED, c.failures, intptr_t(bss.error_region_1st),
                             intptr_t(bss.error_pagetable_1st)));
}

bool find_emimpu_entry(const Table &t, uint64_t addr) {
  for (uint64_t i = 0; i < t.count; ++i) {
    unmap_region e = table_entry<unmap_region>(t, i);
    if (e.enable != 1 || e.end < e.start) continue;
    Pages pg = whole_pages(e.start, e.end);
    if (pg.ipa <= addr && addr - pg.ipa < pg.size) {
      hkp_printf("0x%llx in [SR:%u][%llx][%llx][ipa:%llx][size:%llx]", ull(addr),
                 unsigned(e.region), ull(e.start), ull(e.end), ull(pg.ipa), ull(pg.size));
      return true;
    }
  }
  return false;
}

}  // namespace memunmap
