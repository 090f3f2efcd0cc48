// The memory operations that a program model supplies to the ELF loader:
// placing an image's segments into a task and looking at parts of an image
// from the loading task itself.
//
// Every failure raises Ldr::Error with the region manager's (or the memory
// allocator's) code and the text of the step that failed, which the launch
// reports; a reservation is the one operation that answers its result.
//
// On the host only the temporary attach and detach serve a launch (the
// manifest scan and the image checks): the host's exec and dynamic loader
// place the runtime's and the TA's segments, so the other four are used by
// the tests alone (docs/ta-loader.md).
#pragma once

#include <cstdint>

#include "kern/types.h"

namespace Ldr {

// A failure of a loading step.
struct Error {
  long code;
  const char *text;
};

class Program_mem {
 public:
  virtual ~Program_mem() = default;

  // Attaches `size` bytes of `ds` from `offset` into the task at `addr`
  // with region-manager flags `flags`; returns the address. `what` names the
  // step ("attaching ELF segment", "attaching stack segment", ...).
  virtual void *attach_into_task(void *addr, uint64_t size, unsigned flags, kern::Cap_idx ds,
                                 uint64_t offset, const char *what) = 0;

  // Reserves an address range of the task (position-independent images);
  // 0 or the region manager's answer, *addr receiving the start.
  virtual long reserve_in_task(void **addr, uint64_t size, unsigned flags, unsigned align) = 0;

  // Copies `size` bytes of `src` from `src_off` into `dst` at `dst_off`.
  virtual void copy_in(kern::Cap_idx dst, uint64_t dst_off, kern::Cap_idx src, uint64_t src_off,
                       uint64_t size) = 0;

  // A fresh dataspace of `size` bytes for a writable segment, in a slot of
  // its own.
  virtual kern::Cap_idx alloc_writable_segment(uint64_t size) = 0;

  // Maps [offset, offset + size) of `ds` read-only into the loading task,
  // extended to whole pages; returns the address of the range's first byte.
  virtual const void *attach_temporarily(kern::Cap_idx ds, uint64_t offset, uint64_t size) = 0;

  // Removes the temporary mapping that contains `addr`.
  virtual void detach_temporarily(const void *addr) = 0;
};

// The operations over the calling task's own region manager and memory
// allocator. On the host a task's address space is its own process, so the
// "task" these operations place segments into is the caller itself.
class Own_task_mem : public Program_mem {
 public:
  void *attach_into_task(void *addr, uint64_t size, unsigned flags, kern::Cap_idx ds,
                         uint64_t offset, const char *what) override;
  long reserve_in_task(void **addr, uint64_t size, unsigned flags, unsigned align) override;
  void copy_in(kern::Cap_idx dst, uint64_t dst_off, kern::Cap_idx src, uint64_t src_off,
               uint64_t size) override;
  kern::Cap_idx alloc_writable_segment(uint64_t size) override;
  const void *attach_temporarily(kern::Cap_idx ds, uint64_t offset, uint64_t size) override;
  void detach_temporarily(const void *addr) override;
};

}  // namespace Ldr
