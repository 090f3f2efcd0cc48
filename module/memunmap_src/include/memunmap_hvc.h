// The hypercalls of the unmap module, as the normal world issues them.
//
// The caller writes a table into its own memory and passes its address in
// x2, the number of entries in x1, the page-aligned range holding it in x3
// (base) and x5 (size), and the table's size in bytes in x4 (logged only).
// The module maps [x3, x3 + x5) into the hypervisor, reads the entries only
// when all x1 of them lie inside that range, and removes the mapping again.
//
// Included by the module (freestanding) and by its callers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Function ids: fast calls, 32-bit convention, owner 4.
enum : uint32_t {
  MEMUNMAP_HVC_OWNER = 4,
  MEMUNMAP_HVC_UNMAP_MBLOCK = 0x84000001,       // unmap the listed reserved blocks
  MEMUNMAP_HVC_IS_ADDR_IN_REGION = 0x84000002,  // is x6 inside a listed region
  MEMUNMAP_HVC_UNMAP_EMI_MPU = 0x84000003,      // unmap the enabled protection regions
};

// x0 of every answer.
enum : intptr_t {
  MEMUNMAP_OK = 0,              // x1 (query): 1 = inside
  MEMUNMAP_ALREADY_RUN = 1,     // x1: the function id whose run-once flag is spent
  MEMUNMAP_UNKNOWN_CALL = 2,    // x1: the id received
  MEMUNMAP_TABLE_FAILED = 3,    // x1: the hypervisor's error, or -22 for a table outside x3/x5
  MEMUNMAP_UNMAP_FAILED = 4,    // x1: failures; 0x84000003: x2 first region, x3 first table
  MEMUNMAP_NOT_IN_REGION = 5,
};

// x1 of MEMUNMAP_TABLE_FAILED for a table that does not lie inside the
// range the caller gave to map (or whose extent does not fit in 64 bits).
constexpr intptr_t MEMUNMAP_TABLE_OUTSIDE = -22;

// x3 of a failed 0x84000003: the first table an unmap failed in.
enum : intptr_t {
  MEMUNMAP_TABLE_KERNEL_S2 = 1,  // the normal-world kernel's stage 2
  MEMUNMAP_TABLE_OTHER = 2,      // the "lk" stage 2 or the hypervisor's stage 1
};

// x6 of 0x84000001 and 0x84000003: dumps run after the walk, in the order
// bit 1, bit 2, bit 0.
enum : uint64_t {
  MEMUNMAP_DUMP_VM_TBL = 1u << 0,
  MEMUNMAP_DUMP_EL1_MAP = 1u << 1,
  MEMUNMAP_DUMP_EL2_MAP = 1u << 2,
};

// x7 of 0x84000002: which kind of table x2 holds.
enum : uint64_t {
  MEMUNMAP_QUERY_MBLOCK = 0,  // reserved_t entries
  MEMUNMAP_QUERY_EMI_MPU = 1, // unmap_region entries (any non-zero value)
};

// One reserved-memory block of 0x84000001 and 0x84000002 (152 bytes):
//   word 0: start   word 1: size   word 2 low: mapping
//   bytes 20-147: name, NUL-terminated unless it fills all 128 bytes
struct reserved_t {
  uint64_t start;
  uint64_t size;
  uint32_t mapping;  // non-zero: the block stays mapped
  char name[128];
};
static_assert(sizeof(reserved_t) == 152);
static_assert(offsetof(reserved_t, size) == 8);
static_assert(offsetof(reserved_t, mapping) == 16);
static_assert(offsetof(reserved_t, name) == 20);

// One memory-protection-unit region of 0x84000003 and 0x84000002 (24 bytes).
struct unmap_region {
  uint32_t region;  // the region number
  uint32_t enable;  // 1 = enabled
  uint64_t start;
  uint64_t end;     // exclusive
};
static_assert(sizeof(unmap_region) == 24);
static_assert(offsetof(unmap_region, enable) == 4);
static_assert(offsetof(unmap_region, start) == 8);
static_assert(offsetof(unmap_region, end) == 16);

constexpr uint64_t MEMUNMAP_PAGE_SIZE = 4096;

// x3 and x5 for a table of `bytes` bytes at `addr`: the pages that hold it,
// at least one. False when the range does not fit in 64 bits.
struct memunmap_table_pages {
  uint64_t base;
  uint64_t size;
};
inline bool memunmap_pages_of(uint64_t addr, uint64_t bytes, memunmap_table_pages *out) {
  uint64_t end;
  if (__builtin_add_overflow(addr, bytes, &end)) return false;
  uint64_t base = addr & ~(MEMUNMAP_PAGE_SIZE - 1);
  uint64_t last;
  if (__builtin_add_overflow(end, MEMUNMAP_PAGE_SIZE - 1, &last)) return false;
  last &= ~(MEMUNMAP_PAGE_SIZE - 1);
  out->base = base;
  out->size = last > base ? last - base : MEMUNMAP_PAGE_SIZE;
  return true;
}
