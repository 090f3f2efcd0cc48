// A set of addresses kept as disjoint half-open ranges: the stand-in's model
// of a translation table (which pages are mapped), and its bookkeeping of
// what it mapped into its own process.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace hyp {

struct Range {
  uint64_t lo, hi;  // [lo, hi)
  bool operator==(const Range &) const = default;
};

class Range_set {
 public:
  Range_set() = default;
  explicit Range_set(const std::vector<Range> &rs) {
    for (const Range &r : rs) add(r.lo, r.hi);
  }

  // Adds [lo, hi); answers the bytes that were not in the set before.
  uint64_t add(uint64_t lo, uint64_t hi);
  // Removes [lo, hi); answers the bytes that were in the set.
  uint64_t remove(uint64_t lo, uint64_t hi);
  // Bytes of [lo, hi) in the set.
  uint64_t overlap(uint64_t lo, uint64_t hi) const;
  bool contains(uint64_t addr) const { return overlap(addr, addr + 1) == 1; }

  std::vector<Range> ranges() const;
  uint64_t bytes() const;
  bool empty() const { return r_.empty(); }
  bool operator==(const Range_set &) const = default;

  // "[0x40000000, 0x40002000) [0x48000000, 0x48001000)", or "empty".
  std::string str() const;

 private:
  std::map<uint64_t, uint64_t> r_;  // lo -> hi, disjoint and not touching
};

}  // namespace hyp
