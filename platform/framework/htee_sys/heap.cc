// The program heap: malloc and its siblings over the heap region the kernel
// gave the program (Heap_env), so that every heap buffer has a physical
// address (HTEE_VAToPA, DMA). Linked into framework programs only.
//
// Pages of the region are either free runs, runs of one large block, or
// slabs of one small size class (16 to 2048 bytes). A page map at the
// region's start says which. Free runs are coalesced on free.
//
// In the sanitizer build these definitions still take malloc's place, so the
// heap stays the region; blocks are poisoned outside what was asked and when
// freed, and the region is a root for the leak checker. Memory the
// sanitizer's runtime allocated itself (its own strdup and friends, C++
// operator new) is handed back to it.
// The heap runs before the sanitizer's runtime has started (the dynamic
// loader allocates early), so it calls nothing the runtime intercepts: no
// string functions (loops that the compiler must not turn into such calls),
// no number parsing, no mmap but through the system call.
#pragma GCC optimize("no-tree-loop-distribute-patterns")

#include <errno.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "../common/wire.h"
#include "host.h"

#if defined(__SANITIZE_ADDRESS__)
#define HEAP_ASAN 1
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define NO_ASAN __attribute__((no_sanitize_address))
#else
#define HEAP_ASAN 0
#define NO_ASAN
#endif

extern char **environ;

namespace {

constexpr uintptr_t Pg = 4096;
constexpr unsigned Classes = 8;  // 16 .. 2048
constexpr uint32_t Kind_shift = 28;
constexpr uint32_t Free_head = 1u << Kind_shift, Free_tail = 2u << Kind_shift,
                   Large = 3u << Kind_shift, Large_cont = 4u << Kind_shift, Slab = 5u << Kind_shift,
                   Meta = 6u << Kind_shift;
constexpr uint32_t Kind_mask = 0xFu << Kind_shift, Val_mask = ~Kind_mask;
constexpr size_t Fallback_size = 64u << 20;

struct Run {
  Run *prev, *next;
  uintptr_t pages;
};

struct Heap {
  uintptr_t base = 0, size = 0, pages = 0;
  uint32_t *pmap = nullptr;
  Run *runs = nullptr;
  void *free_list[Classes] = {};
  bool ready = false;
};

Heap g;
// A spin lock: the runtime intercepts pthread's mutexes too.
std::atomic_flag g_mu = ATOMIC_FLAG_INIT;
NO_ASAN void lock() {
  while (g_mu.test_and_set(std::memory_order_acquire)) syscall(SYS_sched_yield);
}
NO_ASAN void unlock() { g_mu.clear(std::memory_order_release); }
// Set by this file's constructor, which runs after the sanitizer's runtime
// has started: before that (the dynamic loader allocates early) blocks are
// handed out unpoisoned.
[[maybe_unused]] bool g_checked = false;

NO_ASAN bool ours(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return g.ready && a >= g.base && a < g.base + g.size;
}

// Allocations made before the environment can be read (the sanitizer's
// runtime allocates while the dynamic loader still relocates) come from a
// small arena of their own; they are never freed.
constexpr size_t Boot_size = 256 * 1024;
alignas(4096) unsigned char g_boot[Boot_size];
size_t g_boot_used = 0;

NO_ASAN bool in_boot(const void *p) {
  auto *b = static_cast<const unsigned char *>(p);
  return b >= g_boot && b < g_boot + Boot_size;
}

// 16 bytes before each block hold its size.
NO_ASAN void *boot_alloc(size_t size, size_t align) {
  size_t start = (g_boot_used + 16 + align - 1) & ~(align - 1);
  if (start + size > Boot_size) return nullptr;
  g_boot_used = start + size;
  __builtin_memcpy(g_boot + start - 16, &size, sizeof size);
  return g_boot + start;
}

NO_ASAN size_t boot_size(const void *p) {
  size_t n;
  __builtin_memcpy(&n, static_cast<const unsigned char *>(p) - 16, sizeof n);
  return n;
}

NO_ASAN void fill_zero(void *p, size_t n) {
  auto *b = static_cast<unsigned char *>(p);
  for (size_t i = 0; i < n; ++i) b[i] = 0;
}

NO_ASAN void copy_bytes(void *d, const void *s, size_t n) {
  auto *o = static_cast<unsigned char *>(d);
  auto *i = static_cast<const unsigned char *>(s);
  for (size_t k = 0; k < n; ++k) o[k] = i[k];
}

// A decimal or 0x number at *s, which moves past it and one separator.
NO_ASAN uint64_t number(const char **s) {
  const char *p = *s;
  uint64_t v = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    for (p += 2;; ++p) {
      char c = *p;
      unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0') : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10) : 16;
      if (d > 15) break;
      v = v * 16 + d;
    }
  } else {
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + uint64_t(*p - '0');
  }
  if (*p) ++p;
  *s = p;
  return v;
}

