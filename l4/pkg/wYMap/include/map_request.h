// The memory-map request: what a client of "wymap_map" and "wymap_map_ns"
// sends, read by wYmap. Shared by the server and libwYmap so that both ends
// agree on one layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Operations (word 0).
constexpr uint32_t MAP_OP_MAP = 0;
constexpr uint32_t MAP_OP_FREE = 1;

// Attributes of MAP_OP_MAP (word 2). Bits 0-3 are the access rights the
// client asks for; only read and write are ever granted.
constexpr uint64_t MAP_ATTR_EXEC = 0x1;
constexpr uint64_t MAP_ATTR_WRITE = 0x2;
constexpr uint64_t MAP_ATTR_READ = 0x4;
constexpr uint64_t MAP_ATTR_RIGHTS = 0xF;
constexpr uint64_t MAP_ATTR_NONSECURE = 0x40;
constexpr uint64_t MAP_ATTR_UNCACHED = 0x80;

// Four message words at the start of the message registers:
//
//   word 0  | op (u32)            | upper half, not read      |
//   word 1  | MAP_OP_MAP: physical address of the block       |
//           | MAP_OP_FREE: the server's region address        |
//   word 2  | MAP_OP_MAP: attributes; MAP_OP_FREE: the order  |
//   word 3  | order: block size 2^(order & 31),               |
//           |        region alignment 2^(order & 0xFF)        |
struct map_request {
  uint32_t op;
  uint32_t reserved;
  uint64_t addr;
  uint64_t attr;
  uint64_t order;
};
static_assert(sizeof(map_request) == 32);
static_assert(offsetof(map_request, op) == 0);
static_assert(offsetof(map_request, addr) == 8);
static_assert(offsetof(map_request, attr) == 16);
static_assert(offsetof(map_request, order) == 24);

constexpr unsigned Map_request_words = sizeof(map_request) / 8;

// Writes the request into message registers `mr`.
inline void map_request_store(const map_request &r, uint64_t *mr) {
  memcpy(mr, &r, sizeof(r));
}

// Reads a request of `words` message words once into local memory. A
// message shorter than a request reads as all zero.
inline map_request map_request_load(const uint64_t *mr, unsigned words) {
  map_request r{};
  if (words >= Map_request_words) memcpy(&r, mr, sizeof(r));
  return r;
}
