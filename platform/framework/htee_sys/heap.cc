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
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <signal.h>
#include <unistd.h>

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
pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;

inline bool ours(const void *p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return g.ready && a >= g.base && a < g.base + g.size;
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

void init_locked() {
  if (g.ready) return;
  uintptr_t base = 0, size = 0;
  if (const char *e = getenv(fwk::wire::Heap_env)) {
    char *s;
    int fd = int(strtol(e, &s, 0));
    uint64_t off = strtoull(s + 1, &s, 0);
    uint64_t sz = strtoull(s + 1, &s, 0);
    uint64_t va = strtoull(s + 1, &s, 0);
    // A program ends with the kernel that started it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(1);
    fwk::detail::reserve_window();
    void *p = mmap(reinterpret_cast<void *>(va), sz, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                   off_t(off));
    ::close(fd);
    if (p != MAP_FAILED) {
      base = uintptr_t(p);
      size = sz;
    }
  }
  if (!base) {  // not started by the kernel: an ordinary anonymous heap
    void *p = mmap(nullptr, Fallback_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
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
  memset(g.pmap, 0, meta * Pg);
  for (uintptr_t i = 0; i < meta; ++i) g.pmap[i] = Meta;
  if (g.pages > meta) run_insert(meta, g.pages - meta);
  g.ready = true;
#if HEAP_ASAN
  __lsan_register_root_region(reinterpret_cast<void *>(g.base), g.size);
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(g.base + meta * Pg), g.size - meta * Pg);
#endif
}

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

unsigned class_of(size_t need) {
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
      memcpy(b, &g.free_list[c], sizeof(void *));
      g.free_list[c] = b;
    }
  }
  void *b = g.free_list[c];
  memcpy(&g.free_list[c], b, sizeof(void *));
  return b;
}

size_t usable_locked(const void *p) {
  uintptr_t i = (uintptr_t(p) - g.base) / Pg;
  uint32_t e = g.pmap[i];
  if ((e & Kind_mask) == Slab) return size_t(16) << (e & Val_mask);
  if ((e & Kind_mask) == Large) return (e & Val_mask) * Pg - (uintptr_t(p) - g.base - i * Pg);
  return 0;
}

void *heap_alloc(size_t size, size_t align) {
  if (align < 16) align = 16;
  if (align & (align - 1)) return nullptr;
  if (size > (size_t(1) << 40)) return nullptr;
  size_t need = size ? size : 1;
  pthread_mutex_lock(&g_mu);
  init_locked();
  void *p = nullptr;
  size_t block = 0;
  if (g.ready) {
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
  pthread_mutex_unlock(&g_mu);
  if (!p) {
    errno = ENOMEM;
    return nullptr;
  }
#if HEAP_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, need);
  if (block > need) ASAN_POISON_MEMORY_REGION(static_cast<char *>(p) + need, block - need);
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
  if (!p) return;
  if (!ours(p)) {
#if HEAP_ASAN
    static auto real_free = next_fn<void (*)(void *)>("free");
    if (real_free) real_free(p);
#endif
    return;
  }
  pthread_mutex_lock(&g_mu);
  uintptr_t i = (uintptr_t(p) - g.base) / Pg;
  uint32_t e = g.pmap[i];
  size_t block = 0;
  if ((e & Kind_mask) == Slab) {
    unsigned c = e & Val_mask;
    block = size_t(16) << c;
    memcpy(p, &g.free_list[c], sizeof(void *));
    g.free_list[c] = p;
  } else if ((e & Kind_mask) == Large && uintptr_t(p) == g.base + i * Pg) {
    block = (e & Val_mask) * Pg;
    free_pages(i, e & Val_mask);
  }
  pthread_mutex_unlock(&g_mu);
#if HEAP_ASAN
  if (block) ASAN_POISON_MEMORY_REGION(p, block);
#else
  (void)block;
#endif
}

}  // namespace

extern "C" {

void *malloc(size_t size) { return heap_alloc(size, 16); }

void free(void *p) { heap_free(p); }

void *calloc(size_t n, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = heap_alloc(total, 16);
  if (p) memset(p, 0, total);
  return p;
}

size_t malloc_usable_size(void *p) {
  if (!p) return 0;
  if (!ours(p)) {
#if HEAP_ASAN
    static auto real = next_fn<size_t (*)(void *)>("malloc_usable_size");
    return real ? real(p) : 0;
#else
    return 0;
#endif
  }
  pthread_mutex_lock(&g_mu);
  size_t n = usable_locked(p);
  pthread_mutex_unlock(&g_mu);
#if HEAP_ASAN
  // Only what was asked for is addressable.
  const void *bad = __asan_region_is_poisoned(p, n);
  if (bad) n = size_t(static_cast<const char *>(bad) - static_cast<char *>(p));
#endif
  return n;
}

void *realloc(void *p, size_t size) {
  if (!p) return malloc(size);
  if (!ours(p)) {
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
  memcpy(q, p, old < size ? old : size);
  free(p);
  return q;
}

void *reallocarray(void *p, size_t n, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(n, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, total);
}

void *memalign(size_t align, size_t size) { return heap_alloc(size, align); }

void *aligned_alloc(size_t align, size_t size) { return heap_alloc(size, align); }

int posix_memalign(void **out, size_t align, size_t size) {
  if (align < sizeof(void *) || (align & (align - 1))) return EINVAL;
  void *p = heap_alloc(size, align);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

void *valloc(size_t size) { return heap_alloc(size, Pg); }

void *pvalloc(size_t size) { return heap_alloc((size + Pg - 1) & ~(Pg - 1), Pg); }

}  // extern "C"
