// The physical map and the objects mapped into programs.
#include <stdarg.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "kernel.h"

namespace fwk::kern {

Kernel &kernel() {
  // The object is allocated once and never deleted, so detached threads that still call this
  // during process exit do not reach a destroyed kernel.
  static Kernel *k = new Kernel;
  return *k;
}

void Kernel::klog(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  fprintf(stdout, "[fwkernel] %s\n", buf);
  fflush(stdout);
}

// Each region is backed by its own memfd, mapped here for the kernel's access and handed to
// programs as a descriptor. The region joins the list only after each step has succeeded, so a
// failure leaves the map unchanged.
bool Kernel::add_region(const std::string &name, Region_kind kind, uint64_t pa, uint64_t size,
                        std::string *err) {
  // Engines and readback entries carry 32-bit physical addresses.
  if (size == 0 || pa % Page || size % Page || pa + size > (1ull << 32) || pa + size < pa) {
    *err = "region " + name + " must be page-aligned and below 4 GiB";
    return false;
  }
  // Ranges are half open, so regions may touch: 0x1000 to 0x3000 and 0x3000 to 0x5000 do not
  // overlap.
  for (const auto &r : regions)
    if (pa < r->pa + r->size && r->pa < pa + size) {
      *err = "region " + name + " overlaps " + r->name;
      return false;
    }
  auto r = std::make_unique<Region>();
  r->name = name;
  r->kind = kind;
  r->pa = pa;
  r->size = size;
  r->fd.reset(::memfd_create(name.c_str(), MFD_CLOEXEC));
  if (!r->fd.ok() || ::ftruncate(r->fd.get(), off_t(size)) != 0) {
    *err = "cannot make the memory of region " + name;
    return false;
  }
  void *m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, r->fd.get(), 0);
  if (m == MAP_FAILED) {
    *err = "cannot map region " + name;
    return false;
  }
  r->map = static_cast<uint8_t *>(m);
  // A secure region starts as one free run covering all of it; alloc_secure and free_secure split
  // and join the runs from there.
  if (kind == Region_kind::Secure) r->free[pa] = size;
  regions.push_back(std::move(r));
  return true;
}

Region *Kernel::region_of(uint64_t pa, uint64_t len) {
  for (auto &r : regions)
    if (r->contains(pa, len)) return r.get();
  return nullptr;
}

Region *Kernel::region_named(const std::string &name) {
  for (auto &r : regions)
    if (r->name == name) return r.get();
  return nullptr;
}

// First fit over the secure regions in the order they were added. The alignment must be a power of
// two, because the rounding below works by masking.
bool Kernel::alloc_secure(uint64_t size, uint64_t align, Run *out) {
  size = (size + Page - 1) & ~(Page - 1);
  if (align < Page) align = Page;
  for (auto &r : regions) {
    if (r->kind != Region_kind::Secure) continue;
    for (auto it = r->free.begin(); it != r->free.end(); ++it) {
      // Example: a free run at 0x5000 of length 0x8000, asked for 0x2000 aligned to 0x4000, gives
      // start 0x8000 and end 0xD000. What stays free is 0x5000 for 0x3000 and 0xA000 for 0x3000.
      uint64_t start = (it->first + align - 1) & ~(align - 1);
      uint64_t end = it->first + it->second;
      if (start < it->first || start + size > end) continue;
      // The key is copied first because erasing the entry invalidates the iterator.
      uint64_t first = it->first;
      r->free.erase(it);
      if (start > first) r->free[first] = start - first;
      if (start + size < end) r->free[start + size] = end - start - size;
      *out = {start, size};
      return true;
    }
  }
  return false;
}

void Kernel::free_secure(const Run &run) {
  Region *r = region_of(run.pa, run.len);
  if (!r || r->kind != Region_kind::Secure) return;
  uint64_t pa = run.pa, len = run.len;
  // Joining with both neighbours keeps free runs from touching, so a later large request can use
  // the whole hole. After the erase, next points past the joined run, so its predecessor is still
  // the run just below pa.
  auto next = r->free.lower_bound(pa);
  if (next != r->free.end() && pa + len == next->first) {
    len += next->second;
    next = r->free.erase(next);
  }
  if (next != r->free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == pa) {
      prev->second += len;
      return;
    }
  }
  r->free[pa] = len;
}

