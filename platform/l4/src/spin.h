// Waits that spin briefly before they block.
//
// A thread that waits for an answer due in a few microseconds loses more to
// its own sleep and wake-up (some 25 us across cores on this host) than the
// answer takes. Before such a wait blocks, it polls its descriptors without
// blocking for a short while. The spin is bounded: at most Spin_max_us, at
// most Spin_threads threads of a process at once, none on a host (or in a
// process confined to) one processor, and none with the setting
// WY_SPIN_US=0. It adapts: a spin that ends without an answer halves the
// next one (down to an eighth), one that sees its answer restores it, and
// after a spin of an eighth that saw nothing the next Spin_skip waits of
// the process block at once.
#pragma once

#include <poll.h>

namespace kern {

constexpr unsigned Spin_default_us = 20;
constexpr unsigned Spin_max_us = 50;
constexpr unsigned Spin_threads = 2;
constexpr unsigned Spin_skip = 16;

// Polls `fds` without blocking for the spin's while; true once one of them
// is ready (their revents tell which), false when the caller is to block.
bool spin_before_wait(pollfd *fds, nfds_t n);

// The spin of this process in microseconds (0: off), and the most threads
// of it that have spun at once (tests).
unsigned spin_limit_us();
unsigned spin_peak_threads();

}  // namespace kern
