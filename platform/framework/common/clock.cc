/*
 * Provides a system time that runs slower or faster than CLOCK_MONOTONIC by one process-wide
 * factor: clock readings are divided by it while sleeps and timeouts are multiplied, so the two
 * agree.
 */
#include "fwk/clock.h"

#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "fwk/types.h"

namespace fwk::clock {

namespace {
std::atomic<double> g_scale{1.0};

uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}
}  // namespace

void set_scale(double s) {
  if (s > 0 && std::isfinite(s)) g_scale = s;
}
double scale() { return g_scale.load(); }

uint64_t now_ns() { return uint64_t(double(mono_ns()) / g_scale.load()); }

void sleep_ns(uint64_t ns) {
  double real = double(ns) * g_scale.load();
  timespec ts;
  ts.tv_sec = time_t(real / 1e9);
  ts.tv_nsec = long(std::fmod(real, 1e9));
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

int real_ms(uint32_t system_ms) {
  if (system_ms == Infinite) return -1;
  // Rounding up keeps a short wait from turning into a zero timeout: 1 ms at scale 0.5 gives 0.5,
  // returned as 1.
  double r = std::ceil(double(system_ms) * g_scale.load());
  return r > 1e9 ? int(1e9) : int(r);
}

uint64_t counter() {
  return uint64_t(double(mono_ns()) / g_scale.load() * (double(Counter_freq) / 1e9));
}

void adopt_env() {
  static std::atomic<bool> done{false};
  // Only the first call reads the environment; text that strtod can't parse gives 0, which
  // set_scale ignores.
  if (done.exchange(true)) return;
  if (const char *e = getenv(Scale_env)) set_scale(strtod(e, nullptr));
}

}  // namespace fwk::clock
