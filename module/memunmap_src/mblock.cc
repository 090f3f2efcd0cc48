// 0x84000001: unmap the listed reserved-memory blocks from the normal-world
// kernel's stage-2 table and from the hypervisor's stage-1 map; and the
// search of 0x84000002 over such a table.
#include "internal.h"

namespace memunmap {
namespace {

// One block, for one prefix its name matched.
void unmap_block(const reserved_t &e, Counts *c) {
  // A nonzero `mapping` leaves the block alone. It is logged but counts neither as unmapped nor as
  // a failure, so it cannot change the answer of the request.
  if (e.mapping) {
    hkp_printf("   no unmap        [0x%llx][0x%llx][name:%.128s][map:%u]", ull(e.start),
               ull(e.size), e.name, e.mapping);
    return;
  }
  uint64_t end;
  // `end` is exclusive. A sum that does not fit in 64 bits would wrap to a small end, so such an
  // entry is skipped, again without counting as a failure.
  if (__builtin_add_overflow(e.start, e.size, &end)) {
    hkp_printf("   range wraps     [0x%llx][0x%llx][name:%.128s]", ull(e.start), ull(e.size),
               e.name);
    return;
  }
  // The range shrinks inward, so a page shared with a neighbour stays mapped. With 4 KiB pages,
  // start 0x40000800 and size 0x2000 give end 0x40002800, ipa 0x40001000 and size 0x1000.
  Pages pg = whole_pages(e.start, end);
  if (pg.size == 0) {
    hkp_printf("   no whole page   [0x%llx][0x%llx][name:%.128s]", ull(e.start), ull(e.size),
               e.name);
    return;
  }
  // The kernel's stage-2 table goes first. If that fails, the hypervisor's own map is left as it
  // is and the walk goes on.
  if (vq_vmmap_unmap_region(pg.ipa, pg.size) != 0) {
    c->failures++;
    hkp_printf("unable unmap el1s2 [0x%llx][0x%llx][name:%.128s][map:%u] ipa:%llx, size:%x",
               ull(e.start), ull(e.size), e.name, e.mapping, ull(pg.ipa), unsigned(pg.size));
    return;
  }
  hkp_printf("   unmapping el1s2 [0x%llx][0x%llx][name:%.128s]", ull(pg.ipa), ull(pg.size),
             e.name);
  // Stage 2 is already gone here and is not restored on failure, so this path counts one removal
  // and one failure.
  if (vq_mmap_remove_dynamic_region(pg.ipa, pg.size) != 0) {
    c->unmapped += 1;
    c->failures++;
    hkp_printf("unable unmap el2s1 [0x%llx][0x%llx][name:%.128s][map:%u] ipa:%llx, size:%x",
               ull(e.start), ull(e.size), e.name, e.mapping, ull(pg.ipa), unsigned(pg.size));
    return;
  }
  // The tally counts removals, not blocks: a block removed from both tables adds 2.
  c->unmapped += 2;
  hkp_printf("   unmapping el2s1 [0x%llx][0x%llx][name:%.128s]", ull(pg.ipa), ull(pg.size),
             e.name);
}

// One matching prefix is enough here, whereas the unmap walk acts on each match. `mapping` is not
// looked at.
bool listed(const reserved_t &e) {
  for (int p = 0; p < MaxNumOfDUL; ++p)
    if (name_matches(e.name, DoUnmapLists[p])) return true;
  return false;
}

}  // namespace

hvc_retval_t unmap_mblock_reserved(const Table &t, uint64_t table_bytes, uint64_t dump_flags) {
  // (1) Run once, shared with 0x84000003.
  if (!run_once(&bss.is_1st_run_memunmap))
    return answer(MEMUNMAP_ALREADY_RUN, MEMUNMAP_HVC_UNMAP_MBLOCK);
  // (2)
  log_banner();
  hkp_printf(" mblock reserved num: %d", int(t.count));
  hkp_printf(" mblock reserved address: 0x%llx, size 0x%llx", ull(t.addr), ull(table_bytes));
  hkp_printf(" mblock reserved aligned: 0x%llx, size 0x%llx", ull(t.base), ull(t.size));
  hkp_printf(" -------------------------");
  // (3) Map the table; read nothing unless all of it lies in the mapping.
  Table m = t;
  // The mapped address is written into the copy `m`, so later reads and the removal must use `m`,
  // not `t`.
  int err = table_map(&m);
  if (err) {
    hkp_printf("   mblock reserved mapping failed...(error:%d)", err);
    return answer(MEMUNMAP_TABLE_FAILED, err);
  }
  hkp_printf("   mblock reserved mapping ok...");
  // This early return bypasses finish_unmap, so it removes the mapping itself; no dumps run.
  if (!table_inside(m, sizeof(reserved_t))) {
    hkp_printf("   mblock reserved table outside the mapped range...");
    table_unmap(m);
    return answer(MEMUNMAP_TABLE_FAILED, MEMUNMAP_TABLE_OUTSIDE);
  }
  // (4) Each entry once for every prefix its name begins with.
  Counts c;
  for (uint64_t i = 0; i < m.count; ++i) {
    // All prefixes and unmap_block work on this one copy, so the name that matched and the range
    // unmapped belong together even if the caller rewrites its table meanwhile.
    reserved_t e = table_entry<reserved_t>(m, i);
    // A name "HKP_NS" begins with both "HKP" and "HKP_NS", so unmap_block runs twice for it and
    // both results enter the tally.
    for (int p = 0; p < MaxNumOfDUL; ++p)
      if (name_matches(e.name, DoUnmapLists[p])) unmap_block(e, &c);
  }
  // (5), (6)
  return finish_unmap(m, c, dump_flags, answer(MEMUNMAP_UNMAP_FAILED, c.failures));
}

bool find_mblock_entry(const Table &t, uint64_t addr) {
  for (uint64_t i = 0; i < t.count; ++i) {
    reserved_t e = table_entry<reserved_t>(t, i);
    uint64_t end;
    // A wrapping entry is passed over; the search goes on with the next one.
    if (__builtin_add_overflow(e.start, e.size, &end)) continue;
    // The exact byte range counts here, not whole pages. Start 0x40000000 with size 0x1000 holds
    // 0x40000fff but not 0x40001000, and a block of size 0 holds nothing.
    if (e.start <= addr && addr < end && listed(e)) {
      hkp_printf("0x%llx in %.128s", ull(addr), e.name);
      return true;
    }
  }
  return false;
}

}  // namespace memunmap