NO_ASAN void *map_raw(void *at, size_t len, int prot, int flags, int fd, uint64_t off) {
  long r = syscall(SYS_mmap, at, len, prot, flags, fd, off);
  return r < 0 && r > -4096 ? MAP_FAILED : reinterpret_cast<void *>(r);
}

NO_ASAN void run_insert(uintptr_t first, uintptr_t n) {
  Run *r = reinterpret_cast<Run *>(g.base + first * Pg);
  r->prev = nullptr;
  r->next = g.runs;
  r->pages = n;
  if (g.runs) g.runs->prev = r;
  g.runs = r;
  g.pmap[first] = Free_head | uint32_t(n);
  if (n > 1) g.pmap[first + n - 1] = Free_tail | uint32_t(n);
}

NO_ASAN void run_remove(Run *r) {
  if (r->prev) r->prev->next = r->next; else g.runs = r->next;
  if (r->next) r->next->prev = r->prev;
}

NO_ASAN void init_locked() {
  if (g.ready || !environ) return;
  uintptr_t base = 0, size = 0;
  if (const char *e = getenv(fwk::wire::Heap_env)) {
    int fd = int(number(&e));
    uint64_t off = number(&e);
    uint64_t sz = number(&e);
    uint64_t va = number(&e);
    // A program ends with the kernel that started it.
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() == 1) syscall(SYS_exit_group, 1);
    fwk::detail::reserve_window();
    void *p = map_raw(reinterpret_cast<void *>(va), sz, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, off);
    syscall(SYS_close, fd);
    if (p != MAP_FAILED) {
      base = uintptr_t(p);
      size = sz;
    }
  }
  if (!base) {  // not started by the kernel: an ordinary anonymous heap
    void *p = map_raw(nullptr, Fallback_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    if (p == MAP_FAILED) return;
    base = uintptr_t(p);
    size = Fallback_size;
  }
  g.base = base;
  g.size = size & ~(Pg - 1);
  g.pages = g.size / Pg;
  g.pmap = reinterpret_cast<uint32_t *>(base);
  uintptr_t meta = (g.pages * sizeof(uint32_t) + Pg - 1) / Pg;
  fill_zero(g.pmap, meta * Pg);
  for (uintptr_t i = 0; i < meta; ++i) g.pmap[i] = Meta;
  if (g.pages > meta) run_insert(meta, g.pages - meta);
  g.ready = true;
}

#if HEAP_ASAN
// From here on blocks are poisoned outside what was asked and when freed;
// the free pages are poisoned now, and the region becomes a root of the
// leak checker.
__attribute__((constructor(101))) NO_ASAN void start_checking() {
  lock();
  init_locked();
  if (g.ready) {
    __lsan_register_root_region(reinterpret_cast<void *>(g.base), g.size);
    for (Run *r = g.runs; r; r = r->next)
      ASAN_POISON_MEMORY_REGION(reinterpret_cast<char *>(r) + sizeof(Run), r->pages * Pg - sizeof(Run));
    g_checked = true;
  }
  unlock();
}
#endif

