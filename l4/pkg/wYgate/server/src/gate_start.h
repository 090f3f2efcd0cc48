// The gateway's start-up: the services, the handler rows, the notification
// interrupt, the two start-up phases with the init program, the queue and
// its threads.
//
// A start-up phase (start_core_service) is a cycle with the init program:
//   (1) the gateway sends an empty go-on message to "ned_goon_signal";
//   (2) the init program starts the next server;
//   (3) that server's report reaches the message service, which passes its
//       word on to the main thread;
//   (4) the main thread reads the word: the next go-on message, or the end
//       of the phase on its finishing word.
// CORE_TEE begins only once NQ_CMD_BOOT_TEE has released boot_request_gate;
// that command is answered once the phase has released boot_done_gate (the
// two gates live in start_gates.h, shared with the command handlers).
#pragma once

#include <cstdint>

#include "nq_memory.h"

// Kinds of start_core_service.
constexpr int CORE_TEE = 0;
constexpr int CORE_SERVICE = 1;

// The wait for one report: 15 s (the layer's clock; tests scale it).
constexpr uint64_t Core_report_wait_us = 15000000;
// The pause before T_BOOT_FAILED on the failure path.
constexpr uint64_t Boot_failed_delay_ms = 100;
// The periods of the two yield threads.
constexpr uint64_t Ree_yield_period_ms = 1000;
constexpr uint64_t Ree_idle_yield_period_ms = 1;

// 97 ASCII bytes written after their length at the start of Nq_memory.
extern const char nq_build_tag[NQ_BUILD_TAG_LEN + 1];

// One start-up phase: 0 when it ended with its word; -1 when
// "ned_goon_signal" is missing or (CORE_SERVICE) a report carried a failure
// word; -2 when (CORE_SERVICE) a send or a wait failed. Runs on the thread
// that the message service reports to.
int start_core_service(int kind);

// The whole start of the program: 0 after a failed start (T_BOOT_FAILED
// issued); never returns after a successful one.
int gateway_main();

// Thread bodies: a T_YIELD_TO_REE every second, and one every millisecond
// from a thread that runs only when nothing else of the TEE is ready.
[[noreturn]] void ree_yield_thread();
[[noreturn]] void ree_idle_yield_thread();
