// lib_ese_capgrant: the TA loader's client of the eSE server's gate
// allocation service "ese_register".
//
// "ese_register" messages, label 0, three words:
//   word 0   u64 opcode (ESE_REGISTER_CAPABILITY 0, ESE_UNREGISTER_CAPABILITY 1)
//   word 1-2 the TEE_UUID as it lies in memory
// ESE_REGISTER_CAPABILITY answers label 0 and one map item, the UUID's gate
// (one gate per UUID: a second registration returns the same gate), or -2;
// ESE_UNREGISTER_CAPABILITY answers 0, also for a UUID it does not know.
#pragma once

#include <cstdint>

#include "tee_uuid.h"

constexpr uint64_t ESE_REGISTER_CAPABILITY = 0;
constexpr uint64_t ESE_UNREGISTER_CAPABILITY = 1;
constexpr unsigned Ese_register_words = 3;

extern "C" {

// The eSE gate of the TA `uuid` into the caller's slot `slot`. Returns 0;
// -1 when "ese_register" is missing; else the server's label (-2 when it
// could not make the gate) or -2000 minus the IPC error code.
int alloc_ese_dyn_cap(const TEE_UUID *uuid, uint64_t slot);

// Removes the TA's eSE gate at the server (which deletes it); the caller's
// slot is not touched. Failures are logged.
void free_ese_dyn_cap(const TEE_UUID *uuid);

}  // extern "C"
