// The secure core's task record and the per-thread constants of the secure
// hardware threads 8 to 12 of the command-queue engine.
//
// Each record owns one command block of the secure pool. While it is
// composed, the block is mapped into the service at `va_base`; the engine
// sees it at `mva_base`. `command_size` counts the bytes of the stream and
// `cmd_end` points at the last 4-byte word written, so the next instruction
// goes to cmd_end + 1. The instruction builder (cmdq_task_builder.h) appends
// through these fields and never past the thread's block size.
#pragma once

#include <cstdint>

#include "cmdq_sec_status.h"

inline constexpr int32_t CMDQ_FIRST_SECURE_THREAD = 8;
inline constexpr int32_t CMDQ_LAST_SECURE_THREAD = 12;

// Tasks a secure thread keeps, and the size of each task's command block;
// 0 for any thread that is not secure. Thread 10 runs the image-processing
// queues, whose streams are longest.
constexpr uint32_t cmdq_tz_get_max_task_in_thread(int32_t thread) {
  switch (thread) {
    case 8: case 9: case 11: case 12: return 10;
    case 10: return 4;
    default: return 0;
  }
}

constexpr uint32_t cmdq_tz_get_cmd_block_size(int32_t thread) {
  switch (thread) {
    case 8: case 9: case 11: case 12: return 0x4000;
    case 10: return 0x14000;
    default: return 0;
  }
}

enum cmdq_tz_task_state : uint32_t {
  CMDQ_TASK_FREE = 0,
  CMDQ_TASK_RUNNING = 1,    // in a thread slot
  CMDQ_TASK_CANCELLED = 3,
  CMDQ_TASK_REPLACED = 4,   // a newer task took its slot
  CMDQ_TASK_ACQUIRED = 5,   // being composed
};

// The metadata of a message holds at most 30 entries, so a task writes to at
// most 30 ports.
inline constexpr uint32_t CMDQ_MAX_PORT_TABLE = 30;

struct cmdq_port_sec {
  uint32_t port;
  uint32_t sec_id;
};

inline constexpr uint32_t CMDQ_CALLER_NAME_BYTES = 16;

struct cmdq_tz_task {
  cmdq_tz_task *next;  // links of the thread's free list
  cmdq_tz_task *prev;
  uint32_t state;      // cmdq_tz_task_state
  uint8_t *va_base;    // command block mapped into the service; null while unmapped
  uint64_t mva_base;   // the block as the engine addresses it
  uint64_t pa_base;
  uint32_t buffer_size;  // the thread's block size
  uint32_t scenario;
  uint32_t priority;
  uint64_t engine_flag;
  uint32_t command_size;  // bytes of the stream
  uint32_t *cmd_end;      // last 4-byte word written
  int32_t thread;         // -1 while free
  uint32_t cancel_mark;   // 0xDEADDEAD once cancelled
  uint32_t wait_cookie;
  uint8_t reset_exec;
  uint64_t dapc_engines;       // engines whose device access control the task needs
  uint64_t sec_input_engines;  // engines that read secure input
  uint32_t task_type;
  uint32_t default_sec_id;
  cmdq_port_sec port_table[CMDQ_MAX_PORT_TABLE];
  uint32_t port_table_len;
  uint64_t normal_task_handle;
  cmdq_sec_status status;
  int32_t caller_pid;  // printed by the dumps; never set by the service
  char caller_name[CMDQ_CALLER_NAME_BYTES];
};
