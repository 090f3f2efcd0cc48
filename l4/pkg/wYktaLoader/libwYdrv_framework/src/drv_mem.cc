// The driver's memory: physical regions, its clients' buffers, contiguous
// allocations, the C library's heap and string functions, caches, and the
// secure monitor.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "drv_internal.h"
#include "kern/mem.h"
#include "wy_log.h"
#include "wy_pf_mm.h"
#include "wy_sys.h"

namespace {

constexpr uint64_t Page = 4096;

// The dataspace of each contiguous allocation, by its address: a driver
// may hold several, and each is freed by its own address.
std::map<uintptr_t, wy_cap_t> g_contiguous;

// [va, va + size) as whole client pages: false when it is empty or wraps.
bool page_range(uint64_t va, uint64_t size, uint64_t *offset, uint64_t *length) {
  // Besides the empty range, two overflows are refused: a `va + size` that wraps, and an end
  // within the last page of the address space, which would wrap to 0 when rounded up. Otherwise
  // the result covers every page touched: va 0x1FF8 with size 16 gives offset 0x1000 and length
  // 0x2000.
  if (size == 0 || size > UINT64_MAX - va || va + size > UINT64_MAX - (Page - 1)) return false;
  *offset = va & ~(Page - 1);
  *length = ((va + size + Page - 1) & ~(Page - 1)) - *offset;
  return true;
}

}  // namespace

extern "C" {

HSEE_EXPORT int hsee_mmap_region(uint64_t pa, void **va, uint32_t size, uint32_t flags) {
  // The executable bit is logged and then dropped; the region is still mapped with the remaining
  // flags, so a caller sees success without execute rights.
  if (flags & HSEE_MAP_EXECUTABLE) WY_LOG_ERR("hsee_mmap_region : HSEE_MAP_EXECUTABLE not supported\n\n");
  uint32_t m = 0;
  if (flags & HSEE_MAP_READABLE) m |= WY_MM_READ;
  if (flags & HSEE_MAP_WRITABLE) m |= WY_MM_WRITE;
  if (flags & (HSEE_MAP_UNCACHED | HSEE_MAP_UNCACHED2)) m |= WY_MM_UNCACHED;
  if (flags & HSEE_MAP_NONSECURE) m |= WY_MM_NONSECURE;
  if (wy_pf_mm_map_s_drm(pa, size, m, va) != 0) {
    WY_LOG_ERR("map phys memory fail\n\n");
    return -1;
  }
  return 0;
}

HSEE_EXPORT int hsee_unmmap_region(void *va) {
  if (wy_pf_mm_unmap_s_drm(va) != 0) {
    WY_LOG_ERR("unmap phys memory fail\n\n");
    return -1;
  }
  return 0;
}

HSEE_EXPORT int hsee_map_user(void **out, uint64_t client_va, uint64_t size, uint32_t flags) {
  Driver_session *s = Drv::current_session();
  if (!s) {
    WY_LOG_ERR("failed to get driver session\n\n");
    return -1;
  }
  // An attach of size 0 would be the whole dataspace: all of the client.
  uint64_t offset, length;
  if (!out || !page_range(client_va, size, &offset, &length)) {
    WY_LOG_ERR("failed(%d) to map user buffer\n\n", int(kern::Err::Inval));
    return -1;
  }
  // Flags of 0 ask for a writable mapping. With other flags the write bit alone decides, and read
  // access is given even when HSEE_MAP_READABLE is missing.
  bool writable = flags == 0 || (flags & HSEE_MAP_WRITABLE);
  void *base = nullptr;
  // The client's page address serves as the offset into its Usermap_dataspace, so no translation
  // of `client_va` is needed here.
  long r = kern::rm_attach(&base, length, kern::Rm_flags::Search | kern::Rm_flags::R | (writable ? kern::Rm_flags::W : 0),
                           s->usermap, offset, 12);
  if (r != 0) {
    WY_LOG_ERR("failed(%d) to map user buffer\n\n", int(r));
    return -1;
  }
  *out = static_cast<uint8_t *>(base) + (client_va & (Page - 1));
  return 0;
}

HSEE_EXPORT int hsee_unmap_user(void *va) {
  // Masking undoes the in-page offset that hsee_map_user added to the attach address: a pointer
  // ending in 0xFF8 leads back to the start of its mapping.
  auto page = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(va) & ~(Page - 1));
  long r = kern::rm_detach(page);
  if (r != 0) {
    WY_LOG_ERR("failed(%d) to unmap user buffer\n\n", int(r));
    return -1;
  }
  return 0;
}

HSEE_EXPORT int hsee_continuous_mem_alloc(uint64_t size, void **va, uint64_t *pa) {
  wy_cap_t ds;
  int r = wy_sys_phy_mem_alloc(size, &ds, va, pa);
  // Recorded on success alone, because `ds` and `*va` need not hold a usable value after a
  // failure.
  if (r == 0) g_contiguous[reinterpret_cast<uintptr_t>(*va)] = ds;
  return r;
}

HSEE_EXPORT int hsee_continuous_mem_free(void *va) {
  auto it = g_contiguous.find(reinterpret_cast<uintptr_t>(va));
  if (it == g_contiguous.end()) {
    WY_LOG_ERR("no contiguous memory at 0x%lx\n", (unsigned long)reinterpret_cast<uintptr_t>(va));
    return -1;
  }
  wy_cap_t ds = it->second;
  // The capability is copied out before the erase ends the iterator's life. The entry goes before
  // the call below, so a second free of this address is answered -1 whatever that call returned.
  g_contiguous.erase(it);
  return wy_sys_phy_mem_free(ds, va);
}

HSEE_EXPORT void *hsee_malloc(size_t size) { return malloc(size); }
HSEE_EXPORT void *hsee_realloc(void *p, size_t size) { return realloc(p, size); }
HSEE_EXPORT void hsee_free(void *p) { free(p); }
HSEE_EXPORT size_t hsee_strlen(const char *s) { return strlen(s); }
HSEE_EXPORT void *hsee_memcpy(void *dst, const void *src, size_t n) { return memcpy(dst, src, n); }
HSEE_EXPORT void *hsee_memset(void *dst, int c, size_t n) { return memset(dst, c, n); }

// Copies exactly n bytes: a NUL in `src` does not stop it and none is added, so both buffers must
// hold n bytes.
HSEE_EXPORT char *hsee_strncpy(char *dst, const char *src, size_t n) {
  memcpy(dst, src, n);
  return dst;
}

// The cache calls take a start and an end address, so the size is turned into `va + size`.
HSEE_EXPORT void hsee_clean_dcache_range(uintptr_t va, size_t size) { wy_sys_cache_clean(va, va + size); }
HSEE_EXPORT void hsee_clean_invalidate_dcache_range(uintptr_t va, size_t size) {
  wy_sys_cache_flush(va, va + size);
}
HSEE_EXPORT void hsee_clean_dcache_all(void) {}
HSEE_EXPORT void hsee_clean_invalidate_dcache_all(void) {}

HSEE_EXPORT int hsee_smc_call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t *out) {
  return wy_sys_smc_call(id, a1, a2, a3, out);
}

}  // extern "C"
