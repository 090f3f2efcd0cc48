// Doorbells over the kernel's futexes (shared, not process-private: the
// window is a shared mapping of one memory file in every process).
#include "hw/doorbell.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace hw {

namespace {

uint32_t *word_of(volatile uint32_t *w) { return const_cast<uint32_t *>(w); }

}  // namespace

void doorbell_ring(volatile uint32_t *word) {
  __atomic_add_fetch(word_of(word), 1, __ATOMIC_SEQ_CST);
  ::syscall(SYS_futex, word_of(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

uint32_t doorbell_wait(volatile uint32_t *word, uint32_t seen, int timeout_ms) {
  uint32_t now = __atomic_load_n(word_of(word), __ATOMIC_SEQ_CST);
  if (now != seen) return now;
  timespec ts{timeout_ms / 1000, long(timeout_ms % 1000) * 1000000L};
  ::syscall(SYS_futex, word_of(word), FUTEX_WAIT, seen, timeout_ms < 0 ? nullptr : &ts, nullptr, 0);
  return __atomic_load_n(word_of(word), __ATOMIC_SEQ_CST);
}

}  // namespace hw
