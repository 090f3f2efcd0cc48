// The scripted fake TA of the loader's tests: a program that serves the TA
// side of kta_control on its "tee_server" gate as the TA runtime does, and
// records every message it takes in a journal that the test shares with it.
//
// Its options (argv):
//   --instance N       its number in the journal
//   --buf-size N       ipc_buf_size of its manifest (0: 4096)
//   --open-result X    what its open entry point answers (default 0)
//   --bad-shm          answers KTA_CTRL_GET_SHM with two semaphores
//   --silent-teardown  takes KTA_CTRL_RELEASE_SHM and then never answers or
//                      receives again (a TA that is stuck)
//   --exit-at-start    ends before it binds "tee_server" (a TA that cannot
//                      start)
// Its behaviour per command id of KTA_CTRL_INVOKE_COMMAND: Fake_cmd.
#pragma once

#include <atomic>
#include <cstdint>

#include "kta_control.h"

namespace Fake_cmd {
// Value outputs and inouts get a + 1 and b + 1, the bytes of memory-reference
// outputs and inouts are inverted (^ 0xFF); sizes stay.
constexpr uint32_t Echo = 1;
// Echo, then overwrites every memory-reference slot offset with 0 and
// paramTypes with 0x2222 (all value outputs).
constexpr uint32_t Overwrite = 2;
// Echo, then reports every memory reference one byte larger.
constexpr uint32_t Grow = 3;
// Echo, then reports every memory reference at half its size.
constexpr uint32_t Shrink = 4;
// A fault inside the entry point: the crash handler answers -2 and serves
// panic mode until KTA_CTRL_QUIT.
constexpr uint32_t Crash = 5;
// The TA ends at once (exit value 7) without answering.
constexpr uint32_t Exit = 6;
// The entry point fails with the value of parameter 0's a.
constexpr uint32_t Fail = 7;
}  // namespace Fake_cmd

// Journal op of the fault itself (the ops of kta_control are 0 to 5).
constexpr uint32_t Fake_op_crash = 100;

struct Fake_entry {
  uint32_t instance;
  uint32_t op;
  uint64_t context;     // open: the context answered; invoke, close: the one received
  uint32_t command;
  uint32_t paramTypes;  // as the TA found them in its buffer
  Kta_buffer_slot slots[Kta_param_type::Count];
  uint8_t data[32];     // the first bytes of the data area
  uint32_t words;       // message words received
  uint32_t panic;       // 1 when served in panic mode
};

constexpr unsigned Fake_max_entries = 256;
constexpr unsigned Fake_max_instances = 32;

struct Fake_journal {
  std::atomic<uint32_t> count;
  int32_t pid[Fake_max_instances];
  Fake_entry entries[Fake_max_entries];
};

constexpr uint64_t Fake_journal_size = (sizeof(Fake_journal) + 4095) & ~uint64_t(4095);
