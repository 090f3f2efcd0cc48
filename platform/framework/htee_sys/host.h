// The host's side of the system calls: the framework kernel over sockets.
#pragma once

#include "fwk/backend.h"

namespace fwk {

Backend *host_backend();

namespace detail {
// Keeps the kernel's mapping window of this program free of anything else
// (a PROT_NONE reservation); idempotent.
void reserve_window();
}  // namespace detail

}  // namespace fwk
