// Mapping, cache, DMA, interrupts, time and threads.
#include <cstdlib>
#include <cstring>

#include "htee_api.h"
#include "htee_log.h"

namespace {
constexpr const char *Tag = "htee_mm";

// The request record carries both input and output: callers fill it, and after a zero return they
// read fields such as va or pa back from it.
int mm_call(uint32_t op, htee_mm_req *r) { return fwk::ioctl(fwk::Family::Mm, op, r); }

// A failed range request is only logged under the given name; the public wrappers return void, so
// their callers never learn of it.
void range_op(uint32_t op, const char *name, uint64_t va, uint32_t size) {
  htee_mm_req r{};
  r.va = va;
  r.size = size;
  int rc = mm_call(op, &r);
  if (rc != 0) HERR(Tag, "[%s] rc (%ld), addr 0x%lx, size 0x%lx", name, long(rc), (unsigned long)va, (unsigned long)size);
}

// The request needs no operands, so the record goes out all zero; a failure ends in the log only.
void all_op(uint32_t op) {
  htee_mm_req r{};
  int rc = mm_call(op, &r);
  if (rc != 0) HERR(Tag, "rc (%ld) ", long(rc));
}

// The platform's DMA flag of a direction: 0 from the device, 1 to it,
// anything else both ways.
uint32_t dma_direction(uint32_t direction) {
  if (direction == 0) return fwk::Dma::From_device;
  if (direction == 1) return fwk::Dma::To_device;
  return fwk::Dma::Bidirectional;
}
}  // namespace

