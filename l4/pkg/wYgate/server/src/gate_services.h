// The gateway's four IPC services ("wygate_vfs", "wygate_msg",
// "wygate_irq_state", "wygate_reetime"), each served by a thread of its own,
// and the sync handler that carries the normal world's answers to the file
// and time services.
//
// A file or time request goes out as a NQ_CMD_REE_ANSWER entry on
// NQ_RING_RESP; the answer comes back on NQ_RING_FAST, where
// handle_ree_answer (on the dispatch thread) releases the waiting service:
//   (1) the service takes its answer gate (free unless an answer is due);
//   (2) it posts the request and issues T_NOTIFY_REE;
//   (3) it takes the answer gate again and waits, without limit;
//   (3A) handle_ree_answer stores the answer's words and releases the gate;
//   (4) the service releases the gate and replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <thread>

#include "kern/types.h"
#include "nq_memory.h"
#include "token_gate.h"

// One record per service, made by start_service and never freed.
struct Service_thread {
  char name[32] = {};  // the capability name
  std::thread thread;
  Token_gate answer_gate;            // (1), (3), (3A), (4)
  std::binary_semaphore started{0};  // released once the thread has bound its service
  // File service: physical address and size of vfs_share_memory, and the
  // ready flag (set by NQ_CMD_SETUP_SECURE_SERVICE). Time service: seconds
  // and microseconds of the last answer.
  std::atomic<uint64_t> value1{0};
  std::atomic<uint64_t> value2{0};
  std::atomic<uint64_t> ready{0};
  // Negative when the service could not be made (its thread has ended).
  std::atomic<int> status{0};
};

enum class Gate_service : unsigned { Vfs = 0, Msg = 1, Irq_state = 2, Reetime = 3, Count = 4 };

// Makes the four records and threads in the order "wygate_vfs",
// "wygate_msg", "wygate_irq_state", "wygate_reetime", each time waiting
// until the new thread has bound its service or given up. 0; negative when
// a service could not be made (the file-buffer semaphore or an answer gate
// could not be created). A thread that cannot be created raises
// std::runtime_error("creating server thread").
int start_service();

// The record of a service; null before start_service made it.
Service_thread *service_record(Gate_service s);

// The sync handler of NQ_CMD_REE_ANSWER: type NQ_TYPE_REETIME stores param1
// and param2 and releases the time service, NQ_TYPE_VFS releases the file
// service, any other type does nothing. Never blocks.
void handle_ree_answer(nq_entry *e);

// Where the message service sends the start-up words: the gateway's main
// thread (set by the start-up before the first report can come).
void set_report_thread(kern::Cap_idx thread);

// True until the message service has passed on CORE_TEE_FINISHED: after
// that nobody takes start-up words, so later reports are answered without
// being passed on.
bool reports_open();

// Tests: the maker of the file-buffer semaphore (default: a kernel
// semaphore from the program's factory).
using Semaphore_maker = long (*)(kern::Cap_idx slot);
void set_vfs_semaphore_maker(Semaphore_maker fn);
