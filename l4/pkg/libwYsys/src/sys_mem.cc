// Dataspace memory, address translation and device registers.
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "sys_internal.h"
#include "wy_log.h"
#include "wy_pf_mm.h"
#include "wy_sys.h"

namespace {

// Allocates dataspaces and attaches them to the address space, maps ones received from elsewhere,
// translates addresses and maps device registers. The allocators share alloc_attached, which hands
// out a capability and an address as a pair; the free functions take that same pair back through
// detach_and_free. Contiguous memory adds a step: it is translated to a physical address after
// attaching, and is undone if that fails.
constexpr uint64_t Page = 0x1000;
constexpr unsigned Contiguous_pinned = kern::Ds_flags::Continuous | kern::Ds_flags::Pinned;
// wy_pf_mm_map_s_drm flags: readable, writable, uncached, secure.
constexpr uint32_t Iomem_flags = 0x85;

// A dataspace of `size` (whole pages) in a fresh slot, attached with
// `rm_flags`. 0, or the error after everything made is given back.
int alloc_attached(uint64_t size, unsigned ds_flags, unsigned rm_flags, wy_cap_t *ds, void **va) {
  kern::Cap_idx slot = kern::cap_alloc();
  if (kern::cap_is_invalid(slot)) return WY_SYS_ERR_NO_SLOT;
  // The size is rounded down to a page boundary: 0x1800 would ask for 0x1000, so callers must pass
  // whole pages.
  long r = kern::ds_alloc(slot, size & ~(Page - 1), ds_flags);
  if (r < 0) {
    kern::cap_free(slot);
    return int(r);
  }
  void *addr = nullptr;
  r = kern::rm_attach(&addr, 0, rm_flags | kern::Rm_flags::Search, slot, 0, 12);
  if (r < 0) {
    kern::cap_free(slot);
    return int(r);
  }
  *ds = slot;
  *va = addr;
  return WY_SYS_OK;
}

// The slot is freed even when the detach fails, so the caller must not use ds again whatever the
// result, which is that of the detach.
int detach_and_free(wy_cap_t ds, void *va) {
  long r = kern::rm_detach(va);
  kern::cap_free(ds);
  return int(r);
}

}  // namespace

extern "C" int wy_sys_4k_mem_alloc(uint64_t size, void **va, uint32_t flag, wy_cap_t *ds) {
  if (!va || !ds) return WY_SYS_ERR_NO_OUTPUT;
  // Just the value 1 selects contiguous, pinned memory; other values, 3 for example, give ordinary
  // memory.
  return alloc_attached(size, flag == 1 ? Contiguous_pinned : 0, kern::Rm_flags::RW, ds, va);
}

extern "C" int wy_sys_mem_alloc(uint64_t size, void **va, uint32_t flag, wy_cap_t *ds) {
  return wy_sys_4k_mem_alloc(size, va, flag, ds);
}

extern "C" int wy_sys_4k_mem_free(wy_cap_t ds, void *va) { return detach_and_free(ds, va); }
extern "C" int wy_sys_mem_free(wy_cap_t ds, void *va) { return detach_and_free(ds, va); }

extern "C" int wy_sys_shared_mem_map(wy_cap_t ds, void **va, uint64_t *size) {
  if (kern::cap_is_invalid(ds)) return WY_SYS_ERR_NO_SLOT;
  void *addr = nullptr;
  long r = kern::rm_attach(&addr, 0, kern::Rm_flags::RW | kern::Rm_flags::Search, ds, 0, 12);
  if (r < 0) return int(r);
  long long sz = kern::ds_size(ds);
  if (va) *va = addr;
  // A failed size query does not undo the mapping: the call still succeeds and reports size 0.
  if (size) *size = sz < 0 ? 0 : uint64_t(sz);
  return WY_SYS_OK;
}

extern "C" int wy_sys_shared_mem_unmap(wy_cap_t ds, void *va) {
  if (kern::cap_is_invalid(ds)) return WY_SYS_ERR_NO_SLOT;
  return detach_and_free(ds, va);
}

