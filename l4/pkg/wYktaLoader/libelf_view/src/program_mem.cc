// The program model's memory operations over the calling task's own region
// manager and memory allocator.
#include "program_mem.h"

#include "kern/caps.h"
#include "kern/mem.h"

namespace Ldr {

namespace {

// Carries out the loading steps through the kern calls and turns their negative results into
// Ldr::Error with the text of the step; only reserve_in_task hands the raw result back. copy_in is
// built on the temporary mapping pair. The class keeps no record of what it mapped or allocated,
// so callers must pair each attach_temporarily with a detach and free the slots they get from
// alloc_writable_segment.
constexpr uint64_t Page = 4096;
constexpr uint64_t page_down(uint64_t v) { return v & ~(Page - 1); }

}  // namespace

void *Own_task_mem::attach_into_task(void *addr, uint64_t size, unsigned flags, kern::Cap_idx ds,
                                     uint64_t offset, const char *what) {
  // The region manager checks the capability's rights: read always, write
  // when the flags ask for it.
  void *at = addr;
  long r = kern::rm_attach(&at, size, flags, ds, offset);
  if (r < 0) throw Error{r, what};
  return at;
}

long Own_task_mem::reserve_in_task(void **addr, uint64_t size, unsigned flags, unsigned align) {
  return kern::rm_reserve_area(addr, size, flags, align);
}

void Own_task_mem::copy_in(kern::Cap_idx dst, uint64_t dst_off, kern::Cap_idx src,
                           uint64_t src_off, uint64_t size) {
  if (size == 0) return;
  const void *from = attach_temporarily(src, src_off, size);
  long r = kern::ds_copy_in(dst, dst_off, from, size);
  // Detaching comes before the result is examined, so a failed copy does not leave the source
  // mapped.
  detach_temporarily(from);
  if (r < 0) throw Error{r, "Ned program launch: copy failed"};
}

kern::Cap_idx Own_task_mem::alloc_writable_segment(uint64_t size) {
  kern::Cap_idx c = kern::cap_alloc();
  if (kern::cap_is_invalid(c)) throw Error{kern::Err::Nomem, "allocate capability"};
  long r = kern::ds_alloc(c, size);
  if (r < 0) {
    // The slot has not been handed to the caller yet, so it must be freed here or it would leak.
    kern::cap_free(c);
    throw Error{r, "allocate writable program segment"};
  }
  return c;
}

const void *Own_task_mem::attach_temporarily(kern::Cap_idx ds, uint64_t offset, uint64_t size) {
  constexpr uint64_t Last = ~uint64_t{0} - (Page - 1);  // the range must end below this
  // Keeps the rounding up below from wrapping past 2^64.
  if (offset > Last || size > Last - offset) throw Error{kern::Err::Range, "attach temporary VMA"};
  uint64_t first = page_down(offset);
  // Offset 4097 with size 10 gives first 4096 and len 4096, and the caller receives the mapping's
  // start plus 1. An empty range on a page boundary gives len 0, for which one page is mapped.
  uint64_t len = page_down(offset + size + Page - 1) - first;
  void *at = nullptr;
  long r = kern::rm_attach(&at, len ? len : Page, kern::Rm_flags::R | kern::Rm_flags::Search, ds,
                           first, 12);
  if (r < 0) throw Error{r, "attach temporary VMA"};
  return static_cast<const uint8_t *>(at) + (offset - first);
}

void Own_task_mem::detach_temporarily(const void *addr) {
  // Addresses from attach_temporarily lie in the first page of their mapping, so rounding down
  // recovers its start.
  uint64_t page = page_down(reinterpret_cast<uint64_t>(addr));
  long r = kern::rm_detach(reinterpret_cast<void *>(page));
  if (r < 0) throw Error{r, "detach temporary VMA"};
}

}  // namespace Ldr
