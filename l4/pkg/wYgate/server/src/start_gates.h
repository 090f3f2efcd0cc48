// The two start gates of the gateway's start-up, shared by the start-up
// (gate_start.cc) and the handler of NQ_CMD_BOOT_TEE (nq_handlers.cc):
//   boot_request_gate: released by NQ_CMD_BOOT_TEE; the CORE_TEE phase
//                      begins once it has it;
//   boot_done_gate:    released when the CORE_TEE phase has ended;
//                      NQ_CMD_BOOT_TEE is answered once it has it.
#pragma once

#include "token_gate.h"

Token_gate &boot_request_gate();
Token_gate &boot_done_gate();

// Makes both gates and takes both; false when a semaphore cannot be made.
bool init_start_gates();
