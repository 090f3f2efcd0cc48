// How libwYmap turns a map call into requests: the attributes of each call
// family, the blocks that cover a physical range, and the cache lines over
// a mapping.
#pragma once

#include <cstdint>

namespace wymap {

enum class Mm_family : uint8_t { Nonsecure, Secure, Secure_drm };

// Highest physical address a caller may name.
constexpr uint64_t Mm_pa_max = 0x1FFFFFFFFFULL;

// Largest block the server is asked for: 32 MiB (order 25). A range that
// needs more is covered by several blocks.
constexpr unsigned Mm_max_order = 25;

// map_request attributes of a call family for the caller's flags.
uint64_t mm_attributes(Mm_family f, uint32_t flags);

// Blocks of 2^order bytes from `start`, `count` of them, `length` bytes in
// all, that cover [pa, pa + size).
struct Mm_blocks {
  unsigned order = 0;
  uint64_t start = 0;
  uint64_t length = 0;
  uint64_t count = 0;
};
// size must not be 0.
Mm_blocks mm_cover(uint64_t pa, uint32_t size);

// Data cache lines over [va, va + size): from `first` to `end` in steps of
// `line`, the line size that CTR_EL0 gives.
struct Cache_lines {
  uint64_t first = 0;
  uint64_t end = 0;
  uint64_t line = 0;
};
Cache_lines cache_lines(uint64_t va, uint64_t size, uint64_t ctr_el0);

}  // namespace wymap
