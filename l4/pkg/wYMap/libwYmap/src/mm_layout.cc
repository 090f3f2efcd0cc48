// Attributes, block cover and cache lines of libwYmap.
#include "mm_layout.h"

#include <cmath>

#include "map_request.h"
#include "wy_pf_mm.h"

namespace wymap {

uint64_t mm_attributes(Mm_family f, uint32_t flags) {
  // Caller bit 0 (write) becomes the write right 2; bit 2 (read) is the
  // read right 4 already.
  uint64_t a = (flags & WY_MM_READ) | ((flags & WY_MM_WRITE) << 1);
  switch (f) {
    case Mm_family::Nonsecure: return a | MAP_ATTR_NONSECURE;  // always cached
    case Mm_family::Secure: return a | (flags & WY_MM_UNCACHED);
    case Mm_family::Secure_drm: return a | (flags & (WY_MM_UNCACHED | WY_MM_NONSECURE));
  }
  return a;
}

namespace {

// The block order of a size: ceil(log2(size)), a fractional part of at most
// 0.000001 counting as none.
unsigned size_order(uint32_t size) {
  double l = std::log2(double(size));
  unsigned o = unsigned(l);
  if (l - double(o) > 0.000001) ++o;
  return o > Mm_max_order ? Mm_max_order : o;
}

Mm_blocks blocks_of(uint64_t pa, uint32_t size, unsigned order) {
  uint64_t b = uint64_t{1} << order;
  Mm_blocks m;
  m.order = order;
  m.start = pa & ~(b - 1);
  m.length = (uint64_t{size} + b - 1) & ~(b - 1);
  return m;
}

}  // namespace

Mm_blocks mm_cover(uint64_t pa, uint32_t size) {
  const uint64_t end = pa + size;
  Mm_blocks m = blocks_of(pa, size, size_order(size));
  // A range that straddles a block boundary needs a larger block.
  while (m.start + m.length < end && m.order < Mm_max_order) m = blocks_of(pa, size, m.order + 1);
  // At the largest order one more block covers the rest.
  if (m.start + m.length < end) m.length += uint64_t{1} << Mm_max_order;
  m.count = m.length >> m.order;
  return m;
}

Cache_lines cache_lines(uint64_t va, uint64_t size, uint64_t ctr_el0) {
  Cache_lines c;
  c.line = uint64_t{4} << ((ctr_el0 >> 16) & 0xF);
  c.first = va & ~(c.line - 1);
  c.end = (va + size + c.line - 1) & ~(c.line - 1);
  return c;
}

}  // namespace wymap