// Pages for a large block, the start aligned to `align` (a multiple of Pg).
NO_ASAN void *alloc_pages(uintptr_t n, uintptr_t align) {
  for (Run *r = g.runs; r; r = r->next) {
    uintptr_t first = (uintptr_t(r) - g.base) / Pg;
    uintptr_t start = first;
    uintptr_t a = align / Pg;
    if (a > 1) start = (first + a - 1) / a * a;
    if (start + n > first + r->pages) continue;
    uintptr_t total = r->pages;
    run_remove(r);
    if (start > first) run_insert(first, start - first);
    if (start + n < first + total) run_insert(start + n, first + total - start - n);
    g.pmap[start] = Large | uint32_t(n);
    for (uintptr_t i = 1; i < n; ++i) g.pmap[start + i] = Large_cont;
    return reinterpret_cast<void *>(g.base + start * Pg);
  }
  return nullptr;
}

NO_ASAN void free_pages(uintptr_t first, uintptr_t n) {
  // Merge with the free run before and the one after.
  if (first > 0) {
    uint32_t e = g.pmap[first - 1];
    uintptr_t m = 0;
    if ((e & Kind_mask) == Free_tail) m = e & Val_mask;
    else if (e == (Free_head | 1u)) m = 1;
    if (m) {
      uintptr_t lf = first - m;
      run_remove(reinterpret_cast<Run *>(g.base + lf * Pg));
      g.pmap[lf] = 0;
      g.pmap[first - 1] = 0;
      first = lf;
      n += m;
    }
  }
  if (first + n < g.pages) {
    uint32_t e = g.pmap[first + n];
    if ((e & Kind_mask) == Free_head) {
      uintptr_t m = e & Val_mask;
      run_remove(reinterpret_cast<Run *>(g.base + (first + n) * Pg));
      g.pmap[first + n] = 0;
      g.pmap[first + n + m - 1] = 0;
      n += m;
    }
  }
  for (uintptr_t i = 0; i < n; ++i) g.pmap[first + i] = 0;
  run_insert(first, n);
}

NO_ASAN unsigned class_of(size_t need) {
  unsigned c = 0;
  while ((size_t(16) << c) < need) ++c;
  return c;
}

NO_ASAN void *alloc_small(unsigned c) {
  size_t bs = size_t(16) << c;
  if (!g.free_list[c]) {
    void *page = alloc_pages(1, Pg);
    if (!page) return nullptr;
    g.pmap[(uintptr_t(page) - g.base) / Pg] = Slab | c;
    // Thread the page's blocks onto the class's list, lowest address first.
    char *p = static_cast<char *>(page);
    for (size_t off = Pg; off >= bs; off -= bs) {
      void *b = p + off - bs;
      __builtin_memcpy(b, &g.free_list[c], sizeof(void *));
      g.free_list[c] = b;
    }
  }
  void *b = g.free_list[c];
  __builtin_memcpy(&g.free_list[c], b, sizeof(void *));
  return b;
}

NO_ASAN size_t usable_locked(const void *p) {
  uintptr_t i = (uintptr_t(p) - g.base) / Pg;
  uint32_t e = g.pmap[i];
  if ((e & Kind_mask) == Slab) return size_t(16) << (e & Val_mask);
  if ((e & Kind_mask) == Large) return (e & Val_mask) * Pg - (uintptr_t(p) - g.base - i * Pg);
  return 0;
}

NO_ASAN void *heap_alloc(size_t size, size_t align) {
  if (align < 16) align = 16;
  if (align & (align - 1)) return nullptr;
  if (size > (size_t(1) << 40)) return nullptr;
  size_t need = size ? size : 1;
  lock();
  init_locked();
  void *p = nullptr;
  size_t block = 0;
  if (!g.ready) {
    p = boot_alloc(need, align);
  } else {
    size_t want = need > align ? need : align;
    if (want <= 2048) {
      unsigned c = class_of(want);
      p = alloc_small(c);
      block = size_t(16) << c;
    } else {
      uintptr_t n = (need + Pg - 1) / Pg;
      p = alloc_pages(n, align > Pg ? align : Pg);
      block = n * Pg;
    }
  }
  unlock();
  if (!p) {
    errno = ENOMEM;
    return nullptr;
  }
#if HEAP_ASAN
  if (g_checked) {
    ASAN_UNPOISON_MEMORY_REGION(p, need);
    if (block > need) ASAN_POISON_MEMORY_REGION(static_cast<char *>(p) + need, block - need);
  }
#else
  (void)block;
#endif
  return p;
}

