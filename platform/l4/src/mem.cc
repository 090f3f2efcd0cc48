// Dataspaces (memfds), the region manager, memory items, the physical
// memory map and the root pager.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "internal.h"
#include "kern/boot.h"
#include "kern/kip.h"

namespace kern {

namespace {

constexpr uint64_t Page = 4096;
uint64_t page_up(uint64_t v) { return (v + Page - 1) & ~(Page - 1); }
bool page_aligned(uint64_t v) { return (v & (Page - 1)) == 0; }

int prot_of(bool r, bool w, bool x) {
  return (r || w || x ? PROT_READ : PROT_NONE) | (w ? PROT_WRITE : 0) | (x ? PROT_EXEC : 0);
}

// ---------------------------------------------------------------------------
// Physical memory map
// ---------------------------------------------------------------------------

// A range of a region with memory of its own (phys_add_piece).
struct Phys_piece {
  uint64_t base = 0, size = 0;
  Fd fd;
};

struct Phys_entry {
  Phys_region r;
  Fd fd;                          // the region's memory, less its pieces
  std::vector<Phys_piece> pieces;  // by address
  void *local = nullptr;  // mapping for phys_ptr, made at first use
};

std::mutex phys_lock;  // guards phys_map()
std::vector<Phys_entry> &phys_map() {
  static auto *v = new std::vector<Phys_entry>;
  return *v;
}

bool inside(uint64_t pa, uint64_t len, uint64_t base, uint64_t size) {
  return pa >= base && len <= size && pa - base <= size - len;
}

Phys_entry *phys_entry_locked(uint64_t pa, uint64_t len) {
  for (Phys_entry &e : phys_map())
    if (inside(pa, len, e.r.base, e.r.size)) return &e;
  return nullptr;
}

// The memory behind `pa` of region `e`: a descriptor, the offset of `pa` in
// it, the physical address of its first byte and how many bytes from `pa`
// on it holds without a break.
struct Phys_run {
  int fd = -1;
  uint64_t off = 0, base = 0, len = 0;
};

Phys_run run_at(const Phys_entry &e, uint64_t pa) {
  uint64_t end = e.r.base + e.r.size;
  for (const Phys_piece &p : e.pieces) {
    if (pa >= p.base && pa - p.base < p.size) return {p.fd.get(), pa - p.base, p.base, p.base + p.size - pa};
    if (p.base > pa) {
      end = p.base;
      break;
    }
  }
  return {e.fd.get(), pa - e.r.base, e.r.base, end - pa};
}

// Maps every run of [pa, pa + size) of `e` at `dest` on: `map` is called
// once per run with (dest, size, fd, offset, pa); false at its first failure.
template <typename F>
bool for_each_run(const Phys_entry &e, uint64_t pa, uint64_t size, uint64_t dest, F map) {
  for (uint64_t done = 0; done < size;) {
    Phys_run run = run_at(e, pa + done);
    uint64_t n = run.len < size - done ? run.len : size - done;
    if (!map(dest + done, n, run.fd, run.off, pa + done)) return false;
    done += n;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Region manager state
// ---------------------------------------------------------------------------

enum class Rkind : uint8_t { Shared, Copy };

struct Region {
  uint64_t start = 0, size = 0;
  Rkind kind = Rkind::Shared;
  std::shared_ptr<Fd> fd;  // what backs the pages (a copy's own memfd for Copy)
  uint64_t fd_off = 0;
  uint64_t phys = 0;
  bool writable = false;
  bool received = false;   // came as a memory item (may be merged with neighbours)
  uint64_t ino = 0;        // identity of the backing memory (for merging)
  Cap_idx ds = Cap_invalid;
  // Copy: the owning task's memory and the address there.
  std::shared_ptr<Fd> procmem;
  uint64_t remote = 0;
};

struct Area {
  uint64_t start = 0, size = 0;
  bool foreign = false;   // holds a dataspace paged in from a page server
  Cap_idx ds = Cap_invalid;
};

struct Rm_state {
  std::mutex lock;  // guards regions and areas
  std::map<uint64_t, Region> regions;
  std::map<uint64_t, Area> areas;
};

Rm_state &rm() {
  static auto *s = new Rm_state;
  return *s;
}

template <typename M>
typename M::iterator find_containing(M &m, uint64_t addr) {
  auto it = m.upper_bound(addr);
  if (it == m.begin()) return m.end();
  --it;
  if (addr - it->second.start < it->second.size) return it;
  return m.end();
}

bool in_area_locked(uint64_t start, uint64_t size) {
  auto it = find_containing(rm().areas, start);
  return it != rm().areas.end() && size <= it->second.size &&
         start - it->second.start <= it->second.size - size;
}

void write_back(const Region &r, uint64_t start, uint64_t size) {
  if (r.kind != Rkind::Copy || !r.writable || !r.procmem) return;
  uint64_t off = start - r.start;
  (void)!::pwrite(r.procmem->get(), reinterpret_cast<void *>(start), size, off_t(r.remote + off));
}

// Removes [start, start+size) from the regions, writing copies back and
// leaving a reservation where an area holds the range. Caller holds the lock.
void unmap_range_locked(uint64_t start, uint64_t size) {
  auto &regs = rm().regions;
  uint64_t end = start + size;
  auto it = regs.upper_bound(start);
  if (it != regs.begin()) --it;
  while (it != regs.end() && it->second.start < end) {
    Region r = it->second;
    uint64_t rend = r.start + r.size;
    if (rend <= start) {
      ++it;
      continue;
    }
    it = regs.erase(it);
    uint64_t cut_s = r.start > start ? r.start : start;
    uint64_t cut_e = rend < end ? rend : end;
    write_back(r, cut_s, cut_e - cut_s);
    if (r.start < cut_s) {
      Region head = r;
      head.size = cut_s - r.start;
      regs.emplace(head.start, head);
    }
    if (cut_e < rend) {
      Region tail = r;
      uint64_t d = cut_e - r.start;
      tail.start = cut_e;
      tail.size = rend - cut_e;
      tail.fd_off += d;
      if (tail.phys) tail.phys += d;
      tail.remote += d;
      it = regs.emplace(tail.start, tail).first;
      ++it;
    }
    void *p = reinterpret_cast<void *>(cut_s);
    if (in_area_locked(cut_s, cut_e - cut_s))
      ::mmap(p, cut_e - cut_s, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
             -1, 0);
    else
      ::munmap(p, cut_e - cut_s);
  }
}

// Records a region; received shared pages join a neighbour that continues
// them (same backing, contiguous offsets), so that a range mapped page by
// page can be sent on as one item. Caller holds the lock.
void insert_region_locked(Region r) {
  auto &regs = rm().regions;
  auto mergeable = [](const Region &a, const Region &b) {  // b follows a
    return a.received && b.received && a.kind == Rkind::Shared && b.kind == Rkind::Shared &&
           a.start + a.size == b.start && a.ino != 0 && a.ino == b.ino && a.writable == b.writable &&
           a.fd_off + a.size == b.fd_off &&
           ((a.phys == 0 && b.phys == 0) || a.phys + a.size == b.phys);
  };
  if (r.fd && r.kind == Rkind::Shared) {
    struct stat st{};
    if (fstat(r.fd->get(), &st) == 0) r.ino = uint64_t(st.st_ino);
  }
  auto next = regs.lower_bound(r.start);
  if (next != regs.begin()) {
    auto prev = std::prev(next);
    if (mergeable(prev->second, r)) {
      prev->second.size += r.size;
      if (next != regs.end() && mergeable(prev->second, next->second)) {
        prev->second.size += next->second.size;
        regs.erase(next);
      }
      return;
    }
  }
  if (next != regs.end() && mergeable(r, next->second)) {
    r.size += next->second.size;
    regs.erase(next);
  }
  regs.emplace(r.start, r);
}

// Finds a free spot of `size` aligned to 2^align: a fresh reservation.
uint64_t reserve_aligned(uint64_t size, unsigned align) {
  uint64_t a = uint64_t{1} << (align < 12 ? 12 : align);
  void *p = ::mmap(nullptr, size + a, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return 0;
  uint64_t base = reinterpret_cast<uint64_t>(p);
  uint64_t al = (base + a - 1) & ~(a - 1);
  if (al > base) ::munmap(p, al - base);
  uint64_t tail = base + size + a - (al + size);
  if (tail) ::munmap(reinterpret_cast<void *>(al + size), tail);
  return al;
}

// A free aligned gap inside an area. Caller holds the lock.
uint64_t search_in_area_locked(const Area &ar, uint64_t size, unsigned align) {
  uint64_t a = uint64_t{1} << (align < 12 ? 12 : align);
  uint64_t cand = (ar.start + a - 1) & ~(a - 1);
  auto &regs = rm().regions;
  while (cand + size <= ar.start + ar.size) {
    auto it = regs.lower_bound(cand);
    bool clash = false;
    if (it != regs.begin()) {
      auto p = std::prev(it);
      if (p->second.start + p->second.size > cand) {
        cand = (p->second.start + p->second.size + a - 1) & ~(a - 1);
        clash = true;
      }
    }
    if (!clash && it != regs.end() && it->second.start < cand + size) {
      cand = (it->second.start + it->second.size + a - 1) & ~(a - 1);
      clash = true;
    }
    if (!clash) return cand;
  }
  return 0;
}

// A range that runs over several regions, each physical memory and the
// next continuing the last (pieces of one region mapped side by side): sent
// as its physical address, which the receiver maps from its own physical
// map, inherited at its start. Caller holds the lock.
bool phys_span_locked(std::map<uint64_t, Region>::iterator it, uint64_t addr, uint64_t size,
                      uint8_t rights, Wire_mem &w) {
  const uint64_t end = addr + size;
  const uint64_t phys = it->second.phys ? it->second.phys + (addr - it->second.start) : 0;
  bool writable = true;
  for (uint64_t at = it->second.start, pa = it->second.phys; at < end; ++it) {
    if (it == rm().regions.end()) return false;
    const Region &r = it->second;
    if (r.start != at || r.kind != Rkind::Shared || !r.phys || r.phys != pa) return false;
    writable = writable && r.writable;
    at += r.size;
    pa += r.size;
  }
  if (!phys) return false;
  w.kind = Mem_phys;
  w.offset = 0;
  w.phys = phys;
  w.rights = uint8_t(rights & (writable ? Mem_rights::RWX : (Mem_rights::R | Mem_rights::X)));
  return true;
}

std::shared_ptr<Fd> procmem_fd() {
  static std::mutex m;
  static std::shared_ptr<Fd> fd;
  std::lock_guard l(m);
  if (!fd) fd = std::make_shared<Fd>(::open("/proc/self/mem", O_RDWR | O_CLOEXEC));
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Dataspaces
// ---------------------------------------------------------------------------

Ds_obj::~Ds_obj() {
  if (owner && pool_pages) pool_free(phys, pool_pages);
}

Msg_tag Ds_obj::invoke(Cap_idx, uint8_t, Msg_tag tag, Utcb *u, Timeout) {
  // Kernel-object protocol, op 0: lower the kernel's reference count. The
  // memfd lives as long as a descriptor names it, so nothing is to be done.
  if (tag.label == Proto::Kobject) return Msg_tag(tag.words && u->mr[0] != 0 ? Err::Nosys : 0);
  if (tag.label == Proto::Dataspace) return Msg_tag(Err::Nosys);
  return Msg_tag(Err::Badproto);
}

bool Ds_obj::marshal(Wire_cap &w, Fd_list &fds, uint8_t rights) const {
  w.type = uint8_t(type());
  w.rights = rights;
  w.a = size;
  w.b = flags;
  w.c = phys;
  w.d = fd_off;
  w.nfds = 1;
  fds.fds.push_back(fd.get());
  return true;
}

void Ds_obj::destroy() {
  // Revocation: cutting the memfd off ends every mapping made elsewhere.
  // Pages of the contiguous pool cannot be taken back from other tasks.
  if (!pool_pages && !phys) (void)!::ftruncate(fd.get(), 0);
}

long ds_alloc(Cap_idx slot, uint64_t size, unsigned flags) {
  boot();
  if (size == 0 || size > (uint64_t{1} << 40)) return Err::Inval;
  uint64_t sz = page_up(size);
  auto d = std::make_shared<Ds_obj>();
  d->size = sz;
  d->flags = flags;
  d->owner = true;
  if (flags & Ds_flags::Continuous) {
    uint64_t pages = sz / Page;
    uint64_t pa = pool_alloc(pages);
    if (!pa) return Err::Nomem;
    Phys_backing pb;
    if (!phys_backing(pa, sz, pb)) {
      pool_free(pa, pages);
      return Err::Nomem;
    }
    d->fd = Fd(::fcntl(pb.fd, F_DUPFD_CLOEXEC, 0));
    d->fd_off = pa - pb.base;
    d->phys = pa;
    d->pool_pages = pages;
  } else {
    int fd = ::memfd_create("ds", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, off_t(sz)) != 0) {
      if (fd >= 0) ::close(fd);
      return Err::Nomem;
    }
    d->fd = Fd(fd);
  }
  cap_set(slot, d, Rights::All);
  return 0;
}

long long ds_size(Cap_idx ds) {
  Kobj_ptr o = cap_get(ds);
  if (!o || o->type() != Obj_type::Dataspace) return Err::Inval;
  return (long long)static_cast<Ds_obj &>(*o).size;
}

uint64_t ds_phys(Cap_idx ds) {
  Kobj_ptr o = cap_get(ds);
  if (!o || o->type() != Obj_type::Dataspace) return 0;
  return static_cast<Ds_obj &>(*o).phys;
}

long ds_copy_in(Cap_idx ds, uint64_t offset, const void *src, uint64_t len) {
  uint8_t rights = 0;
  Kobj_ptr o = cap_get(ds, &rights);
  if (!o || o->type() != Obj_type::Dataspace) return Err::Inval;
  auto &d = static_cast<Ds_obj &>(*o);
  if (!(rights & Rights::W)) return Err::Access;
  if (offset > d.size || len > d.size - offset) return Err::Range;
  const uint8_t *s = static_cast<const uint8_t *>(src);
  while (len) {
    ssize_t w = ::pwrite(d.fd.get(), s, len, off_t(d.fd_off + offset));
    if (w <= 0) return Err::Nomem;
    s += w;
    offset += uint64_t(w);
    len -= uint64_t(w);
  }
  return 0;
}

int ds_descriptor(Cap_idx ds) {
  uint8_t rights = 0;
  Kobj_ptr o = cap_get(ds, &rights);
  if (!o || o->type() != Obj_type::Dataspace) return int(Err::Inval);
  auto &d = static_cast<Ds_obj &>(*o);
  if (d.fd_off != 0 || d.phys != 0) return int(Err::Inval);
  if (!(rights & Rights::R)) return int(Err::Access);
  int fd = ::fcntl(d.fd.get(), F_DUPFD_CLOEXEC, 0);
  return fd >= 0 ? fd : int(Err::Nomem);
}

// ---------------------------------------------------------------------------
// Region manager
// ---------------------------------------------------------------------------

namespace {

long attach_foreign(void **addr, uint64_t size, unsigned flags, Cap_idx ds, uint64_t offset,
                    unsigned align) {
  if (size == 0 || !page_aligned(size) || !page_aligned(offset)) return Err::Inval;
  void *area = *addr;
  unsigned af = flags & Rm_flags::Search ? Rm_flags::Search : 0;
  long r = rm_reserve_area(&area, size, af, align);
  if (r < 0) return r;
  uint64_t base = reinterpret_cast<uint64_t>(area);
  // The page requests use the registers; what the caller had there stays.
  Utcb *u = utcb();
  Utcb saved = *u;
  bool ok = true;
  for (uint64_t off = 0; off < size && ok; off += Page) {
    u->mr[0] = 0;                       // op 0: map
    u->mr[1] = offset + off;            // the page in the owner's address space
    u->mr[2] = base + off;              // spot
    u->mr[3] = (flags & Rm_flags::W) ? 2 : 0;
    u->rcv.ncaps = 0;
    u->rcv.mem_window = Fpage::mem(base + off, 12, Mem_rights::RWX);
    Msg_tag t = ipc_call(ds, Msg_tag(Proto::Dataspace, 4), Timeout_never);
    ok = !t.has_error() && t.label == 0 && t.items >= 1 &&
         (u->mr[t.words] & Item::Received) != 0;
  }
  *u = saved;
  {
    std::lock_guard l(rm().lock);
    auto it = rm().areas.find(base);
    if (it != rm().areas.end()) {
      it->second.foreign = true;
      it->second.ds = ds;
    }
  }
  if (!ok) {
    rm_detach(reinterpret_cast<void *>(base));
    return Err::Nomem;
  }
  *addr = reinterpret_cast<void *>(base);
  return 0;
}

}  // namespace

long rm_attach(void **addr, uint64_t size, unsigned flags, Cap_idx ds, uint64_t offset,
               unsigned align) {
  boot();
  if (!addr) return Err::Inval;
  uint8_t rights = 0;
  Kobj_ptr o = cap_get(ds, &rights);
  if (!o) return Err::Inval;
  if (o->type() == Obj_type::Gate) return attach_foreign(addr, size, flags, ds, offset, align);
  if (o->type() != Obj_type::Dataspace) return Err::Inval;
  auto d = std::static_pointer_cast<Ds_obj>(o);
  if (!page_aligned(offset) || offset >= d->size) return Err::Range;
  if (size == 0) size = d->size - offset;
  size = page_up(size);
  if (size > d->size - offset) return Err::Range;
  bool w = flags & Rm_flags::W;
  if (w && !(rights & Rights::W)) return Err::Access;
  int prot = prot_of(true, w, flags & Rm_flags::X);

  std::lock_guard l(rm().lock);
  uint64_t at = 0;
  bool fixed_in_area = false;
  if (flags & Rm_flags::Search) {
    if ((flags & Rm_flags::In_area) && *addr) {
      auto ai = find_containing(rm().areas, reinterpret_cast<uint64_t>(*addr));
      if (ai == rm().areas.end()) return Err::Noent;
      at = search_in_area_locked(ai->second, size, align);
      fixed_in_area = true;
    } else {
      at = reserve_aligned(size, align);
    }
    if (!at) return Err::Nomem;
  } else {
    at = reinterpret_cast<uint64_t>(*addr);
    if (!page_aligned(at) || at == 0) return Err::Inval;
    fixed_in_area = in_area_locked(at, size);
    if (fixed_in_area) {
      auto it = rm().regions.lower_bound(at);
      if (it != rm().regions.begin() && std::prev(it)->second.start + std::prev(it)->second.size > at)
        return Err::Exist;
      if (it != rm().regions.end() && it->second.start < at + size) return Err::Exist;
    }
  }
  int mflags = MAP_SHARED | MAP_FIXED;
  if (!(flags & Rm_flags::Search) && !fixed_in_area) mflags = MAP_SHARED | MAP_FIXED_NOREPLACE;
  void *p = ::mmap(reinterpret_cast<void *>(at), size, prot, mflags, d->fd.get(),
                   off_t(d->fd_off + offset));
  if (p == MAP_FAILED) {
    if ((flags & Rm_flags::Search) && !fixed_in_area) ::munmap(reinterpret_cast<void *>(at), size);
    return errno == EEXIST ? Err::Exist : Err::Nomem;
  }
  Region r;
  r.start = at;
  r.size = size;
  r.fd = std::make_shared<Fd>(d->fd.dup());
  r.fd_off = d->fd_off + offset;
  r.phys = d->phys ? d->phys + offset : 0;
  r.writable = w;
  r.ds = ds;
  insert_region_locked(std::move(r));
  *addr = p;
  return 0;
}

long rm_detach(void *addr, Cap_idx *ds) {
  uint64_t a = reinterpret_cast<uint64_t>(addr);
  std::lock_guard l(rm().lock);
  auto ai = find_containing(rm().areas, a);
  if (ai != rm().areas.end() && ai->second.foreign) {
    Area ar = ai->second;
    unmap_range_locked(ar.start, ar.size);
    rm().areas.erase(ai);
    ::munmap(reinterpret_cast<void *>(ar.start), ar.size);
    if (ds) *ds = ar.ds;
    return 0;
  }
  auto it = find_containing(rm().regions, a);
  if (it == rm().regions.end()) return Err::Noent;
  uint64_t s = it->second.start, sz = it->second.size;
  if (ds) *ds = it->second.ds;
  unmap_range_locked(s, sz);
  return 0;
}

long rm_reserve_area(void **addr, uint64_t size, unsigned flags, unsigned align) {
  boot();
  if (!addr || size == 0) return Err::Inval;
  unsigned al = align & 0xFF;
  if (al > 31) return Err::Inval;
  size = page_up(size);
  uint64_t at;
  if (flags & Rm_flags::Search) {
    at = reserve_aligned(size, al);
    if (!at) return Err::Nomem;
  } else {
    at = reinterpret_cast<uint64_t>(*addr);
    if (!page_aligned(at) || at == 0) return Err::Inval;
    void *p = ::mmap(reinterpret_cast<void *>(at), size, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return Err::Exist;
  }
  std::lock_guard l(rm().lock);
  rm().areas[at] = Area{at, size, false, Cap_invalid};
  *addr = reinterpret_cast<void *>(at);
  return 0;
}

long rm_free_area(void *addr) {
  uint64_t a = reinterpret_cast<uint64_t>(addr);
  std::lock_guard l(rm().lock);
  auto it = rm().areas.find(a);
  if (it == rm().areas.end()) return 0;
  Area ar = it->second;
  rm().areas.erase(it);
  // Give back the parts of the area that no region uses.
  uint64_t cur = ar.start, end = ar.start + ar.size;
  auto ri = rm().regions.lower_bound(cur);
  while (cur < end) {
    uint64_t next = end;
    if (ri != rm().regions.end() && ri->second.start < end) next = ri->second.start;
    if (next > cur) ::munmap(reinterpret_cast<void *>(cur), next - cur);
    if (next >= end) break;
    cur = ri->second.start + ri->second.size;
    ++ri;
  }
  return 0;
}

long rm_unmap(uint64_t fpage) {
  if (!Fpage::is_mem(fpage)) return Err::Inval;
  std::lock_guard l(rm().lock);
  unmap_range_locked(Fpage::addr(fpage), uint64_t{1} << Fpage::order(fpage));
  return 0;
}

long virt_to_phys(const void *va, uint64_t *pa) {
  uint64_t a = reinterpret_cast<uint64_t>(va);
  std::lock_guard l(rm().lock);
  auto it = find_containing(rm().regions, a);
  if (it == rm().regions.end() || !it->second.phys) return Err::Nodev;
  *pa = it->second.phys + (a - it->second.start);
  return 0;
}

// ---------------------------------------------------------------------------
// Memory items
// ---------------------------------------------------------------------------

bool mem_marshal(uint64_t addr, uint64_t size, uint8_t rights, Wire_mem &w, Fd &fd) {
  memset(&w, 0, sizeof(w));
  w.size = size;
  {
    std::lock_guard l(rm().lock);
    auto it = find_containing(rm().regions, addr);
    if (it != rm().regions.end()) {
      const Region &r = it->second;
      if (size > r.size - (addr - r.start)) return phys_span_locked(it, addr, size, rights, w);
      fd = r.fd->dup();
      w.kind = Mem_shared;
      w.offset = r.fd_off + (addr - r.start);
      w.phys = r.phys ? r.phys + (addr - r.start) : 0;
      w.rights = uint8_t(rights & (r.writable ? Mem_rights::RWX : (Mem_rights::R | Mem_rights::X)));
      return bool(fd);
    }
  }
  // Pages the layer did not map (heap, stack, program): the receiver copies
  // them through this task's memory file and writes them back on detach.
  auto pm = procmem_fd();
  if (!pm || !*pm) return false;
  fd = pm->dup();
  w.kind = Mem_copy;
  w.offset = addr;
  w.rights = rights;
  return bool(fd);
}

void mem_grant_done(uint64_t addr, uint64_t size) {
  std::lock_guard l(rm().lock);
  unmap_range_locked(addr, size);
}

bool mem_receive(uint64_t dest, const Wire_mem &w, int fd_in) {
  auto fd = std::make_shared<Fd>(fd_in);
  if (!page_aligned(dest) || w.size == 0 || !page_aligned(w.size)) return false;
  if (w.kind == Mem_phys)
    return page_aligned(w.phys) &&
           phys_map_rights(dest, w.phys, w.size, w.rights & (Mem_rights::R | Mem_rights::W));
  bool wr = w.rights & Mem_rights::W;
  std::lock_guard l(rm().lock);
  unmap_range_locked(dest, w.size);
  Region r;
  r.start = dest;
  r.size = w.size;
  r.writable = wr;
  r.received = true;
  void *p;
  if (w.kind == Mem_shared) {
    p = ::mmap(reinterpret_cast<void *>(dest), w.size,
               prot_of(w.rights & Mem_rights::R, wr, w.rights & Mem_rights::X), MAP_SHARED | MAP_FIXED,
               fd->get(), off_t(w.offset));
    if (p == MAP_FAILED) return false;
    r.fd = fd;
    r.fd_off = w.offset;
    r.phys = w.phys;
  } else if (w.kind == Mem_copy) {
    int c = ::memfd_create("copy", MFD_CLOEXEC);
    if (c < 0) return false;
    auto copy = std::make_shared<Fd>(c);
    if (::ftruncate(c, off_t(w.size)) != 0) return false;
    p = ::mmap(reinterpret_cast<void *>(dest), w.size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
               c, 0);
    if (p == MAP_FAILED) return false;
    if (::pread(fd->get(), p, w.size, off_t(w.offset)) != ssize_t(w.size)) {
      ::munmap(p, w.size);
      return false;
    }
    if (!wr) ::mprotect(p, w.size, PROT_READ);
    r.kind = Rkind::Copy;
    r.fd = copy;
    r.procmem = fd;
    r.remote = w.offset;
  } else {
    return false;
  }
  insert_region_locked(std::move(r));
  return true;
}

// ---------------------------------------------------------------------------
// Physical memory
// ---------------------------------------------------------------------------

long phys_add_region(const Phys_region &r) {
  if (r.size == 0 || !page_aligned(r.base) || !page_aligned(r.size) || r.base > Phys_max ||
      r.size - 1 > Phys_max - r.base)
    return Err::Inval;
  std::lock_guard l(phys_lock);
  for (const Phys_entry &e : phys_map())
    if (r.base < e.r.base + e.r.size && e.r.base < r.base + r.size) return Err::Exist;
  int fd = ::memfd_create(r.name.c_str(), MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, off_t(r.size)) != 0) {
    if (fd >= 0) ::close(fd);
    return Err::Nomem;
  }
  Phys_entry e;
  e.r = r;
  e.fd = Fd(fd);
  phys_map().push_back(std::move(e));
  return 0;
}

std::vector<Phys_region> phys_regions() {
  boot();
  std::lock_guard l(phys_lock);
  std::vector<Phys_region> v;
  for (const Phys_entry &e : phys_map()) v.push_back(e.r);
  return v;
}

std::optional<Phys_region> phys_find(uint64_t pa, uint64_t len) {
  boot();
  std::lock_guard l(phys_lock);
  const Phys_entry *e = phys_entry_locked(pa, len);
  if (!e) return std::nullopt;
  return e->r;
}

long phys_add_piece(uint64_t base, uint64_t size, const char *name) {
  boot();
  if (size == 0 || !page_aligned(base) || !page_aligned(size)) return Err::Inval;
  std::lock_guard l(phys_lock);
  Phys_entry *e = phys_entry_locked(base, size);
  if (!e) return Err::Inval;
  auto at = e->pieces.begin();
  for (; at != e->pieces.end() && at->base + at->size <= base; ++at) {
  }
  if (at != e->pieces.end() && at->base == base && at->size == size) return 0;
  if (at != e->pieces.end() && at->base < base + size) return Err::Exist;
  // Sealed at its size before any descriptor of it leaves the layer: a
  // holder outside that shrank it would kill every task touching the range
  // with SIGBUS, and one that grew it would take memory the range is not.
  // Its bytes stay writable, and holes can still be punched in it (wipes).
  int fd = ::memfd_create(name ? name : "piece", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, off_t(size)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    if (fd >= 0) ::close(fd);
    return Err::Nomem;
  }
  // A pointer handed out before keeps working: the piece's memory takes
  // the range's place in this process's mapping of the region.
  if (e->local) {
    void *want = static_cast<uint8_t *>(e->local) + (base - e->r.base);
    if (::mmap(want, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
      ::close(fd);
      return Err::Nomem;
    }
  }
  // What the region held there is not used any more.
  ::fallocate(e->fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(base - e->r.base),
              off_t(size));
  Phys_piece p;
  p.base = base;
  p.size = size;
  p.fd = Fd(fd);
  e->pieces.insert(at, std::move(p));
  return 0;
}

int phys_piece_descriptor(uint64_t pa, uint64_t size) {
  boot();
  std::lock_guard l(phys_lock);
  Phys_entry *e = phys_entry_locked(pa, size);
  if (!e) return int(Err::Noent);
  for (const Phys_piece &p : e->pieces) {
    if (p.base != pa || p.size != size) continue;
    Fd fd = p.fd.dup();
    return fd ? fd.release() : int(Err::Nomem);
  }
  return int(Err::Noent);
}

void *phys_ptr(uint64_t pa, uint64_t len) {
  boot();
  std::lock_guard l(phys_lock);
  Phys_entry *e = phys_entry_locked(pa, len);
  if (!e) return nullptr;
  if (!e->local) {
    // The region in one block of this process, its pieces in their places.
    void *p = ::mmap(nullptr, e->r.size, PROT_READ | PROT_WRITE, MAP_SHARED, e->fd.get(), 0);
    if (p == MAP_FAILED) return nullptr;
    auto *base = static_cast<uint8_t *>(p);
    for (const Phys_piece &pc : e->pieces) {
      if (::mmap(base + (pc.base - e->r.base), pc.size, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, pc.fd.get(), 0) == MAP_FAILED) {
        ::munmap(p, e->r.size);
        return nullptr;
      }
    }
    e->local = p;
  }
  return static_cast<uint8_t *>(e->local) + (pa - e->r.base);
}

bool phys_backing(uint64_t pa, uint64_t len, Phys_backing &out) {
  std::lock_guard l(phys_lock);
  const Phys_entry *e = phys_entry_locked(pa, len);
  if (!e) return false;
  Phys_run run = run_at(*e, pa);
  if (len > run.len) return false;  // over the edge of a piece
  out.fd = run.fd;
  out.base = run.base;
  out.size = run.off + run.len;
  return true;
}

bool phys_map_rights(uint64_t dest, uint64_t pa, uint64_t size, uint8_t rights) {
  struct Part {
    uint64_t dest, size, off, pa;
    Fd fd;
  };
  std::vector<Part> parts;
  {
    std::lock_guard l(phys_lock);
    const Phys_entry *e = phys_entry_locked(pa, size);
    if (!e) return false;
    for_each_run(*e, pa, size, dest, [&](uint64_t d, uint64_t n, int fd, uint64_t off, uint64_t p) {
      parts.push_back({d, n, off, p, Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0))});
      return true;
    });
  }
  for (Part &p : parts) {
    if (!p.fd) return false;
    Wire_mem w{};
    w.kind = Mem_shared;
    w.rights = rights;
    w.offset = p.off;
    w.size = p.size;
    w.phys = p.pa;
    if (!mem_receive(p.dest, w, p.fd.release())) return false;
  }
  return true;
}

bool phys_map_at(uint64_t dest, uint64_t pa, uint64_t size, bool writable, bool) {
  return phys_map_rights(dest, pa, size, writable ? Mem_rights::RW : Mem_rights::R);
}

// A region goes out as one entry and one descriptor, then each of its
// pieces as an entry inside it with its own descriptor.
void phys_export(std::vector<Phys_wire> &out, std::vector<int> &fds) {
  std::lock_guard l(phys_lock);
  auto add = [&](const std::string &name, uint64_t base, uint64_t size, Phys_kind kind, int fd) {
    Phys_wire w{};
    strncpy(w.name, name.c_str(), sizeof(w.name) - 1);
    w.base = base;
    w.size = size;
    w.kind = uint8_t(kind);
    out.push_back(w);
    fds.push_back(fd);
  };
  for (const Phys_entry &e : phys_map()) {
    add(e.r.name, e.r.base, e.r.size, e.r.kind, e.fd.get());
    for (const Phys_piece &p : e.pieces) add(e.r.name, p.base, p.size, e.r.kind, p.fd.get());
  }
}

void phys_import(const Phys_wire &w, int fd) {
  std::lock_guard l(phys_lock);
  // Inside a region already imported: one of its pieces (they come after
  // their region, in order).
  if (Phys_entry *in = phys_entry_locked(w.base, w.size)) {
    Phys_piece p;
    p.base = w.base;
    p.size = w.size;
    p.fd = Fd(fd);
    in->pieces.push_back(std::move(p));
    return;
  }
  Phys_entry e;
  e.r.name = std::string(w.name, strnlen(w.name, sizeof(w.name)));
  e.r.base = w.base;
  e.r.size = w.size;
  e.r.kind = Phys_kind(w.kind);
  e.fd = Fd(fd);
  phys_map().push_back(std::move(e));
}

// ---------------------------------------------------------------------------
// Contiguous pool: one bit per page in the layer's state page
// ---------------------------------------------------------------------------

uint64_t pool_alloc(uint64_t pages) {
  Kern_state *s = kern_state();
  if (pages == 0) return 0;
  kern_state_lock();
  uint64_t total = s->pool_pages, run = 0, found = 0;
  bool ok = false;
  for (uint64_t i = 0; i < total; ++i) {
    bool used = (s->pool_map[i / 64] >> (i % 64)) & 1;
    run = used ? 0 : run + 1;
    if (run == pages) {
      found = i + 1 - pages;
      ok = true;
      break;
    }
  }
  if (ok)
    for (uint64_t i = found; i < found + pages; ++i) s->pool_map[i / 64] |= uint64_t{1} << (i % 64);
  uint64_t base = s->pool_base;
  kern_state_unlock();
  if (!ok) return 0;
  uint64_t pa = base + found * Page;
  // Fresh pages read as zero.
  Phys_backing pb;
  if (phys_backing(pa, pages * Page, pb))
    ::fallocate(pb.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(pa - pb.base),
                off_t(pages * Page));
  return pa;
}

void pool_free(uint64_t pa, uint64_t pages) {
  Kern_state *s = kern_state();
  kern_state_lock();
  if (pa >= s->pool_base) {
    uint64_t first = (pa - s->pool_base) / Page;
    for (uint64_t i = first; i < first + pages && i < s->pool_pages; ++i)
      s->pool_map[i / 64] &= ~(uint64_t{1} << (i % 64));
  }
  kern_state_unlock();
}

// ---------------------------------------------------------------------------
// The root pager
// ---------------------------------------------------------------------------

namespace {

// Protocol -6, two words: {~0xFF | id, flexpage {physical address, order}}.
// Ids 0x80/0x70 secure cached/uncached, 0x50/0x40 non-secure cached/
// uncached map the memory at the caller's receive window; 0xE0 post-map
// changes nothing. Success carries one map item.
struct Sigma0_obj : Kobj {
  Obj_type type() const override { return Obj_type::Sigma0; }
  Msg_tag invoke(Cap_idx, uint8_t, Msg_tag tag, Utcb *u, Timeout) override {
    if (tag.label != Proto::Sigma0) return Msg_tag(Err::Badproto);
    if (tag.words < 2) return Msg_tag(Err::Inval);
    unsigned id = unsigned(u->mr[0] & 0xFF);
    uint64_t fp = u->mr[1];
    if (!Fpage::is_mem(fp)) return Msg_tag(Err::Inval);
    uint64_t pa = Fpage::addr(fp);
    uint64_t size = uint64_t{1} << Fpage::order(fp);
    if (!phys_find(pa, size)) return Msg_tag(0);
    if (id == 0xE0) {
      u->mr[0] = Item::Map | Item::Received;
      u->mr[1] = fp;
      return Msg_tag(0, 0, 1);
    }
    bool cached;
    switch (id) {
      case 0x80: case 0x50: cached = true; break;
      case 0x70: case 0x40: cached = false; break;
      default: return Msg_tag(Err::Inval);
    }
    uint64_t win = u->rcv.mem_window;
    if (!Fpage::is_mem(win)) return Msg_tag(0);
    uint64_t wsize = uint64_t{1} << Fpage::order(win);
    if (size > wsize) return Msg_tag(0);
    uint64_t dest = Fpage::addr(win) + (pa & (wsize - 1) & ~(size - 1));
    if (!phys_map_at(dest, pa, size, true, cached)) return Msg_tag(0);
    u->mr[0] = Item::Map | Item::Received | (cached ? Item::Attr_cached : Item::Attr_uncached);
    u->mr[1] = Fpage::mem(dest, Fpage::order(fp), Mem_rights::RWX);
    return Msg_tag(0, 0, 1);
  }
};

}  // namespace

Kobj_ptr make_sigma0() { return std::make_shared<Sigma0_obj>(); }

long create_sigma0(Cap_idx slot) {
  boot();
  cap_set(slot, make_sigma0(), Rights::All);
  return 0;
}

}  // namespace kern
