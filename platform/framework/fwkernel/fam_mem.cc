// Family 9 (HTEE_IOCTL_MEM): secure memory, registered normal-world shared
// memory, chunk regions and the memory allocated inside them.
//
// Every object has a kernel-wide handle. An allocation holds its object; a
// reference adds to a count kept apart from that hold, so a reference and an
// unreference leave the count where it was; an unreference with no
// reference left releases the allocation's hold and frees the object.
// Allocations and references give an ordinary service no address; a query
// maps the object into the caller (once: a repeated query answers the same
// address). Shared-memory page lists may name normal-world DRAM only, chunk
// page lists the chunk carve-out only.
#include <cstring>

#include "kernel.h"

namespace fwk::kern {

// Handle 0 and a handle of another kind both answer null, so a caller that asks for one kind
// cannot act on an object of a different one.
Mem_obj *Kernel::mem_obj(uint32_t h, Mem_obj::Kind kind) {
  auto it = mem.find(h);
  return h == 0 || it == mem.end() || it->second.kind != kind ? nullptr : &it->second;
}

// Undoes an object in a fixed order: the chunk memory inside it, the mappings of it, the memory it
// holds, then its entry in mem. An unknown handle is ignored. References are not looked at here; a
// caller that must respect them, such as unref, checks the count first.
void Kernel::destroy_mem(uint32_t h) {
  auto it = mem.find(h);
  if (it == mem.end()) return;
  if (it->second.kind == Mem_obj::Chunk_region) {
    // The handles are gathered first and destroyed afterwards, because each destroy_mem call
    // erases from mem, which must not happen while the loop walks it.
    std::vector<uint32_t> inside;
    for (auto &[ch, o] : mem)
      if (o.kind == Mem_obj::Chunk_mem && o.parent == h) inside.push_back(ch);
    for (uint32_t ch : inside) destroy_mem(ch);
  }
  it = mem.find(h);
  // The key must be spelled as query spells it, or the mappings would outlive the object. They go
  // before the runs are freed, so that no program still maps memory the allocator may hand out
  // again.
  unmap_key_everywhere("mem:" + std::to_string(h));
  // Only a Secure object took its runs from the allocator. The pages of shared memory and of chunk
  // regions were named by the caller, so there is nothing to give back for them.
  if (it->second.kind == Mem_obj::Secure)
    for (const Run &r : it->second.runs) free_secure(r);
  if (it->second.kind == Mem_obj::Chunk_mem) {
    // The range goes back under its offset in the region, the same key alloc_chunk_mem took it by.
    // When the region itself is being destroyed its entry is still in mem at this point, since the
    // memory inside goes first.
    auto parent = mem.find(it->second.parent);
    if (parent != mem.end()) parent->second.free[it->second.offset] = it->second.size;
  }
  mem.erase(it);
}

// Counts what the programs hold: sessions that are not open and objects the kernel owns are left
// out. Every name is present from the start, so a count of nothing reads 0 instead of missing.
std::map<std::string, uint64_t> Kernel::counts() {
  std::map<std::string, uint64_t> c = {{"sessions", 0}, {"secure", 0}, {"shared", 0}, {"chunk_regions", 0},
                                       {"chunk_mem", 0}};
  for (auto &[h, s] : sessions)
    if (s.open) ++c["sessions"];
  // Indexed by the object's kind, so the order here must follow the order of Mem_obj::Kind.
  static const char *const names[] = {"secure", "shared", "chunk_regions", "chunk_mem"};
  for (auto &[h, o] : mem)
    if (!o.kernel_owned) ++c[names[o.kind]];
  c["hosted_apps"] = has.size();
  return c;
}

namespace {

// Handle 0 is skipped, since mem_obj and any_obj take it to mean no object.
uint32_t new_handle(Kernel &k) {
  uint32_t h = k.next_mem++;
  if (h == 0) h = k.next_mem++;
  return h;
}

// A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. Zero is
// refused, because the rounding masks built from an alignment need at least 1.
bool power_of_two(uint64_t v) { return v && !(v & (v - 1)); }

// The runs of [off, off + len) of a region made of `runs`.
std::vector<Run> sub_runs(const std::vector<Run> &runs, uint64_t off, uint64_t len) {
  std::vector<Run> out;
  for (const Run &r : runs) {
    if (len == 0) break;
    // The offset lies beyond this run, so the run is skipped and its length taken off the offset.
    // Once the first piece is found the offset is 0 and each later run is used from its start.
    if (off >= r.len) {
      off -= r.len;
      continue;
    }
    // With runs {0x1000, 0x1000} and {0x8000, 0x1000}, offset 0x800 and length 0x1000, the first
    // run gives {0x1800, 0x800} and the second {0x8000, 0x800}.
    uint64_t n = std::min(r.len - off, len);
    if (!out.empty() && out.back().pa + out.back().len == r.pa + off) out.back().len += n;
    else out.push_back({r.pa + off, n});
    len -= n;
    off = 0;
  }
  return out;
}

// The page list of the request: unit-aligned pages inside regions of `kind`.
bool page_runs(Kernel &k, const Ioctl_call &c, uint64_t unit, Region_kind kind, std::vector<Run> *out) {
  // The size is in bytes and must match the list exactly: one 8-byte address for each unit. On
  // failure the output may already hold some runs, so a caller must drop it.
  const htee_mem_req &r = *reinterpret_cast<const htee_mem_req *>(c.rec.data());
  if (r.size == 0 || r.size % unit) return false;
  uint64_t pages = r.size / unit;
  if (pages > Max_page_list || c.in.size() != pages * 8) return false;
  for (uint64_t i = 0; i < pages; ++i) {
    uint64_t pa;
    // Copied out byte by byte, since the input buffer promises no alignment for a 64-bit read.
    memcpy(&pa, c.in.data() + i * 8, 8);
    Region *rg = k.region_of(pa, unit);
    if (pa % unit || !rg || rg->kind != kind) return false;
    // A page that continues the last run extends it. With a unit of 0x1000, the pages 0x1000,
    // 0x2000, 0x5000 become {0x1000, 0x2000} and {0x5000, 0x1000}. List order is kept, because
    // offsets into the object follow it.
    if (!out->empty() && out->back().pa + out->back().len == pa) out->back().len += unit;
    else out->push_back({pa, unit});
  }
  return true;
}

// Keeps one carve-out page from belonging to two chunk regions, which would let two allocations
// share memory. Runs are half-open, so one that ends at 0x2000 does not overlap one that starts
// there.
bool overlaps_chunk(Kernel &k, const std::vector<Run> &runs) {
  for (auto &[h, o] : k.mem) {
    if (o.kind != Mem_obj::Chunk_region) continue;
    for (const Run &a : o.runs)
      for (const Run &b : runs)
        if (a.pa < b.pa + b.len && b.pa < a.pa + a.len) return true;
  }
  return false;
}

// Serves the four secure allocation calls, which differ only in zeroing and in the tag. The memory
// is taken before the handle is made, so a failed request leaves no object behind. An alignment of
// 0 is passed on to the allocator as it is.
int alloc_secure_obj(Kernel &k, Ioctl_call &c, bool zero, bool tagged) {
  htee_mem_req &r = c.as<htee_mem_req>();
  if (r.size == 0 || (r.align && !power_of_two(r.align))) return Err::Invalid_args;
  Run run;
  if (!k.alloc_secure(r.size, r.align, &run)) return Err::No_memory;
  uint32_t h = new_handle(k);
  Mem_obj &o = k.mem[h];
  o.kind = Mem_obj::Secure;
  o.handle = h;
  o.size = r.size;
  o.runs = {run};
  if (tagged) {
    // At most Max_tag - 1 characters, up to the first NUL.
    size_t n = 0;
    while (n < c.in.size() && n < Max_tag - 1 && c.in[n]) ++n;
    o.tag.assign(c.in.begin(), c.in.begin() + long(n));
  }
  if (zero) k.zero(o.runs);
  r.handle = h;
  // The caller gets the handle only; an address comes from a later query.
  r.addr = 0;
  return 0;
}

// Takes the first free range of the region that can hold the request once its start is aligned.
// The ranges are offsets into the region, not physical addresses, so the alignment applies to the
// offset.
int alloc_chunk_mem(Kernel &k, Ioctl_call &c, bool zero) {
  htee_mem_req &r = c.as<htee_mem_req>();
  Mem_obj *region = k.mem_obj(r.chunk, Mem_obj::Chunk_region);
  if (!region) return Err::Not_found;
  uint64_t align = r.align ? r.align : 1;
  if (r.size == 0 || !power_of_two(align)) return Err::Invalid_args;
  for (auto it = region->free.begin(); it != region->free.end(); ++it) {
    // Rounds up to the alignment. For a free range at 0x100 of length 0x3000, with size and
    // alignment 0x1000, start is 0x1000 and end is 0x3100.
    uint64_t start = (it->first + align - 1) & ~(align - 1);
    uint64_t end = it->first + it->second;
    if (start + r.size > end) continue;
    uint64_t first = it->first;
    region->free.erase(it);
    // What is left on either side stays free. In the same example these are 0xF00 bytes at 0x100
    // and 0x1100 bytes at 0x2000.
    if (start > first) region->free[first] = start - first;
    if (start + r.size < end) region->free[start + r.size] = end - start - r.size;
    // The region may be scattered in physical memory, so one range of offsets can turn into
    // several runs.
    std::vector<Run> runs = sub_runs(region->runs, start, r.size);
    uint32_t parent = region->handle;
    uint32_t h = new_handle(k);
    Mem_obj &o = k.mem[h];
    o.kind = Mem_obj::Chunk_mem;
    o.handle = h;
    o.size = r.size;
    o.runs = runs;
    o.parent = parent;
    // destroy_mem needs the parent and this offset to give the range back.
    o.offset = start;
    if (zero) k.zero(o.runs);
    r.handle = h;
    r.addr = 0;
    return 0;
  }
  // Also the answer when the free ranges add up to enough but no single one fits.
  return Err::No_memory;
}

// An answer of 0 references does not by itself mean the object is gone. With one reference held,
// the first call takes the count to 0 and keeps the object; the next one also answers 0 and
// destroys it.
int unref(Kernel &k, Ioctl_call &c, Mem_obj::Kind kind) {
  htee_mem_req &r = c.as<htee_mem_req>();
  Mem_obj *o = k.mem_obj(r.handle, kind);
  if (!o) return Err::Not_found;
  // The kernel's own objects are refused before the count is touched, so a program can neither
  // lower it nor free them.
  if (o->kernel_owned) return Err::Not_allowed;
  if (o->refs > 0) {
    r.refs = --o->refs;
  } else {
    r.refs = 0;
    k.destroy_mem(r.handle);
  }
  return 0;
}

int query(Kernel &k, Ioctl_call &c, Mem_obj::Kind kind) {
  htee_mem_req &r = c.as<htee_mem_req>();
  Mem_obj *o = k.mem_obj(r.handle, kind);
  if (!o) return Err::Not_found;
  // Whole pages are mapped; the object's bytes start at the address answered.
  // Runs are mapped in list order (a page list need not rise); a run that
  // starts inside the page the one before ended in does not map it twice.
  std::vector<Run> runs;
  // Mappings start on a page boundary, so the first run's offset in its page is kept and added to
  // the address answered.
  uint64_t lead = o->runs.empty() ? 0 : o->runs[0].pa % Page;
  for (const Run &run : o->runs) {
    // The start is rounded down and the end up. If Page is 0x1000, a run at 0x1E00 of length 0x400
    // covers 0x1000 to 0x3000, two pages, with a lead of 0xE00.
    uint64_t a = run.pa & ~(Page - 1), e = (run.pa + run.len + Page - 1) & ~(Page - 1);
    if (!runs.empty() && a >= runs.back().pa && a < runs.back().pa + runs.back().len)
      a = runs.back().pa + runs.back().len;
    // Nothing remains when the run lies wholly in pages the one before already brought in.
    if (a >= e) continue;
    if (!runs.empty() && runs.back().pa + runs.back().len == a) runs.back().len += e - a;
    else runs.push_back({a, e - a});
  }
  uint64_t va = k.map_into(c.prog, "mem:" + std::to_string(o->handle), runs, 3, c.rep);
  if (!va) return Err::No_memory;
  r.addr = va + lead;
  r.size = uint32_t(o->size);
  // For shared memory the answer also carries the value stored by HTEE_MEM_SET_EXTRA_INFO, not a
  // physical address looked up here.
  if (kind == Mem_obj::Shared) r.pa = o->extra_info;
  return 0;
}

// For the calls that accept an object of whatever kind; handle 0 is still no object.
Mem_obj *any_obj(Kernel &k, uint32_t h) {
  auto it = k.mem.find(h);
  return h == 0 || it == k.mem.end() ? nullptr : &it->second;
}

}  // namespace

void register_mem_family(Kernel &k) {
  const uint32_t F = Family::Mem;
  k.add_ioctl(F, HTEE_MEM_SECUREMEM_ALLOC, [&k](Ioctl_call &c) { return alloc_secure_obj(k, c, false, false); });
  k.add_ioctl(F, HTEE_MEM_SECUREMEM_ZALLOC, [&k](Ioctl_call &c) { return alloc_secure_obj(k, c, true, false); });
  k.add_ioctl(F, HTEE_MEM_SECUREMEM_ALLOC_WITH_TAG,
              [&k](Ioctl_call &c) { return alloc_secure_obj(k, c, false, true); });
  k.add_ioctl(F, HTEE_MEM_SECUREMEM_ZALLOC_WITH_TAG,
              [&k](Ioctl_call &c) { return alloc_secure_obj(k, c, true, true); });
  // Builds the handler for one kind. The kind is captured by value, since the handler runs long
  // after this call has returned.
  auto ref = [&k](Mem_obj::Kind kind) {
    return [&k, kind](Ioctl_call &c) {
      htee_mem_req &r = c.as<htee_mem_req>();
      Mem_obj *o = k.mem_obj(r.handle, kind);
      if (!o) return int(Err::Not_found);
      ++o->refs;
      r.addr = 0;  // an ordinary service is given no address
      return 0;
    };
  };
  k.add_ioctl(F, HTEE_MEM_SECUREMEM_REF, ref(Mem_obj::Secure));
  k.add_ioctl(F, HTEE_MEM_SECUREMULTICHUNKMEM_REF, ref(Mem_obj::Chunk_mem));
  k.add_ioctl(F, HTEE_MEM_SECUREMEM_UNREF, [&k](Ioctl_call &c) { return unref(k, c, Mem_obj::Secure); });
  k.add_ioctl(F, HTEE_MEM_SECUREMULTICHUNKMEM_UNREF, [&k](Ioctl_call &c) { return unref(k, c, Mem_obj::Chunk_mem); });
  k.add_ioctl(F, HTEE_MEM_SECUREMEM_QUERY, [&k](Ioctl_call &c) { return query(k, c, Mem_obj::Secure); });
  k.add_ioctl(F, HTEE_MEM_SHAREDMEM_QUERY, [&k](Ioctl_call &c) { return query(k, c, Mem_obj::Shared); });
  k.add_ioctl(F, HTEE_MEM_SECUREMULTICHUNKMEM_QUERY, [&k](Ioctl_call &c) { return query(k, c, Mem_obj::Chunk_mem); });

  k.add_ioctl(F, HTEE_MEM_SHAREDMEM_REG, [&k](Ioctl_call &c) {
    htee_mem_req &r = c.as<htee_mem_req>();
    std::vector<Run> runs;
    // Checked before a handle is taken, so a refused list registers nothing. The casts to int give
    // the lambda a single return type.
    if (!page_runs(k, c, Page, Region_kind::Normal, &runs)) return int(Err::Invalid_args);
    uint32_t h = new_handle(k);
    Mem_obj &o = k.mem[h];
    o.kind = Mem_obj::Shared;
    o.handle = h;
    o.size = r.size;
    o.runs = runs;
    o.rid = r.rid;
    r.handle = h;
    r.addr = 0;
    return 0;
  });
  k.add_ioctl(F, HTEE_MEM_SHAREDMEM_UNREG, [&k](Ioctl_call &c) {
    uint32_t h = c.as<htee_mem_req>().handle;
    // The kind is checked first, as destroy_mem itself would take a handle of any kind. References
    // do not delay an unregistration.
    if (!k.mem_obj(h, Mem_obj::Shared)) return int(Err::Not_found);
    k.destroy_mem(h);
    return 0;
  });
  k.add_ioctl(F, HTEE_MEM_SET_EXTRA_INFO, [&k](Ioctl_call &c) {
    htee_mem_req &r = c.as<htee_mem_req>();
    Mem_obj *o = any_obj(k, r.handle);
    if (!o) return int(Err::Not_found);
    o->extra_info = r.pa;
    return 0;
  });
  k.add_ioctl(F, HTEE_MEM_GET_EXTRA_INFO, [&k](Ioctl_call &c) {
    htee_mem_req &r = c.as<htee_mem_req>();
    Mem_obj *o = any_obj(k, r.handle);
    if (!o) return int(Err::Not_found);
    r.pa = o->extra_info;
    return 0;
  });

  // The two append calls differ only in the unit, the size each listed page stands for.
  auto append = [&k](uint64_t unit) {
    return [&k, unit](Ioctl_call &c) {
      htee_mem_req &r = c.as<htee_mem_req>();
      std::vector<Run> runs;
      if (!page_runs(k, c, unit, Region_kind::Chunk, &runs) || overlaps_chunk(k, runs))
        return int(Err::Invalid_args);
      uint32_t h = new_handle(k);
      Mem_obj &o = k.mem[h];
      o.kind = Mem_obj::Chunk_region;
      o.handle = h;
      o.size = r.size;
      o.runs = runs;
      o.rid = r.rid;
      o.unit = uint32_t(unit);
      // A new region is one free range from offset 0 over its whole size; alloc_chunk_mem carves
      // it up from there.
      o.free[0] = r.size;
      // The region's handle is answered in chunk, the field that allocation and release read it
      // from.
      r.chunk = h;
      r.addr = 0;
      return 0;
    };
  };
  k.add_ioctl(F, HTEE_MEM_APPEND_MULTICHUNK, append(Page));
  k.add_ioctl(F, HTEE_MEM_APPEND_MULTICHUNK_ION, append(Ion_page));
  // Releasing a region also destroys the memory allocated inside it, referenced or not. A region
  // the kernel owns is answered as if it did not exist.
  auto release = [&k](Ioctl_call &c) {
    htee_mem_req &r = c.as<htee_mem_req>();
    Mem_obj *o = k.mem_obj(r.chunk, Mem_obj::Chunk_region);
    if (!o || o->kernel_owned) return int(Err::Not_found);
    k.destroy_mem(r.chunk);
    return 0;
  };
  k.add_ioctl(F, HTEE_MEM_RELEASE_CHUNKMEM, release);
  k.add_ioctl(F, HTEE_MEM_RELEASE_CHUNKMEM_ION, release);
  k.add_ioctl(F, HTEE_MEM_SECUREMULTICHUNKMEM_ALLOC, [&k](Ioctl_call &c) { return alloc_chunk_mem(k, c, false); });
  k.add_ioctl(F, HTEE_MEM_SECUREMULTICHUNKMEM_ZALLOC, [&k](Ioctl_call &c) { return alloc_chunk_mem(k, c, true); });

  auto phys = [&k](Mem_obj::Kind kind) {
    return [&k, kind](Ioctl_call &c) {
      htee_mem_req &r = c.as<htee_mem_req>();
      Mem_obj *o = k.mem_obj(r.handle, kind);
      if (!o || o->runs.empty()) return int(Err::Not_found);
      // The address is that of the first run, while the size is that of the whole object.
      r.pa = o->runs[0].pa;
      r.size = uint32_t(o->size);
      return 0;
    };
  };
  k.add_ioctl(F, HTEE_MEM_QUERY_SECUREMEM_INFO, phys(Mem_obj::Secure));
  k.add_ioctl(F, HTEE_MEM_QUERY_CHM_PA, phys(Mem_obj::Chunk_mem));
  k.add_ioctl(F, HTEE_MEM_QUERY_ION_HANDLE, [&k](Ioctl_call &c) {
    htee_mem_req &r = c.as<htee_mem_req>();
    if (!any_obj(k, r.handle)) return int(Err::Not_found);
    // Handle 5, for example, is answered as 0x10005.
    r.chunk = 0x10000 + r.handle;  // the ION handle the kernel pairs with the object
    return 0;
  });
  k.add_ioctl(F, HTEE_MEM_QUERY_COPY_PERMISSION, [&k](Ioctl_call &c) {
    // Always written, so a caller never reads what it left there.
    c.as<htee_mem_req>().tag = k.switches["copy_forbidden"] ? 1 : 0;
    return 0;
  });
  k.add_ioctl(F, HTEE_MEM_CONFIG_CHUNKMEM_INFO, [&k](Ioctl_call &c) {
    htee_mem_req &r = c.as<htee_mem_req>();
    Region *rg = k.region_of(r.pa, r.size);
    if (r.size == 0 || !rg || rg->kind != Region_kind::Chunk) return int(Err::Invalid_args);
    // Kept by rid, so a later call with the same rid replaces the range. The range must be
    // non-empty and lie in a chunk region.
    k.chunk_config[r.rid] = {r.pa, r.size};
    return 0;
  });
}

}  // namespace fwk::kern
