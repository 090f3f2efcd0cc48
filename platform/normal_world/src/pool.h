// The driver's allocator of the client shared-memory pool: first fit over
// 64-byte granules, so that every message starts 8-aligned.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace nw {

class Pool {
 public:
  static constexpr uint64_t Granule = 64;

  Pool(uint64_t base, uint64_t size);
  // A block of at least `len` bytes (one granule for 0), or nothing.
  std::optional<uint64_t> alloc(uint64_t len);
  void free(uint64_t pa, uint64_t len);
  uint64_t free_bytes() const;

 private:
  static uint64_t round(uint64_t len);
  uint64_t base_, size_;
  mutable std::mutex lock_;            // guards free_
  std::map<uint64_t, uint64_t> free_;  // offset -> length of each free run
};

}  // namespace nw
