// The locked heap, the byte loops and the text print.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kern/kip.h"
#include "sys_internal.h"
#include "wy_sys.h"

namespace {

// The heap lock: 1 free, 0 held. Taken and given back by compare-and-swap,
// with a 10 us pause between failed tries.
std::atomic<uint32_t> g_heap_lock{1};
constexpr uint64_t Heap_retry_us = 10;

void swap_lock(uint32_t from, uint32_t to) {
  for (;;) {
    // A failed compare-and-swap writes the value it saw into expected, so it is set again on each
    // turn; otherwise the next try could swap from the wrong state.
    uint32_t expected = from;
    if (g_heap_lock.compare_exchange_weak(expected, to, std::memory_order_acq_rel)) return;
    kern::sleep_us(Heap_retry_us);
  }
}

// The destructor runs after the return expression, so the allocator call is finished before the
// lock goes back. Holds do not nest: a second one on the same thread waits for ever.
struct Heap_hold {
  Heap_hold() { swap_lock(1, 0); }
  ~Heap_hold() { swap_lock(0, 1); }
};

constexpr size_t Log_buf = 200;

}  // namespace

extern "C" void *wy_sys_malloc(size_t size) {
  Heap_hold h;
  return malloc(size);
}

extern "C" void *wy_sys_realloc(void *p, size_t size) {
  Heap_hold h;
  return realloc(p, size);
}

extern "C" void wy_sys_free(void *p) {
  Heap_hold h;
  free(p);
}

extern "C" size_t wy_sys_strlen(const char *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

extern "C" void *wy_sys_memcpy(void *dst, const void *src, size_t n) {
  if (!dst && !src) return nullptr;
  auto *d = static_cast<uint8_t *>(dst);
  auto *s = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
  return dst;
}

extern "C" void *wy_sys_memset(void *dst, int c, size_t n) {
  auto *d = static_cast<uint8_t *>(dst);
  for (size_t i = 0; i < n; ++i) d[i] = uint8_t(c);
  return dst;
}

extern "C" int wy_sys_log_va(const char *fmt, va_list ap) {
  char buf[Log_buf];
  memset(buf, 0, sizeof(buf));
  // Text beyond 199 characters is cut; the last byte is kept for the terminator.
  vsnprintf(buf, sizeof(buf), fmt, ap);
  // Passed through %s so that a percent sign in the finished text is not read as a format again.
  wysys::print("%s", buf);
  return 0;
}
