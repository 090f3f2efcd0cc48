// Helpers shared by the files of libwYsys.
#pragma once

#include <cstdint>

#include "kern/types.h"

namespace wysys {

// The library's own lines ("print" in its documentation) go to standard
// output as they are, flushed at once so they keep their order with the
// log library's lines.
void print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Own-task task protocol call; false on an IPC error.
bool task_call(uint64_t op, uint64_t arg, unsigned words, kern::Msg_tag *out);

// The counter the delays read (count, frequency): the kernel's task
// protocol by default; tests put another in its place (null: the kernel's).
using Counter_source = bool (*)(uint64_t *count, uint64_t *freq);
void set_counter_source(Counter_source source);

}  // namespace wysys
