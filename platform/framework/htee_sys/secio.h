// Secure IO in the program (secio.cc).
#pragma once

#include <cstdint>
#include <functional>

#include "fwk/abi.h"
#include "fwk/types.h"

namespace fwk {

using Kernel_call = std::function<int(uint32_t family, uint32_t op, void *record)>;

// Answers the access from the engine model's window (*rc its result); false
// when there is no window, and the kernel answers.
bool secio_from_window(htee_secio_req *r, const Kernel_call &kernel, int *rc);

}  // namespace fwk