void Kernel::zero(const std::vector<Run> &runs) {
  for (const Run &run : runs)
    if (Region *r = region_of(run.pa, run.len)) memset(r->map + (run.pa - r->pa), 0, run.len);
}

// The key identifies a mapping within a program: a second request with the same key returns the
// existing address and adds nothing to the reply. Zero means failure.
uint64_t Kernel::map_into(Program &p, const std::string &key, const std::vector<Run> &runs, uint32_t prot,
                          rpc::Reply &rep, uint64_t fixed_va) {
  for (const auto &[va, m] : p.maps)
    if (m.key == key) return va;
  uint64_t len = 0;
  for (const Run &r : runs) len += r.len;
  if (fixed_va) {
    // A fixed address must lie wholly outside the window, since addresses inside it are handed out
    // from next_va and could collide.
    const bool clear = fixed_va + len <= wire::Window_lo || fixed_va >= wire::Window_hi;
    if (len == 0 || fixed_va % Page || fixed_va + len < fixed_va || !clear) return 0;
  } else if (len == 0 || p.next_va + len > wire::Window_hi || p.next_va + len < p.next_va) {
    return 0;
  }
  Mapping m;
  m.va = fixed_va ? fixed_va : p.next_va;
  m.len = len;
  m.runs = runs;
  m.key = key;
  m.prot = prot;
  // One descriptor per region, however many runs lie in it.
  std::vector<std::pair<Region *, uint32_t>> &fd_of = reply_fds_[&rep];
  uint64_t off = 0;
  for (const Run &run : runs) {
    Region *r = region_of(run.pa, run.len);
    if (!r) return 0;
    // The index is the descriptor's position in rep.map_fds. The table is kept per reply, so
    // several mappings made for one reply share descriptors too.
    uint32_t idx = UINT32_MAX;
    for (auto &[reg, i] : fd_of)
      if (reg == r) idx = i;
    if (idx == UINT32_MAX) {
      int fd = ::dup(r->fd.get());
      if (fd < 0) return 0;
      rep.map_fds.emplace_back(fd);
      idx = uint32_t(rep.map_fds.size() - 1);
      fd_of.push_back({r, idx});
    }
    rep.maps.push_back({m.va + off, run.len, run.pa - r->pa, idx, prot});
    off += run.len;
  }
  if (!fixed_va) p.next_va += len + Page;  // a guard page between mappings
  p.maps[m.va] = m;
  return m.va;
}

// The record goes at once, while the address range is queued for serve to send with a reply to the
// program.
void Kernel::unmap_from(Program &p, uint64_t va) {
  auto it = p.maps.find(va);
  if (it == p.maps.end()) return;
  p.pending_unmaps.push_back({it->second.va, it->second.len});
  p.maps.erase(it);
}

void Kernel::unmap_key_everywhere(const std::string &key) {
  for (auto &p : programs) {
    for (auto it = p->maps.begin(); it != p->maps.end();) {
      if (it->second.key == key) {
        p->pending_unmaps.push_back({it->second.va, it->second.len});
        it = p->maps.erase(it);
      } else {
        ++it;
      }
    }
  }
}

bool Kernel::va_to_pa(const Program &p, uint64_t va, uint64_t *pa) const {
  // The mapping that can hold va is the last one starting at or below it. Example: with runs of
  // 0x1000 at 0x80000 and 0x2000 at 0x90000, offset 0x1800 passes the first run, leaves 0x800 and
  // gives 0x90800.
  auto it = p.maps.upper_bound(va);
  if (it == p.maps.begin()) return false;
  --it;
  const Mapping &m = it->second;
  if (va - m.va >= m.len) return false;
  uint64_t off = va - m.va;
  for (const Run &r : m.runs) {
    if (off < r.len) {
      *pa = r.pa + off;
      return true;
    }
    off -= r.len;
  }
  return false;
}

}  // namespace fwk::kern
