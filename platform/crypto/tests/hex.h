// Hex strings of the tests' vectors (spaces ignored), and a context that
// closes itself.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "wy_crypto.h"

namespace cptest {

using Bytes = std::vector<uint8_t>;

// Pairs digits through hi, where -1 means none is waiting: "2b" gives 2 << 4 | 11 = 0x2b. An
// unpaired last digit is dropped, and other characters are not rejected.
inline Bytes hex(const std::string &s) {
  Bytes out;
  int hi = -1;
  for (char ch : s) {
    if (isspace(static_cast<unsigned char>(ch))) continue;
    int v = isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (tolower(ch) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

struct Ctx {
  // Must stay declared before open_result: members are initialised in this order, and a later null
  // would overwrite the handle just opened.
  wy_cp_ctx *c = nullptr;
  int open_result;
  Ctx(uint32_t cls, uint32_t alg) : open_result(wy_pf_cp_open(&c, cls, alg)) {}
  ~Ctx() { wy_pf_cp_close(c); }
  Ctx(const Ctx &) = delete;
  Ctx &operator=(const Ctx &) = delete;
  operator wy_cp_ctx *() const { return c; }
};

}  // namespace cptest
