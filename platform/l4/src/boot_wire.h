// The start-up channel between a task and the task that started it.
//
// The parent sends, in this order: settings with the kernel info page,
// the physical memory map, the capabilities it mapped (slot and wire form,
// with their descriptors), the initial table of names, extra auxiliary
// vector entries, the task's arguments (count, then the strings one after
// the other, each with its NUL), and the end record. The channel then stays
// open: the child writes its exit value on it before it ends (B_exit).
//
// A prepared process (task_prepare) runs its program up to the start-up and
// waits there for the data of the task that takes it; the arguments it was
// started with are placeholders, the record's are the task's.
#pragma once

#include <cstdint>

#include "internal.h"

namespace kern {

enum : uint32_t { B_settings = 1, B_phys, B_caps, B_names, B_aux, B_end, B_exit, B_args };

struct Boot_hdr {
  uint32_t type;
  uint32_t count;
};
static_assert(sizeof(Boot_hdr) == 8);

struct Boot_cap {
  uint64_t slot;
  Wire_cap cap;
};
static_assert(sizeof(Boot_cap) == 56);

struct Boot_exit {
  Boot_hdr h;
  int64_t value;
};

constexpr size_t Boot_max_msg = 64 * 1024;
constexpr unsigned Boot_max_fds = 240;
constexpr unsigned Boot_caps_per_msg = 64;  // at most 2 descriptors each

int boot_channel();
Kern_state *kern_state_raw();

}  // namespace kern
