// The framework's process-wide state and the parts its files share.
//
// Sessions, the DCI buffer and the contiguous allocations are touched only
// by the entry points and the driver's calls on the TA's main thread, one
// command at a time; the interrupt state is shared with the interrupt
// thread and has a lock of its own (drv_irq.cc).
#pragma once

#include <cstdint>

#include "hsee_drv.h"
#include "kern/low_arena.h"
#include "kern/types.h"
#include "tee_uuid.h"
#include "toolbox/dict.h"

// What the library exports: its API; the rest is hidden.
#define HSEE_EXPORT __attribute__((visibility("default")))

// One client TA's session: found by the context the client sends back
// with each command, which must name a record of the list.
struct Driver_session : kern::Low_alloc, ToolBox::DictItem<int64_t> {
  Driver_session() { key = int64_t(reinterpret_cast<uintptr_t>(this)); }
  kern::Cap_idx ta_service = kern::Cap_invalid;  // the client's "ta_service"
  kern::Cap_idx usermap = kern::Cap_invalid;     // the client's Usermap_dataspace
  TEE_UUID client{};  // as the client named itself at the open (not verifiable)
  // The id the callbacks receive: the low 32 bits of the record's address.
  uint32_t id() const { return uint32_t(reinterpret_cast<uintptr_t>(this)); }
};

namespace Drv {

// TEE results the framework answers.
constexpr uint32_t Result_ok = 0;
constexpr uint32_t Result_generic = 0xFFFF0000;
constexpr uint32_t Result_bad_parameters = 0xFFFF0006;
constexpr uint32_t Result_bad_state = 0xFFFF0007;
constexpr uint32_t Result_not_implemented = 0xFFFF0009;
constexpr uint32_t Result_not_supported = 0xFFFF000A;
constexpr uint32_t Result_out_of_memory = 0xFFFF000C;
// alloc_driver_session's result when a capability cannot be had.
constexpr uint32_t Result_no_cap = 1;

// --- sessions (drv_session.cc) -------------------------------------------------

// Makes the session of the client `uuid` and lists it: Result_ok and
// *out, or the result to answer (Result_no_cap, Result_out_of_memory).
uint32_t alloc_driver_session(const TEE_UUID &uuid, Driver_session **out);
// The listed session whose address is `context`, or null.
Driver_session *find_session(uint64_t context);
// Unlists and frees a listed session and its client capabilities; the
// current session is cleared when it was this one.
void free_driver_session(Driver_session *s);
size_t listed_sessions();

void set_current_session(Driver_session *s);
Driver_session *current_session();

// --- the DCI buffer (drv_dci.cc) ------------------------------------------------

// The commands 1 to 3: the TEE result; *code the driver's return code.
uint32_t register_dci(uint64_t pa, uint32_t size, int32_t *code);
uint32_t free_dci(uint64_t pa, int32_t *code);
uint32_t notify_from_ree(uint32_t word, int32_t *code);

// A callback's answer: code and result for a nonzero e or a missing
// callback (the name is logged in both texts).
uint32_t callback_result(bool present, int e, const char *name, int32_t *code);

}  // namespace Drv