#if HEAP_ASAN
template <typename F>
F next_fn(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#endif

NO_ASAN void heap_free(void *p) {
  if (!p || in_boot(p)) return;
  if (!ours(p)) {
#if HEAP_ASAN
    static auto real_free = next_fn<void (*)(void *)>("free");
    if (real_free) real_free(p);
#endif
    return;
  }
  lock();
  uintptr_t i = (uintptr_t(p) - g.base) / Pg;
  uint32_t e = g.pmap[i];
  size_t block = 0;
  if ((e & Kind_mask) == Slab) {
    unsigned c = e & Val_mask;
    block = size_t(16) << c;
    __builtin_memcpy(p, &g.free_list[c], sizeof(void *));
    g.free_list[c] = p;
  } else if ((e & Kind_mask) == Large && uintptr_t(p) == g.base + i * Pg) {
    block = (e & Val_mask) * Pg;
    free_pages(i, e & Val_mask);
  }
  unlock();
#if HEAP_ASAN
  if (block && g_checked) ASAN_POISON_MEMORY_REGION(p, block);
#else
  (void)block;
#endif
}

}  // namespace

extern "C" {

NO_ASAN void *malloc(size_t size) { return heap_alloc(size, 16); }

NO_ASAN void free(void *p) { heap_free(p); }

NO_ASAN void *calloc(size_t n, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = heap_alloc(total, 16);
  if (p) fill_zero(p, total);
  return p;
}

NO_ASAN size_t malloc_usable_size(void *p) {
  if (!p) return 0;
  if (in_boot(p)) return boot_size(p);
  if (!ours(p)) {
#if HEAP_ASAN
    static auto real = next_fn<size_t (*)(void *)>("malloc_usable_size");
    return real ? real(p) : 0;
#else
    return 0;
#endif
  }
  lock();
  size_t n = usable_locked(p);
  unlock();
#if HEAP_ASAN
  // Only what was asked for is addressable.
  const void *bad = g_checked ? __asan_region_is_poisoned(p, n) : nullptr;
  if (bad) n = size_t(static_cast<const char *>(bad) - static_cast<char *>(p));
#endif
  return n;
}

NO_ASAN void *realloc(void *p, size_t size) {
  if (!p) return malloc(size);
  if (!ours(p) && !in_boot(p)) {
#if HEAP_ASAN
    static auto real = next_fn<void *(*)(void *, size_t)>("realloc");
    return real ? real(p, size) : nullptr;
#else
    return nullptr;
#endif
  }
  if (size == 0) {
    free(p);
    return nullptr;
  }
  size_t old = malloc_usable_size(p);
  void *q = heap_alloc(size, 16);
  if (!q) return nullptr;
  copy_bytes(q, p, old < size ? old : size);
  free(p);
  return q;
}

NO_ASAN void *reallocarray(void *p, size_t n, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, total);
}

NO_ASAN void *memalign(size_t align, size_t size) { return heap_alloc(size, align); }

NO_ASAN void *aligned_alloc(size_t align, size_t size) { return heap_alloc(size, align); }

NO_ASAN int posix_memalign(void **out, size_t align, size_t size) {
  if (align < sizeof(void *) || (align & (align - 1))) return EINVAL;
  void *p = heap_alloc(size, align);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

NO_ASAN void *valloc(size_t size) { return heap_alloc(size, Pg); }

NO_ASAN void *pvalloc(size_t size) { return heap_alloc((size + Pg - 1) & ~(Pg - 1), Pg); }

}  // extern "C"
