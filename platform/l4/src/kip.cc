// The kernel info page, the layer's state page and the clock.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "boot_wire.h"
#include "internal.h"
#include "kern/boot.h"
#include "kern/kip.h"

namespace kern {

namespace {

// Keeps two pages of one memfd mapped: the first holds the config and clock words, the second the
// state with its lock. kip_create makes the memfd and kip_adopt maps one handed in; until either
// has run, the pointers are null. Times come from the monotonic clock divided by one scale, and
// sleeps multiply by it to get back to real time.
constexpr size_t Page = 4096;

struct Kip_maps {
  int fd = -1;
  const volatile uint8_t *ro = nullptr;  // the programs' view
  volatile uint8_t *rw = nullptr;        // the boot's alias
  Kern_state *state = nullptr;
};

Kip_maps &km() {
  static Kip_maps m;
  return m;
}

void map_all(int fd) {
  Kip_maps &m = km();
  m.fd = fd;
  void *ro = ::mmap(nullptr, Page, PROT_READ, MAP_SHARED, fd, 0);
  void *rw = ::mmap(nullptr, Page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  void *st = ::mmap(nullptr, Page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, Page);
  if (ro == MAP_FAILED || rw == MAP_FAILED || st == MAP_FAILED) {
    report("cannot map the kernel info page");
    ::abort();
  }
  m.ro = static_cast<const volatile uint8_t *>(ro);
  m.rw = static_cast<volatile uint8_t *>(rw);
  m.state = static_cast<Kern_state *>(st);
}

std::atomic<double> g_scale{1.0};

uint64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

}  // namespace

void kip_create() {
  int fd = ::memfd_create("kip", MFD_CLOEXEC);
  // Growing the file fills it with zeros, so the lock in the second page starts free.
  if (fd < 0 || ::ftruncate(fd, 2 * Page) != 0) {
    report("cannot make the kernel info page");
    ::abort();
  }
  map_all(fd);
  // Log threshold from the environment of the boot (debug by default).
  unsigned thr = 2;
  // Only the low three bits count: "9" gives 1, and text that is no number gives 0.
  if (const char *e = getenv("WY_LOG_THRESHOLD")) thr = unsigned(atoi(e)) & 7;
  kip_set_config(uint64_t{thr} << Kip_cfg::Log_shift);
}

void kip_adopt(int fd) { map_all(fd); }
int kip_fd() { return km().fd; }

const volatile uint8_t *kip() {
  boot();
  return km().ro;
}

volatile uint8_t *kip_writable() {
  boot();
  return km().rw;
}

// Replaces the whole word and doesn't call boot(), so the page must already be mapped.
void kip_set_config(uint64_t v) {
  *reinterpret_cast<volatile uint64_t *>(km().rw + Kip_off::Config) = v;
}

void kip_set_log_threshold(unsigned level) {
  boot();
  uint64_t c = kip_config();
  c = (c & ~Kip_cfg::Log_mask) | ((uint64_t{level} & 7) << Kip_cfg::Log_shift);
  kip_set_config(c);
}

uint64_t kip_clock() {
  boot();
  uint64_t t = now_us();
  *reinterpret_cast<volatile uint64_t *>(km().rw + Kip_off::Clock) = t;
  return t;
}

Kern_state *kern_state() {
  boot();
  return km().state;
}

Kern_state *kern_state_raw() { return km().state; }

void kern_state_lock() {
  auto &l = kern_state()->lock;
  uint32_t expect = 0;
  while (!l.compare_exchange_weak(expect, 1, std::memory_order_acquire)) {
    // A failed exchange stores the value it saw in `expect`. Left at 1, the next try would match a
    // lock that is still held.
    expect = 0;
    usleep(10);
  }
}

void kern_state_unlock() { kern_state()->lock.store(0, std::memory_order_release); }

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------

void set_time_scale(double scale) {
  if (scale > 0 && std::isfinite(scale)) g_scale = scale;
}
double time_scale() { return g_scale.load(); }

uint64_t now_us() { return uint64_t(double(mono_ns()) / 1000.0 / g_scale.load()); }

// Rounds up so that a short wait doesn't become zero: 3 ms at scale 0.5 is 1.5, hence 2. The cap
// keeps the result within an int, which poll_ms casts to.
int64_t real_ms(uint64_t system_ms) {
  double r = std::ceil(double(system_ms) * g_scale.load());
  return r > 1e9 ? int64_t(1e9) : int64_t(r);
}

void sleep_us(uint64_t us) {
  double real = double(us) * g_scale.load();
  timespec ts;
  ts.tv_sec = time_t(real / 1e6);
  ts.tv_nsec = long(std::fmod(real, 1e6) * 1000.0);
  // When a signal interrupts the sleep, `ts` receives the time left, so the loop sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void sleep_ms(uint64_t ms) { sleep_us(ms * 1000); }

uint64_t counter() {
  // 24 ticks per (scaled) microsecond.
  return uint64_t(double(mono_ns()) / 1000.0 / g_scale.load() * (Counter_freq / 1000000.0));
}

}  // namespace kern
