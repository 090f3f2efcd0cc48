// The hypervisor beside the framework kernel, and the board's reserved
// memory that the normal world asks it to unmap (hypervisor.cc).
#pragma once

#include <string>

#include "kernel.h"

namespace fwk::kern {

// The configuration keywords "hypervisor" and "reserved" and the control
// commands "reserved-memory", "hyp-log" and "hyp-stop".
void register_hypervisor(Kernel &k);
// After the physical map and the kernel's own objects exist: resolves the
// reserved blocks and starts the configured hypervisor, returning once it
// serves hypercalls. True when nothing is configured.
bool start_hypervisor(Kernel &k, std::string *err);
// Ends the hypervisor (SIGTERM) and waits for its last log line, so that
// the models it prints on stop are kept.
void stop_hypervisor(Kernel &k);

}  // namespace fwk::kern
