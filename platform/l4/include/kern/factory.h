// Kernel factory, gates, threads, semaphores and IRQ objects.
//
// Every function returns what the system's programs expect of a factory
// call: 0 (or a positive value) on success, the negative reply label the
// layer answered, or -2000 minus the IPC error code.
#pragma once

#include <cstdint>

#include "kern/types.h"

namespace kern {

// --- factory ---------------------------------------------------------------

// An IPC gate in `slot`, unbound (no thread, no label). Messages sent to it
// queue until a thread binds it; a call on it waits until then.
long create_gate(Cap_idx slot);

// An IPC gate in `slot`, bound to `thread` with `label`.
long create_gate_bound(Cap_idx slot, Cap_idx thread, uint64_t label);

// A kernel semaphore with `count` tokens. A binary semaphore keeps at most
// one token: raising a free one has no effect.
long create_semaphore(Cap_idx slot, unsigned count = 0, bool binary = false);

// An IRQ object: raised by the interrupt controller or by whoever holds it,
// received by the thread attached to it.
long create_irq(Cap_idx slot);

// --- gates and threads ---------------------------------------------------------

// Binds (or rebinds) a gate to a thread of this task with a label. The label's
// two low bits are replaced by the invoker's rights at every delivery. Needs
// all object rights on the gate.
long gate_bind(Cap_idx gate, Cap_idx thread, uint64_t label);

// The calling thread's capability (made at first use).
Cap_idx thread_self();

// --- semaphores ----------------------------------------------------------------
//
// A semaphore (and an IRQ object) that its maker frees stops working for
// every holder: taking and giving fail with IPC error 1 (gone), and a
// thread waiting for a token wakes with that error.

// Takes a token; waits up to `to` (receive field). Returns 0, or -2000 minus
// the error (3 on time-out).
long sem_down(Cap_idx sem, Timeout to = Timeout_never);
// Gives a token back.
long sem_up(Cap_idx sem);
// Threads of this task waiting in sem_down on the object in `sem`, or -1
// when it holds no semaphore (tests: that a taker really waits).
long sem_waiters(Cap_idx sem);

// --- IRQ objects ------------------------------------------------------------------

// Raises the interrupt (as the interrupt controller does).
long irq_trigger(Cap_idx irq);
// Waits for the interrupt; 0 or -2000 minus the error.
long irq_wait(Cap_idx irq, Timeout to = Timeout_never);

// Interrupt library: one thread per request that calls handler(arg) at every
// interrupt of the IRQ object. Returns null when the thread cannot start.
struct Irq_request;
Irq_request *irq_request(Cap_idx irq, void (*handler)(void *), void *arg, unsigned prio = 255,
                         unsigned mode = 0);
void irq_release(Irq_request *req);

}  // namespace kern
