/*
 * Finds, reserves and releases ranges by walking one list sorted by offset. There is no free list:
 * a gap is the space between neighbouring entries, so an allocation is an insertion, and a release
 * is an unlink that merges the gaps on both sides. tee_mm_init has to succeed first; with no head,
 * allocation and lookup answer null. Entries point back to their pool, which therefore must stay
 * at its address while they live. No lock is taken, so callers have to serialise access to a pool.
 */
#include "tee_mm.h"

#include <new>

#include "wy_log.h"

namespace {

bool top_down(const tee_mm_pool *p) { return (p->flags & TEE_MM_POOL_HI_ALLOC) != 0; }

uint64_t pool_granules(const tee_mm_pool *p) { return (p->hi - p->lo) >> p->shift; }

// Granules that cover `size` bytes, or 0 when that does not fit a u32.
uint32_t granules_of(const tee_mm_pool *p, uint64_t size) {
  // Dividing first and then adding one for a remainder avoids the wrap that size + granule - 1
  // would have near 2^64. With shift 8, 257 bytes give 1 + 1 = 2.
  uint64_t g = (size >> p->shift) + ((size & ((uint64_t(1) << p->shift) - 1)) ? 1 : 0);
  return g > UINT32_MAX ? 0 : uint32_t(g);
}

tee_mm_entry *insert_after(tee_mm_entry *prev, tee_mm_pool *pool, uint32_t offset, uint32_t size) {
  auto *e = new (std::nothrow) tee_mm_entry{pool, offset, size, prev->next};
  if (e) prev->next = e;
  return e;
}

}  // namespace

bool tee_mm_init(tee_mm_pool *pool, uint64_t lo, uint64_t hi, uint32_t shift, uint32_t flags) {
  if (!pool || shift >= 32) return false;
  uint64_t g = uint64_t(1) << shift;
  // With shift 8, lo 0x101 and hi 0x3FF become 0x200 and 0x300: one granule.
  uint64_t rlo = (lo + g - 1) & ~(g - 1);
  uint64_t rhi = hi & ~(g - 1);
  if (rlo < lo || rhi < rlo) return false;  // wrapped, or an empty range turned around
  if (((rhi - rlo) >> shift) >= UINT32_MAX) return false;
  *pool = tee_mm_pool{nullptr, rlo, rhi, flags, shift};
  // The limit checked above keeps this cast, and later sums of offset and size, within 32 bits.
  uint32_t head_offset = top_down(pool) ? uint32_t(pool_granules(pool)) : 0;
  pool->entry = new (std::nothrow) tee_mm_entry{pool, head_offset, 0, nullptr};
  return pool->entry != nullptr;
}

void tee_mm_final(tee_mm_pool *pool) {
  if (!pool || !pool->entry) return;
  tee_mm_entry *e = pool->entry;
  while (e) {
    tee_mm_entry *n = e->next;
    delete e;
    e = n;
  }
  pool->entry = nullptr;
}

tee_mm_entry *tee_mm_alloc(tee_mm_pool *pool, size_t size) {
  if (!pool || !pool->entry || size == 0) return nullptr;
  uint32_t g = granules_of(pool, size);
  if (g == 0) return nullptr;
  tee_mm_entry *cur = pool->entry;
  if (top_down(pool)) {
    // Gaps below each entry, from the top down; below the last entry the
    // gap reaches the bottom of the pool.
    for (; cur->next; cur = cur->next) {
      // Falling order keeps `below` at or under cur->offset, so the subtraction cannot wrap. With
      // 16 granules, a first request for 3 gets offset 13; a request for 2 then finds 16 - 16 = 0
      // here, moves on and gets offset 11.
      uint32_t below = cur->next->offset + cur->next->size;
      if (cur->offset - below >= g) return insert_after(cur, pool, cur->offset - g, g);
    }
    if (cur->offset >= g) return insert_after(cur, pool, cur->offset - g, g);
    return nullptr;
  }
  if (pool->lo >= pool->hi) {
    WY_LOG_ERR("invalid pool\n");
    return nullptr;
  }
  uint64_t total = pool_granules(pool);
  for (; cur->next; cur = cur->next) {
    uint32_t above = cur->offset + cur->size;
    if (cur->next->offset - above >= g) return insert_after(cur, pool, above, g);
  }
  uint64_t above = uint64_t(cur->offset) + cur->size;
  if (total - above >= g) return insert_after(cur, pool, uint32_t(above), g);
  return nullptr;
}

tee_mm_entry *tee_mm_alloc2(tee_mm_pool *pool, uint64_t base, size_t size) {
  if (!pool || !pool->entry || size == 0 || base < pool->lo) return nullptr;
  uint64_t end = base + size;
  if (end < base || end > pool->hi) return nullptr;
  uint64_t g = uint64_t(1) << pool->shift;
  uint32_t first = uint32_t((base - pool->lo) >> pool->shift);
  // With shift 8 and lo 0, base 0x180 and size 0x100 give first 1 and last 0x37F >> 8 = 3, so two
  // granules are taken.
  uint32_t last = uint32_t((end - pool->lo + g - 1) >> pool->shift);  // one past
  tee_mm_entry *cur = pool->entry;
  if (top_down(pool)) {
    // The head's offset is the pool's top; find the entry above the range
    // whose successor lies wholly below it.
    if (cur->offset < last) return nullptr;
    for (; cur->next; cur = cur->next) {
      tee_mm_entry *n = cur->next;
      if (n->offset + n->size <= first) break;
      if (n->offset < last) return nullptr;  // overlaps
    }
    return insert_after(cur, pool, first, last - first);
  }
  for (; cur->next; cur = cur->next) {
    tee_mm_entry *n = cur->next;
    if (n->offset >= last) break;
    if (n->offset + n->size > first) return nullptr;  // overlaps
  }
  if (cur != pool->entry && cur->offset + cur->size > first) return nullptr;
  return insert_after(cur, pool, first, last - first);
}

void tee_mm_free(tee_mm_entry *e) {
  if (!e || !e->pool || !e->pool->entry) return;
  // The comparison starts with the head's successor, so the head itself is never released. `e` is
  // read before the search and must still be live.
  for (tee_mm_entry *cur = e->pool->entry; cur->next; cur = cur->next) {
    if (cur->next == e) {
      cur->next = e->next;
      delete e;
      return;
    }
  }
  WY_LOG_ERR("panic invalid mm_entry\n");
}

tee_mm_entry *tee_mm_find(const tee_mm_pool *pool, uint64_t addr) {
  if (!pool || !pool->entry || addr < pool->lo || addr > pool->hi) return nullptr;
  // Whole 32-bit granule numbers: a pool may hold more than 65536 granules.
  uint64_t offset = (addr - pool->lo) >> pool->shift;
  for (tee_mm_entry *e = pool->entry->next; e; e = e->next)
    if (offset >= e->offset && offset < uint64_t(e->offset) + e->size) return e;
  return nullptr;
}

uint64_t tee_mm_get_smem(const tee_mm_entry *e) {
  return e->pool->lo + (uint64_t(e->offset) << e->pool->shift);
}

uint64_t tee_mm_get_bytes(const tee_mm_entry *e) { return uint64_t(e->size) << e->pool->shift; }
