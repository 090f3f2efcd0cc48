// The recording crypto provider of the crypto adapter's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rec {

struct Call {
  std::string name;
  uint32_t len;  // of the piece, the key or the algorithm
  bool operator==(const Call &o) const { return name == o.name && len == o.len; }
};

std::vector<Call> calls();
// Forgets the calls; the call named `fail` (if any) answers `code`.
void reset(const std::string &fail = "", int code = 0);

}  // namespace rec
