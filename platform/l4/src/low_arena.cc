// Memory below 4 GiB: chunks mapped with MAP_32BIT, carved into blocks of
// size classes; freed blocks go back to their class.
//
// Under the address sanitizer every mapping is a root region of its leak
// checker: the records here hold the only pointers to heap blocks of
// theirs (a kept-alive TA's agent and its buffer record, for one), and a
// mapping of our own is not scanned otherwise.
#include "kern/low_arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define LOW_ARENA_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOW_ARENA_LSAN 1
#endif
#endif
#ifdef LOW_ARENA_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace kern {

namespace {

constexpr size_t Chunk = 1 << 20;
constexpr unsigned Classes = 12;  // 16 B .. 32 KiB
constexpr size_t Big = size_t(16) << (Classes - 1);

struct Block_hdr {
  uint64_t size_class;  // class index, or ~0 for a block of its own mapping
  uint64_t bytes;
};

struct Arena {
  std::mutex lock;  // guards every field below
  void *free_list[Classes] = {};
  uint8_t *cur = nullptr;
  size_t left = 0;
};

Arena &arena() {
  static auto *a = new Arena;
  return *a;
}

void *map_low(size_t len) {
  void *p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef LOW_ARENA_LSAN
  __lsan_register_root_region(p, len);
#endif
  return p;
}

void unmap_low(void *p, size_t len) {
#ifdef LOW_ARENA_LSAN
  __lsan_unregister_root_region(p, len);
#endif
  ::munmap(p, len);
}

}  // namespace

void *low_alloc(size_t size) {
  size_t need = size + sizeof(Block_hdr);
  if (need > Big) {
    size_t len = (need + 4095) & ~size_t(4095);
    auto *h = static_cast<Block_hdr *>(map_low(len));
    if (!h) return nullptr;
    h->size_class = ~uint64_t{0};
    h->bytes = len;
    return h + 1;
  }
  unsigned c = 0;
  while ((size_t(16) << c) < need) ++c;
  size_t bs = size_t(16) << c;
  Arena &a = arena();
  std::lock_guard l(a.lock);
  void *b = a.free_list[c];
  if (b) {
    memcpy(&a.free_list[c], b, sizeof(void *));
  } else {
    if (a.left < bs) {
      a.cur = static_cast<uint8_t *>(map_low(Chunk));
      if (!a.cur) return nullptr;
      a.left = Chunk;
    }
    b = a.cur;
    a.cur += bs;
    a.left -= bs;
  }
  auto *h = static_cast<Block_hdr *>(b);
  h->size_class = c;
  h->bytes = bs;
  memset(h + 1, 0, bs - sizeof(Block_hdr));
  return h + 1;
}

void low_free(void *p) {
  if (!p) return;
  auto *h = static_cast<Block_hdr *>(p) - 1;
  if (h->size_class == ~uint64_t{0}) {
    unmap_low(h, h->bytes);
    return;
  }
  uint64_t c = h->size_class;
  Arena &a = arena();
  std::lock_guard l(a.lock);
  void *next = a.free_list[c];
  memcpy(h, &next, sizeof(void *));
  a.free_list[c] = h;
}

}  // namespace kern
