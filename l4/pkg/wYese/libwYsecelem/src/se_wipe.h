// Key bytes, shared secrets and their intermediate values are wiped before
// their memory is freed or left: a store through a volatile pointer, which
// the compiler may not drop.
#pragma once

#include <cstddef>
#include <cstdint>

inline void se_wipe(void *p, size_t n) {
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

// A local buffer of key material wiped when it goes out of scope, on every
// path.
template <size_t N>
struct Se_secret {
  uint8_t b[N] = {};
  ~Se_secret() { se_wipe(b, N); }
  uint8_t *data() { return b; }
  const uint8_t *data() const { return b; }
  static constexpr size_t size() { return N; }
};
