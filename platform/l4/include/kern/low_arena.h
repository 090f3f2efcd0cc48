// Memory below 4 GiB for records whose address serves as a 32-bit id.
#pragma once

#include <cstddef>
#include <new>

namespace kern {

void *low_alloc(size_t size);  // 16-byte aligned; null when exhausted
void low_free(void *p);

// Base for classes whose objects must live below 4 GiB.
struct Low_alloc {
  static void *operator new(size_t size) {
    void *p = low_alloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void operator delete(void *p) { low_free(p); }
};

}  // namespace kern
