// The requests of libwYmap to the memory-map server: one map call becomes a
// region in the caller's address space filled block by block.
#pragma once

#include <cstdint>

#include "cxx/list_item.h"

namespace wymap {

// One successful map call.
struct Mm_mapping : cxx::List_item {
  uint64_t pa = 0;      // as the caller gave them
  uint64_t size = 0;
  uint64_t va = 0;      // returned to the caller
  uint64_t attr = 0;
  uint64_t order = 0;
  uint64_t start = 0;   // block-aligned start of the physical blocks
  uint64_t region = 0;  // the region that holds them
  uint64_t blocks = 0;
};

// Maps [pa, pa + size) through the server named `server` with the
// map_request attributes `attr`; fills m on 0. Results as the map calls
// answer them: 0, -1 bad address or size, -2 no region, -3 mapping failed.
int map_region(const char *server, uint64_t pa, uint32_t size, uint64_t attr, Mm_mapping &m);

// Unmaps a mapping's blocks and frees its region.
void unmap_region(const Mm_mapping &m);

}  // namespace wymap
