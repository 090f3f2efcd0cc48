// Dataspaces of the security manager: allocation from the process's memory
// allocator, attachment through the region manager.
#include "kern/caps.h"
#include "kern/mem.h"
#include "sec_utils.h"
#include "wy_log.h"

namespace {
constexpr unsigned Rw_search = kern::Rm_flags::Search | kern::Rm_flags::RW;
}

// Failure is always Cap_invalid, so callers need one test. On success the caller owns the
// capability and frees it with free_capability.
kern::Cap_idx allocate_memory(int64_t size) {
  if (size < 1) {
    WY_LOG_ERR("incorrect parameter, size=%ld\n", long(size));
    return kern::Cap_invalid;
  }
  kern::Cap_idx slot = kern::cap_alloc();
  if (kern::cap_is_invalid(slot)) {
    WY_LOG_ERR("dataspace cap allocation failed\n");
    return kern::Cap_invalid;
  }
  if (kern::ds_alloc(slot, uint64_t(size)) != 0) {
    WY_LOG_ERR("memory allocation failed\n");
    // The slot was reserved before the memory, so it must be given back here.
    kern::cap_free(slot);
    return kern::Cap_invalid;
  }
  return slot;
}

void *attach_memory(kern::Cap_idx ds) {
  if (kern::cap_is_invalid(ds) || !kern::cap_valid(ds)) {
    WY_LOG_ERR("invalid dataspace cap\n");
    return nullptr;
  }
  void *addr = nullptr;
  if (kern::rm_attach(&addr, 0, Rw_search, ds) != 0) {
    WY_LOG_ERR("map dataspace to address space failed\n");
    return nullptr;
  }
  return addr;
}

int detach_memory(void *addr) { return int(kern::rm_detach(addr)); }

void free_capability(kern::Cap_idx slot) {
  // Invalid slots are let through so that callers can free one that was never filled.
  if (!kern::cap_is_invalid(slot)) kern::cap_free(slot);
}

void sec_wipe(void *p, size_t n) {
  // Through volatile the compiler must keep these stores, even when the buffer is not read again.
  volatile uint8_t *b = static_cast<volatile uint8_t *>(p);
  while (n--) *b++ = 0;
}

void Sec_region_holder::reset(void *addr) {
  // Resetting to the address already held must not unmap it; null just drops the mapping.
  if (addr_ && addr_ != addr) kern::rm_detach(addr_);
  addr_ = addr;
}

// On success the mapping belongs to `holder`, so the caller must not detach it separately. On
// failure the outputs and the holder's earlier mapping stay as they were.
int attach_dataspace(kern::Cap_idx ds, void **addr, uint64_t *size, Sec_region_holder &holder) {
  if (kern::cap_is_invalid(ds) || !kern::cap_valid(ds)) {
    WY_LOG_ERR("cap is not valid\n");
    return -1;
  }
  // Asked before attaching, so a failure here has no mapping to undo.
  long long ds_bytes = kern::ds_size(ds);
  if (ds_bytes < 0) {
    WY_LOG_ERR("Failed(%d) to attach ds\n", int(ds_bytes));
    return int(ds_bytes);
  }
  void *a = nullptr;
  long r = kern::rm_attach(&a, 0, Rw_search, ds);
  if (r != 0) {
    WY_LOG_ERR("Failed(%d) to attach ds\n", int(r));
    return int(r);
  }
  holder.reset(a);
  if (addr) *addr = a;
  if (size) *size = uint64_t(ds_bytes);
  return 0;
}
