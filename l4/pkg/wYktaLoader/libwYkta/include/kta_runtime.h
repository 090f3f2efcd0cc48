// The TA runtime libwYkta: what it exports besides the TA-facing API.
//
// Every TA takes its process entry `main` from this library. main prepares
// logging and crash handling, starts the "ta_service" thread, runs
// TA_CreateEntryPoint, serves kta_control on "tee_server" until the loader
// sends KTA_CTRL_QUIT, runs TA_DestroyEntryPoint and returns 0xdead.
// main returns -1 when the service thread cannot start and -2 when
// "tee_server" cannot be bound.
#pragma once

#include <cstdint>

#include "kta_control.h"
#include "ta_cfg.h"
#include "tee_uuid.h"

// What the library exports; everything else in it is hidden from the TA.
#define KTA_EXPORT __attribute__((visibility("default")))

// main's result after KTA_CTRL_QUIT, also the exit value of a crashed TA
// that was told to quit.
constexpr int Kta_exit_quit = 0xdead;
constexpr int Kta_exit_no_service = -1;
constexpr int Kta_exit_no_tee_server = -2;

extern "C" {

// The TA's manifest, defined by the TA image.
extern const Ta_cfg _ta_cfg;

// The TA's own UUID, copied from _ta_cfg before main runs.
KTA_EXPORT extern TEE_UUID kta_uuid;

// The caller of the command being served: zero before the create entry
// point, set by every KTA_CTRL_INVOKE_COMMAND.
KTA_EXPORT extern Tee_secure_info tee_secure_info;

// Starts the "ta_service" thread; 0, or the thread library's error.
KTA_EXPORT int start_ta_service(void);

}  // extern "C"

// The size of the TA's parameter buffer for a manifest's ipc_buf_size: 0
// means one page; larger values are limited to Kta_buffer_max; the result
// is a whole number of pages.
constexpr uint64_t Kta_buffer_default = 4096;
constexpr uint64_t Kta_buffer_max = 0x401000;  // 4,198,400 bytes: 4 MiB and one page
uint64_t kta_buffer_size(uint32_t ipc_buf_size);
