/*
 * Keeps the free space as a map of runs keyed by offset: alloc() cuts from the lowest run that
 * fits, and free() merges a returned block with its neighbours.
 */
#include "pool.h"

namespace nw {

Pool::Pool(uint64_t base, uint64_t size) : base_(base), size_(size / Granule * Granule) {
  if (size_) free_[0] = size_;
}

uint64_t Pool::round(uint64_t len) {
  if (len == 0) len = 1;
  return (len + Granule - 1) / Granule * Granule;
}

std::optional<uint64_t> Pool::alloc(uint64_t len) {
  // Tested before rounding, so that the addition in round() cannot overflow.
  if (len > size_) return std::nullopt;
  uint64_t want = round(len);
  std::lock_guard l(lock_);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    if (it->second < want) continue;
    // With 192 bytes free at 0, a request for 65 takes 128 and leaves 64 at offset 128.
    uint64_t off = it->first, left = it->second - want;
    free_.erase(it);
    if (left) free_[off + want] = left;
    return base_ + off;
  }
  return std::nullopt;
}

// No block lengths are stored, so len must round to the same size as the one given to alloc().
void Pool::free(uint64_t pa, uint64_t len) {
  uint64_t off = pa - base_, n = round(len);
  std::lock_guard l(lock_);
  auto next = free_.lower_bound(off);
  // Join the run after, then the run before.
  if (next != free_.end() && next->first == off + n) {
    n += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      prev->second += n;
      return;
    }
  }
  free_[off] = n;
}

uint64_t Pool::free_bytes() const {
  std::lock_guard l(lock_);
  uint64_t n = 0;
  for (auto &[o, len] : free_) n += len;
  return n;
}

}  // namespace nw
