// Nq_memory: the notification queue that the gateway shares with the normal
// world, byte for byte. Both ends (the gateway's dispatcher and the normal
// world's driver) use this one definition.
//
// The secure monitor gives the block's physical address and size
// (T_GET_NQ_MEMORY). With R = size / 3 it holds three regions of R bytes:
//
//   +0     NQ_RING_CMD   normal world -> TEE: commands
//   +R     NQ_RING_RESP  TEE -> normal world: answered commands, TEE requests
//   +2R    NQ_RING_FAST  normal world -> TEE: answers to the TEE's requests
//   +3R..  not used
//
// Each region: nq_header at +0, then 64-byte nq_entry slots from +64.
//
//   nq_header (64 bytes)             nq_entry (64 bytes)
//   +0   u64 (not used)              +0   u64 command   +8   u64 type
//   +8   u64 capacity                +16  u64 cookie    +24  u64 param0
//   +16  u64 write_index             +32  u64 param1    +40  u64 param2
//   +24  40 bytes (not used)         +48  16 bytes (not used)
//
// All words are little-endian. Ring discipline, both sides: the writer fills
// the slot at its cursor, advances the cursor modulo capacity and only then
// stores it into write_index (release); the reader loads write_index
// (acquire) before it copies a slot. No read position is published, so each
// side keeps at most capacity - 1 entries outstanding.
//
// Build tag: the gateway writes u32 NQ_BUILD_TAG_LEN at +0 and that many
// ASCII bytes at +4, over the NQ_RING_CMD header's capacity and write_index
// and the start of its slot 0. The normal world reads it after
// T_GATEWAY_READY and only then writes the NQ_RING_CMD header.
#ifndef NQ_MEMORY_H
#define NQ_MEMORY_H

#include <stddef.h>
#include <stdint.h>

#define NQ_RING_CMD 0u
#define NQ_RING_RESP 1u
#define NQ_RING_FAST 2u
#define NQ_RING_COUNT 3u

#define NQ_HEADER_SIZE 64u
#define NQ_SLOT_SIZE 64u

#define NQ_BUILD_TAG_LEN 97u
#define NQ_BUILD_TAG_OFFSET 4u

typedef struct nq_header {
  uint64_t reserved0;
  uint64_t capacity;
  uint64_t write_index;
  uint64_t reserved[5];
} nq_header;

typedef struct nq_entry {
  uint64_t command;
  uint64_t type;
  uint64_t cookie;
  uint64_t param0;
  uint64_t param1;
  uint64_t param2;
  uint64_t reserved[2];
} nq_entry;

#ifdef __cplusplus
#define NQ_ASSERT(c) static_assert(c, #c)
#else
#define NQ_ASSERT(c) _Static_assert(c, #c)
#endif
NQ_ASSERT(sizeof(nq_header) == NQ_HEADER_SIZE);
NQ_ASSERT(offsetof(nq_header, capacity) == 8);
NQ_ASSERT(offsetof(nq_header, write_index) == 16);
NQ_ASSERT(sizeof(nq_entry) == NQ_SLOT_SIZE);
NQ_ASSERT(offsetof(nq_entry, command) == 0);
NQ_ASSERT(offsetof(nq_entry, type) == 8);
NQ_ASSERT(offsetof(nq_entry, cookie) == 16);
NQ_ASSERT(offsetof(nq_entry, param0) == 24);
NQ_ASSERT(offsetof(nq_entry, param1) == 32);
NQ_ASSERT(offsetof(nq_entry, param2) == 40);
// The tag ends inside region 0's slot 0 (it covers its first 37 bytes).
NQ_ASSERT(NQ_BUILD_TAG_OFFSET + NQ_BUILD_TAG_LEN == NQ_HEADER_SIZE + 37);
#undef NQ_ASSERT

// Size R of each region of a block of nq_size bytes.
static inline uint64_t nq_region_size(uint64_t nq_size) { return nq_size / NQ_RING_COUNT; }

// Offset of ring `ring` in a block of nq_size bytes.
static inline uint64_t nq_region_offset(unsigned ring, uint64_t nq_size) {
  return (uint64_t)ring * nq_region_size(nq_size);
}

// Bytes a block needs for three rings of `capacity` slots.
static inline uint64_t nq_memory_size(uint64_t capacity) {
  return NQ_RING_COUNT * (NQ_HEADER_SIZE + capacity * NQ_SLOT_SIZE);
}

// Offset of slot `index` from the start of its region.
static inline uint64_t nq_slot_offset(uint64_t index) {
  return NQ_HEADER_SIZE + index * NQ_SLOT_SIZE;
}

// A header is valid when capacity >= 1, write_index < capacity and its
// slots lie inside the region: 64 + 64 x capacity <= region_size. Written
// so that no product can overflow.
static inline int nq_header_valid(uint64_t capacity, uint64_t write_index,
                                  uint64_t region_size) {
  if (capacity < 1 || write_index >= capacity) return 0;
  if (region_size < NQ_HEADER_SIZE) return 0;
  return capacity <= (region_size - NQ_HEADER_SIZE) / NQ_SLOT_SIZE;
}

// Ordered accesses to the shared index words.
static inline uint64_t nq_load_acquire(const volatile uint64_t *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
static inline uint64_t nq_load_relaxed(const volatile uint64_t *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
static inline void nq_store_release(volatile uint64_t *p, uint64_t v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

#endif
