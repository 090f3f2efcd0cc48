// Tasks: other programs, each a process of its own.
//
// A task is made by the factory, receives capabilities at chosen indexes
// before it starts, and is started with a program (a path or a dataspace)
// and its arguments. Its end, for any reason, is reported to the gate that
// was mapped at its parent slot as the parent protocol's exit signal:
// label 0x4002, words {op 0, signal 0, value}.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kern/caps.h"
#include "kern/types.h"

namespace kern {

// Makes an unstarted task in `slot`.
long create_task(Cap_idx slot);

// Maps this task's capability `src` into `task` at index `dst_index` with
// rights limited to `rights` (basic | object rights). An empty or invalid
// src maps an empty slot. The same as the task protocol's map operation with
// send-base word (dst_index & ~0x3FF) | 8 | object rights.
long task_map(Cap_idx task, Cap_idx src, Cap_idx dst_index, uint8_t rights = Rights::All);

// Sets the initial table of names the task will find (each name must name
// an index mapped with task_map, or Cap_invalid).
long task_set_names(Cap_idx task, const std::vector<Cap_entry> &names);

// Extra auxiliary vector entries for the task.
long task_set_aux(Cap_idx task, uint64_t type, uint64_t value);

// Starts the task with a program. `program` is a path; when `program_ds` is
// valid, the program is that dataspace instead (its path argument is then
// only the name shown). argv[0] is the first argument.
long task_start(Cap_idx task, const std::string &program, const std::vector<std::string> &argv,
                Cap_idx program_ds = Cap_invalid);

// Starts a process of the program `program_ds` ahead of the task that will
// run it, named `name` until then: it loads the program and its libraries
// and waits in its start-up. The next task_start of that program (the same
// dataspace) hands this process the task's start-up data instead of
// starting a process from nothing; what the task finds (capabilities,
// names, arguments) is the same. At most one process per program waits;
// preparing again while one does is a no-op. Returns at once: the process
// is made on the layer's spawner thread (a task_start that comes before it
// is ready waits for it).
long task_prepare(Cap_idx program_ds, const std::string &name);

// The same for a program started by path: the process is made with `argv`
// (argv[0] first), and the next task_start of that file with the same
// arguments takes it. A program that may not exist fails here with
// Err::Inval and costs nothing.
long task_prepare_path(const std::string &path, const std::vector<std::string> &argv);

// The name a prepared process shows as its command while it waits
// (/proc/<pid>/comm), so that tools can tell it from the tasks.
constexpr char Waiting_comm[] = "kern:waiting";

// The arguments of this task: those of its start-up data, else argc and
// argv as main received them (a process started by hand).
std::vector<std::string> task_args(int argc, char **argv);

// Kills a started task.
long task_kill(Cap_idx task);

// Process id of a started task (tests and logs), 0 if not started.
int task_pid(Cap_idx task);

// Ends this task with `value` as its exit value (reported to the parent in
// full, not cut to 8 bits).
[[noreturn]] void task_exit(long value);

// Exit value reported for a task killed by a signal: Exit_signal_base + signal.
constexpr long Exit_signal_base = 0x10000;

// Parent protocol.
namespace Parent_op {
constexpr uint64_t Signal = 0;
}
constexpr uint64_t Parent_signal_exit = 0;

}  // namespace kern