extern "C" int wy_sys_virt_to_phys(void *va, uint64_t *pa) {
  if (!pa) return WY_SYS_ERR_NO_OUTPUT;
  kern::Msg_tag t;
  // Two words go out, the operation and the address. The answer returns in word 1, where the
  // address was, so it is read before another IPC can replace it.
  if (!wysys::task_call(kern::Task_op::Virt_to_phys, reinterpret_cast<uint64_t>(va), 2, &t) ||
      t.label != 0)
    return WY_SYS_ERR_SMC;
  *pa = kern::utcb()->mr[1];
  return WY_SYS_OK;
}

extern "C" int wy_sys_continuous_mem_alloc(uint64_t size, wy_cap_t *ds, void **va, uint64_t *pa) {
  if (!ds || !va || !pa) return WY_SYS_ERR_NO_OUTPUT;
  int r = alloc_attached(size, Contiguous_pinned,
                         kern::Rm_flags::RW | kern::Rm_flags::Uncached | kern::Rm_flags::Eager, ds,
                         va);
  if (r != WY_SYS_OK) return r;
  if (wy_sys_virt_to_phys(*va, pa) != WY_SYS_OK) {
    // The outputs were already set by alloc_attached and now name freed things; the caller must
    // ignore *ds and *va on an error.
    detach_and_free(*ds, *va);
    return WY_SYS_ERR_SMC;
  }
  return WY_SYS_OK;
}

extern "C" int wy_sys_phy_mem_alloc(uint64_t size, wy_cap_t *ds, void **va, uint64_t *pa) {
  return wy_sys_continuous_mem_alloc(size, ds, va, pa);
}

extern "C" int wy_sys_continuous_mem_free(wy_cap_t ds, void *va) {
  return wy_sys_shared_mem_unmap(ds, va);
}
extern "C" int wy_sys_phy_mem_free(wy_cap_t ds, void *va) { return wy_sys_shared_mem_unmap(ds, va); }

extern "C" void wy_sys_l4_touch_rw(void *va, uint64_t size) {
  if (size == 0) return;
  uint64_t first = reinterpret_cast<uint64_t>(va) & ~(Page - 1);
  // Page of the last byte, not of the end. For va 0x1FF8 and size 0x10 the pages are 0x1000 and
  // 0x2000, touched at 0x1FF8 and 0x2000.
  uint64_t last = (reinterpret_cast<uint64_t>(va) + size - 1) & ~(Page - 1);
  for (uint64_t p = first;; p += Page) {
    // One byte of every page: the page inside the range, else its first.
    uint64_t a = p < reinterpret_cast<uint64_t>(va) ? reinterpret_cast<uint64_t>(va) : p;
    // volatile keeps both the read and the write-back of the same value. The pair is not atomic: a
    // write by another thread in between would be lost.
    volatile uint8_t *b = reinterpret_cast<volatile uint8_t *>(a);
    uint8_t v = *b;
    *b = v;
    // Tested for equality after the touch, so a range ending in the topmost page stops before p
    // wraps to 0.
    if (p == last) break;
  }
}

extern "C" int wy_sys_phy_iomem_map(uint64_t pa, uint32_t size, void **va) {
  int r = wy_pf_mm_map_s_drm(pa, size, Iomem_flags, va);
  if (r != 0) {
    WY_LOG_ERR("map phys memory fail[%d]\n\n", r);
    return WY_SYS_ERR_KERNEL;
  }
  return WY_SYS_OK;
}

extern "C" int wy_sys_phy_iomem_unmap(void *va) {
  int r = wy_pf_mm_unmap_s_drm(va);
  if (r != 0) {
    WY_LOG_ERR("unmap phys memory fail[%d]\n\n", r);
    return WY_SYS_ERR_KERNEL;
  }
  return WY_SYS_OK;
}
