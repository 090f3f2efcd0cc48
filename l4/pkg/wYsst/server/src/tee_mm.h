// The range allocator with which the RPMB layer hands out regions of the
// partition: a pool over [lo, hi) in granules of 1 << shift bytes, and one
// entry per allocated range in a singly linked list.
//
// The list starts at a sentinel head. In a pool that allocates from the top
// (TEE_MM_POOL_HI_ALLOC) the head's offset is the pool's size in granules
// and the entries follow in falling order of offset; otherwise the head's
// offset is 0 and they follow in rising order. Allocation takes the first
// gap that fits, walking from the head.
#pragma once

#include <cstddef>
#include <cstdint>

struct tee_mm_pool;

struct tee_mm_entry {
  tee_mm_pool *pool;
  uint32_t offset;  // granules from lo
  uint32_t size;    // granules
  tee_mm_entry *next;
};

struct tee_mm_pool {
  tee_mm_entry *entry;  // the head, null while the pool is not set up
  uint64_t lo;
  uint64_t hi;
  uint32_t flags;  // TEE_MM_POOL_*
  uint32_t shift;
};

constexpr uint32_t TEE_MM_POOL_HI_ALLOC = 0x1;

// Sets up `pool` over [lo, hi), lo rounded up and hi down to the granule.
// False when the pool would hold 2^32 - 1 granules or more, when hi lies
// below lo, or when the head cannot be allocated.
bool tee_mm_init(tee_mm_pool *pool, uint64_t lo, uint64_t hi, uint32_t shift, uint32_t flags);
// Frees every entry and the head; the pool is then not set up.
void tee_mm_final(tee_mm_pool *pool);

// ceil(size / granule) granules in the first gap that fits; null when none
// fits or size is 0.
tee_mm_entry *tee_mm_alloc(tee_mm_pool *pool, size_t size);
// Exactly the granules that cover [base, base + size) when all are free;
// null otherwise, for size 0, and for a range below lo, above hi or that
// wraps.
tee_mm_entry *tee_mm_alloc2(tee_mm_pool *pool, uint64_t base, size_t size);
// Releases `e`. An entry that is not in its pool's list is logged and
// changes nothing.
void tee_mm_free(tee_mm_entry *e);
// The entry that covers `addr`, or null (also for addresses outside
// [lo, hi]).
tee_mm_entry *tee_mm_find(const tee_mm_pool *pool, uint64_t addr);

// The first address of `e` (lo + (offset << shift)) and its size in bytes.
uint64_t tee_mm_get_smem(const tee_mm_entry *e);
uint64_t tee_mm_get_bytes(const tee_mm_entry *e);