// *va is written only after the kernel call succeeds, so on an error the caller's variable keeps
// its old value.
TZ_RESULT HTEE_MmapRegion(uint64_t pa, uint64_t *va, uint32_t size, uint32_t flags) {
  htee_mm_req r{};
  r.pa = pa;
  r.size = size;
  r.flags = flags;
  int rc = mm_call(HTEE_MM_MMAP_REGION, &r);
  if (rc != 0) {
    HERR(Tag, "failed (%ld) to mmap region, pa=0x%llx size=0x%lx flags=0x%x", long(rc), (unsigned long long)pa,
         (unsigned long)size, flags);
    return TZ_RESULT_ERROR_GENERIC;
  }
  *va = r.va;
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT HTEE_UnmapRegion(uint32_t va, uint32_t size) {
  htee_mm_req r{};
  r.va = va;
  r.size = size;
  int rc = mm_call(HTEE_MM_UNMAP_REGION, &r);
  if (rc != 0) {
    HERR(Tag, "failed (%ld) to unmap region, va=0x%lx size=0x%x", long(rc), (unsigned long)va, size);
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}

// Unlike the mapping calls, this hands back the raw ioctl code and logs nothing; *pa is valid only
// when the result is 0.
int HTEE_VAToPA(uint32_t va, uint64_t *pa) {
  htee_mm_req r{};
  r.va = va;
  int rc = mm_call(HTEE_MM_VA_TO_PA, &r);
  if (rc != 0) return rc;
  *pa = r.pa;
  return 0;
}

void HTEE_CleanDcacheAll() { all_op(HTEE_MM_CLEAN_DCACHE_ALL); }
void HTEE_CleanInvalDcacheAll() { all_op(HTEE_MM_CLEAN_INVAL_DCACHE_ALL); }
void HTEE_CleanDcacheRange(uint64_t va, uint32_t size) {
  range_op(HTEE_MM_CLEAN_DCACHE_RANGE, "HTEE_CleanDcacheRange", va, size);
}
void HTEE_CleanInvalDcacheRange(uint64_t va, uint32_t size) {
  range_op(HTEE_MM_CLEAN_INVAL_DCACHE_RANGE, "HTEE_CleanInvalDcacheRange", va, size);
}

TZ_RESULT HTEE_DmaMap(uint64_t *pa_list, void *buffer, uint32_t size, uint32_t direction, uint32_t flag) {
  // (1)
  if (!pa_list) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  // (2)
  HLOG(Tag, "dma map memory: cpu_addr = 0x%x, size = 0x%x", unsigned(uintptr_t(buffer)), size);
  // (3)
  if (!buffer || uintptr_t(buffer) % fwk::Page || size == 0 || size % fwk::Page)
    return TZ_RESULT_ERROR_BAD_PARAMETERS;
  // (4)
  uint32_t pages = uint32_t(size / fwk::Page);
  // One entry for each page, so pa_list must have room for size / fwk::Page addresses. If the page
  // were 4096 bytes, a size of 0x3000 would need three.
  auto *entries = static_cast<fwk::dma_pmem *>(malloc(size_t(pages) * sizeof(fwk::dma_pmem)));
  if (!entries) return TZ_RESULT_ERROR_OUT_OF_MEMORY;
  // (5)
  uint32_t flags = dma_direction(direction) | fwk::Dma::Multi_page;
  // Only the exact value 1 adds Allow_ns; other values of flag are ignored without an error.
  if (flag == 1) flags |= fwk::Dma::Allow_ns;
  // (6)
  int rc = fwk::prepare_dma(buffer, size, flags, entries);
  // Only a negative result counts as failure here, while HTEE_DmaUnmap treats any nonzero result
  // as one.
  if (rc < 0) {
    HERR(Tag, "prepare dma err: %d", rc);
    free(entries);
    return TZ_RESULT_ERROR_GENERIC;
  }
  // (7)
  for (uint32_t i = 0; i < pages; ++i) pa_list[i] = entries[i].paddr;
  // The entries were scratch space. The caller keeps just the addresses, which is why
  // HTEE_DmaUnmap is given the buffer and size again.
  free(entries);
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT HTEE_DmaUnmap(uint64_t *pa_list, void *buffer, uint32_t size, uint32_t direction) {
  // pa_list has to be non-null but is not read; the buffer and size alone identify the range to
  // finish.
  if (!pa_list || !buffer || size == 0) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  int rc = fwk::finish_dma(buffer, size, dma_direction(direction));
  if (rc != 0) {
    HLOG(Tag, "finish dma err: %d", rc);
    return TZ_RESULT_ERROR_GENERIC;
  }
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT HTEE_RequestIrq(uint32_t irq, uint32_t flags) {
  // Max_irq itself is still accepted; the first number refused is Max_irq + 1.
  if (irq > fwk::Max_irq) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  return fwk::request_irq(irq, flags) == 0 ? TZ_RESULT_SUCCESS : TZ_RESULT_ERROR_GENERIC;
}

TZ_RESULT HTEE_ReleaseIrq(uint32_t irq) {
  if (irq > fwk::Max_irq) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  fwk::release_irq(irq);
  return TZ_RESULT_SUCCESS;
}

int HTEE_WaitIrq(uint32_t timeout_ms) { return fwk::wait_irq(timeout_ms); }

// The last argument is in nanoseconds: 5 microseconds become 5000.
int HTEE_USleep(uint64_t us) { return fwk::nanosleep(0, 0, us * 1000); }

// Spins on the clock instead of sleeping, so the thread stays busy for the whole delay. If the
// clock cannot be read, it returns at once and the delay is cut short.
void HTEE_UDelay(uint64_t us) {
  if (us == 0) return;
  int64_t start = 0, now = 0;
  if (fwk::gettime(0, 0, &start) != 0) return;
  do {
    if (fwk::gettime(0, 0, &now) != 0) return;
  } while (uint64_t(now - start) < us * 1000);
}

TZ_RESULT HTEE_GetSystemTime(htee_system_time *out) {
  int64_t ns = 0;
  if (fwk::gettime(0, 0, &ns) != 0) return TZ_RESULT_ERROR_GENERIC;
  out->seconds = uint32_t(ns / 1000000000);
  // The remainder keeps only the part below a second: 2345678901 ns gives 2 seconds and 345
  // milliseconds.
  out->milliseconds = uint32_t((ns / 1000000) % 1000);
  return TZ_RESULT_SUCCESS;
}

TZ_RESULT HTEE_CreateThread(uint64_t *thread, fwk::thread_entry entry, void *arg, uint32_t option) {
  if (!thread) return TZ_RESULT_ERROR_BAD_PARAMETERS;
  // Starting a thread takes two calls, create and then resume, and success is reported only when
  // both went through. The resume uses the handle that create stored in *thread.
  if (fwk::user_thread_create(thread, entry, arg, option) < 0) return TZ_RESULT_ERROR_GENERIC;
  if (fwk::user_thread_resume(thread) < 0) return TZ_RESULT_ERROR_GENERIC;
  return TZ_RESULT_SUCCESS;
}
