/*
 * Keeps a set of addresses as an ordered map from each half-open range's start to its end. Adding
 * merges and removing splits, so stored ranges stay disjoint and never touch, and a search needs
 * to step back by one entry at most. Both edits return the bytes that really changed, counted
 * through overlap before the map is altered.
 */
#include "hyp/range_set.h"

#include <algorithm>
#include <cstdio>

namespace hyp {

uint64_t Range_set::overlap(uint64_t lo, uint64_t hi) const {
  if (hi <= lo) return 0;
  uint64_t n = 0;
  // The range starting at or before lo may reach into the query, hence the step back.
  auto it = r_.upper_bound(lo);
  if (it != r_.begin()) --it;
  for (; it != r_.end() && it->first < hi; ++it) {
    uint64_t a = std::max(lo, it->first), b = std::min(hi, it->second);
    if (a < b) n += b - a;
  }
  return n;
}

uint64_t Range_set::add(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return 0;
  uint64_t added = (hi - lo) - overlap(lo, hi);
  // Merge with every range that meets or touches [lo, hi).
  auto it = r_.upper_bound(lo);
  // Adding [0x2000, 0x3000) to [0x1000, 0x2000) steps back here, leaves [0x1000, 0x3000) and
  // returns 0x1000.
  if (it != r_.begin() && std::prev(it)->second >= lo) --it;
  while (it != r_.end() && it->first <= hi) {
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
    it = r_.erase(it);
  }
  r_[lo] = hi;
  return added;
}

uint64_t Range_set::remove(uint64_t lo, uint64_t hi) {
  if (hi <= lo) return 0;
  uint64_t removed = overlap(lo, hi);
  auto it = r_.upper_bound(lo);
  if (it != r_.begin()) --it;
  while (it != r_.end() && it->first < hi) {
    uint64_t a = it->first, b = it->second;
    if (b <= lo) {
      ++it;
      continue;
    }
    it = r_.erase(it);
    // Cutting [0x2000, 0x3000) out of [0x1000, 0x4000) puts back both ends: [0x1000, 0x2000) and
    // [0x3000, 0x4000).
    if (a < lo) r_[a] = lo;
    if (b > hi) r_[hi] = b;
  }
  return removed;
}

std::vector<Range> Range_set::ranges() const {
  std::vector<Range> out;
  for (auto &[lo, hi] : r_) out.push_back({lo, hi});
  return out;
}

uint64_t Range_set::bytes() const {
  uint64_t n = 0;
  for (auto &[lo, hi] : r_) n += hi - lo;
  return n;
}

std::string Range_set::str() const {
  if (r_.empty()) return "empty";
  std::string s;
  char buf[64];
  for (auto &[lo, hi] : r_) {
    snprintf(buf, sizeof(buf), "%s[0x%llx, 0x%llx)", s.empty() ? "" : " ",
             static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
    s += buf;
  }
  return s;
}

}  // namespace hyp
