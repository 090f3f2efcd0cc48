// The map calls of libwYmap and the process-wide lists of their mappings.
#include "wy_pf_mm.h"

#include <cstdlib>
#include <mutex>

#include "cpu_cache.h"
#include "mm_client.h"
#include "mm_layout.h"
#include "wy_log.h"

namespace wymap {

namespace {

// One list per call family: a ring through a static head, newest first.
// A virtual address is looked up only in the list of the family that made it.
class Mm_list {
 public:
  void push_front(Mm_mapping *m) {
    m->set_next_item(head_.get_next_item());
    m->set_prev_item(&head_);
    head_.get_next_item()->set_prev_item(m);
    head_.set_next_item(m);
  }
  Mm_mapping *find(uint64_t va) {
    for (cxx::List_item *i = head_.get_next_item(); i != &head_; i = i->get_next_item())
      if (static_cast<Mm_mapping *>(i)->va == va) return static_cast<Mm_mapping *>(i);
    return nullptr;
  }
  static void unlink(Mm_mapping *m) {
    m->get_prev_item()->set_next_item(m->get_next_item());
    m->get_next_item()->set_prev_item(m->get_prev_item());
    m->set_next_item(m);
    m->set_prev_item(m);
  }

 private:
  cxx::List_item head_;
};

std::mutex mm_lock;  // guards the three lists below and the records in them
Mm_list nonsecure_list, secure_list, secure_drm_list;

struct Family {
  const char *server;
  Mm_list &list;
};

Family family(Mm_family f) {
  switch (f) {
    case Mm_family::Nonsecure: return {"wymap_map_ns", nonsecure_list};
    case Mm_family::Secure: return {"wymap_map", secure_list};
    case Mm_family::Secure_drm: break;
  }
  return {"wymap_map", secure_drm_list};
}

int map_call(Mm_family f, uint64_t pa, uint32_t size, uint32_t flags, void **va) {
  Family fam = family(f);
  auto *m = new Mm_mapping;
  int r = map_region(fam.server, pa, size, mm_attributes(f, flags), *m);
  if (r != 0) {
    delete m;
    return r;
  }
  {
    std::lock_guard l(mm_lock);
    fam.list.push_front(m);
  }
  *va = reinterpret_cast<void *>(m->va);
  return 0;
}

int unmap_call(Mm_family f, void *va) {
  Mm_mapping *m;
  {
    std::lock_guard l(mm_lock);
    m = family(f).list.find(reinterpret_cast<uint64_t>(va));
    if (!m) return -1;
    Mm_list::unlink(m);
  }
  // The record is ours alone now.
  unmap_region(*m);
  delete m;
  return 0;
}

// Clean and invalidate over a secure mapping. The lock keeps the mapping
// in place while its lines are walked.
int clean_invalidate_s(void *va) {
  std::lock_guard l(mm_lock);
  Mm_mapping *m = secure_list.find(reinterpret_cast<uint64_t>(va));
  if (!m) return -1;
  Cache_lines c = cache_lines(m->va, m->size, cpu::ctr_el0());
  cpu::dsb_ish();
  for (uint64_t a = c.first; a < c.end; a += c.line) cpu::dc_civac(a);
  cpu::dsb_ish();
  return 0;
}

}  // namespace

}  // namespace wymap

using wymap::Mm_family;

extern "C" int wy_pf_mm_map(uint64_t pa, uint32_t size, uint32_t flags, void **va) {
  return wymap::map_call(Mm_family::Nonsecure, pa, size, flags, va);
}

extern "C" int wy_pf_mm_map_s(uint64_t pa, uint32_t size, uint32_t flags, void **va) {
  return wymap::map_call(Mm_family::Secure, pa, size, flags, va);
}

extern "C" int wy_pf_mm_map_s_drm(uint64_t pa, uint32_t size, uint32_t flags, void **va) {
  return wymap::map_call(Mm_family::Secure_drm, pa, size, flags, va);
}

extern "C" int wy_pf_mm_unmap(void *va) { return wymap::unmap_call(Mm_family::Nonsecure, va); }
extern "C" int wy_pf_mm_unmap_s(void *va) { return wymap::unmap_call(Mm_family::Secure, va); }
extern "C" int wy_pf_mm_unmap_s_drm(void *va) {
  return wymap::unmap_call(Mm_family::Secure_drm, va);
}

extern "C" int wy_pf_mm_invalid(void) { return 0; }
extern "C" int wy_pf_mm_flush(void) { return 0; }
extern "C" int wy_pf_mm_invalid_s(void *va) { return wymap::clean_invalidate_s(va); }
extern "C" int wy_pf_mm_flush_s(void *va) { return wymap::clean_invalidate_s(va); }

extern "C" char *ShamCpy(char *dst, const char *src, uint32_t n) {
  // Byte by byte, ascending, and read back: what the copy left must be
  // what the source holds.
  volatile char *d = dst;
  const volatile char *s = src;
  for (uint32_t i = 0; i < n; ++i) d[i] = s[i];
  for (uint32_t i = 0; i < n; ++i) {
    if (d[i] != s[i]) {
      WY_LOG_ERR("copy check failed at byte %u\n", i);
      abort();
    }
  }
  return dst;
}
