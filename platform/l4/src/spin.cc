/*
 * Decides whether a thread about to block should first poll its descriptors in a short busy loop.
 * The limit is settled once, on first use, from the environment and the processor count. All
 * threads of the process then share one budget, one skip count and one spinner count, so what one
 * wait learns shapes the next wait of any thread.
 */
#include "spin.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace kern {

namespace {

uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it reflects a process confined to fewer processors than
  // are online.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return unsigned(CPU_COUNT(&set));
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? unsigned(n) : 1;
}

// limit_us is plain because only the constructor writes it. The atomics are relaxed: they steer a
// heuristic and publish no other data.
struct Spin_state {
  unsigned limit_us = 0;
  std::atomic<unsigned> budget_us{0};  // the next spin's length
  std::atomic<unsigned> spinners{0};
  std::atomic<unsigned> peak{0};
  std::atomic<unsigned> skip{0};  // waits that block at once before the next try

  Spin_state() {
    unsigned us = Spin_default_us;
    if (const char *e = getenv("WY_SPIN_US"); e && *e) {
      long v = strtol(e, nullptr, 10);
      // Text without a leading number parses as 0 and so turns spinning off; 80 is cut to 50.
      us = v <= 0 ? 0 : v > long(Spin_max_us) ? Spin_max_us : unsigned(v);
    }
    // With one processor the thread that would answer cannot run meanwhile.
    if (processors() <= 1) us = 0;
    limit_us = us;
    budget_us = us;
  }
};

Spin_state &state() {
  static Spin_state *s = new Spin_state;  // lives until the process ends
  return *s;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

unsigned spin_limit_us() { return state().limit_us; }
unsigned spin_peak_threads() { return state().peak.load(); }

bool spin_before_wait(pollfd *fds, nfds_t n) {
  Spin_state &s = state();
  if (!s.limit_us) return false;
  // After spins at the shortest saw nothing, some waits block at once.
  for (unsigned k = s.skip.load(std::memory_order_relaxed); k;)
    if (s.skip.compare_exchange_weak(k, k - 1, std::memory_order_relaxed)) return false;
  unsigned budget = s.budget_us.load(std::memory_order_relaxed);
  unsigned now = s.spinners.fetch_add(1, std::memory_order_relaxed) + 1;
  if (now > Spin_threads) {
    s.spinners.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  for (unsigned m = s.peak.load(std::memory_order_relaxed);
       now > m && !s.peak.compare_exchange_weak(m, now, std::memory_order_relaxed);) {
  }
  const uint64_t end = mono_ns() + uint64_t(budget) * 1000;
  bool ready = false;
  for (;;) {
    // A poll that fails counts as not ready, and the loop runs on to its deadline.
    if (::poll(fds, n, 0) > 0) {
      ready = true;
      break;
    }
    if (mono_ns() >= end) break;
    cpu_relax();
  }
  s.spinners.fetch_sub(1, std::memory_order_relaxed);
  // With a limit of 20 the shortest is 2, and fruitless spins run 20, 10, 5, 2; the one at 2 sets
  // the skip count.
  const unsigned shortest = s.limit_us / 8 ? s.limit_us / 8 : 1;
  unsigned next = ready ? s.limit_us : (budget / 2 > shortest ? budget / 2 : shortest);
  if (!ready && budget <= shortest) s.skip.store(Spin_skip, std::memory_order_relaxed);
  s.budget_us.store(next, std::memory_order_relaxed);
  return ready;
}

}  // namespace kern
