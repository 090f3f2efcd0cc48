// The CPU's data cache maintenance by virtual address, as libwYmap uses it.
// On the Arm target these are the instructions themselves; a host build
// has coherent caches, so the line operations do nothing there.
#pragma once

#include <atomic>
#include <cstdint>

namespace wymap::cpu {

inline uint64_t ctr_el0() {
#if defined(__aarch64__)
  uint64_t v;
  asm volatile("mrs %0, ctr_el0" : "=r"(v));
  return v;
#else
  return uint64_t{4} << 16;  // 64-byte data cache lines
#endif
}

// Barrier, inner shareable.
inline void dsb_ish() {
#if defined(__aarch64__)
  asm volatile("dsb ish" ::: "memory");
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Clean and invalidate one line to the point of coherency.
inline void dc_civac(uint64_t va) {
#if defined(__aarch64__)
  asm volatile("dc civac, %0" ::"r"(va) : "memory");
#else
  (void)va;
#endif
}

}  // namespace wymap::cpu
