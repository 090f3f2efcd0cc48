// The notification interrupt: binding an interrupt number to a handler that
// the interrupt library calls on its own thread, and the handler that wakes
// the dispatch thread.
#pragma once

#include <cstdint>

#include "kern/factory.h"

// Finds "icu", makes an IRQ object, binds it to `irq` at "icu" and hands it
// to the interrupt library (priority 255, `mode`). The library's handle, or
// null after a logged failure.
kern::Irq_request *register_irq(uint32_t irq, void (*handler)(void *), void *arg, uint32_t mode);

// Handler of the notification interrupt (argument not used): wakes the
// program's dispatcher once its thread runs.
void nq_irq_handler(void *arg);
