// Family 7 (HTEE_IOCTL_MM): device pages mapped into the program, address
// translation, and cache maintenance (counted: the host has nothing to
// clean).
#include "kernel.h"

namespace fwk::kern {

void register_mm_family(Kernel &k) {
  const uint32_t F = Family::Mm;
  k.add_ioctl(F, HTEE_MM_MMAP_REGION, [&k](Ioctl_call &c) {
    htee_mm_req &r = c.as<htee_mm_req>();
    uint64_t pa = r.pa & ~(Page - 1);
    // The offset in the first page counts towards the length. If Page is 0x1000, address
    // 0x10002010 with size 0x1000 gives pa 0x10002000 and length 0x2000, two pages. A size of 0
    // finds no region and is refused below.
    uint64_t len = ((r.pa - pa) + r.size + Page - 1) & ~(Page - 1);
    Region *rg = r.size ? k.region_of(pa, len) : nullptr;
    // Only device windows: memory objects are reached through their handles.
    if (!rg || rg->kind != Region_kind::Device) return int(Err::Invalid_args);
    char key[64];
    // The prefix marks the mapping as a device one, which HTEE_MM_UNMAP_REGION checks before it
    // removes anything.
    snprintf(key, sizeof key, "dev:%llx:%llx", (unsigned long long)pa, (unsigned long long)len);
    uint64_t va = k.map_into(c.prog, key, {{pa, len}}, 3, c.rep);
    if (!va) return int(Err::No_memory);
    r.va = va + (r.pa - pa);
    // The flags are only recorded; they do not change how the pages are mapped.
    k.switches["mm.map_flags.last"] = r.flags;
    return 0;
  });
  k.add_ioctl(F, HTEE_MM_UNMAP_REGION, [&k](Ioctl_call &c) {
    htee_mm_req &r = c.as<htee_mm_req>();
    // Rounded down because the address answered by the map call may point inside the page, while
    // maps is keyed by the mapping's start.
    uint64_t va = r.va & ~(Page - 1);
    auto it = c.prog.maps.find(va);
    if (it == c.prog.maps.end() || it->second.key.rfind("dev:", 0) != 0) return int(Err::Not_found);
    k.unmap_from(c.prog, va);  // carried out before this call returns
    return 0;
  });
  k.add_ioctl(F, HTEE_MM_VA_TO_PA, [&k](Ioctl_call &c) {
    htee_mm_req &r = c.as<htee_mm_req>();
    uint64_t pa;
    if (!k.va_to_pa(c.prog, r.va, &pa)) return int(Err::Not_found);
    r.pa = pa;
    return 0;
  });
  struct Counted {
    uint32_t op;
    const char *name;
  };
  static const Counted ops[] = {{HTEE_MM_CLEAN_DCACHE_ALL, "cache.clean_all"},
                                {HTEE_MM_CLEAN_INVAL_DCACHE_ALL, "cache.clean_inval_all"},
                                {HTEE_MM_CLEAN_DCACHE_RANGE, "cache.clean_range"},
                                {HTEE_MM_CLEAN_INVAL_DCACHE_RANGE, "cache.clean_inval_range"},
                                {HTEE_MM_DMA_PREPARE_TEST, "mm.op9"}};
  for (const Counted &o : ops)
    k.add_ioctl(F, o.op, [&k, name = o.name](Ioctl_call &) {
      ++k.switches[name];
      return 0;
    });
}

}  // namespace fwk::kern
