// Client contexts and sessions, and the session operations the front end
// runs for the normal world: open session, invoke command, close session.
//
// Ids are the low 32 bits of the records' addresses (records live below
// 4 GiB). Every normal-world session belongs to the default context.
#pragma once

#include <cstdint>

#include "kern/low_arena.h"
#include "kta_control.h"
#include "toolbox/dict.h"

namespace KtaMgmt {

class wYkta;

// Listed in Global::context_list.
struct Context : kern::Low_alloc, ToolBox::DictItem<int64_t> {
  Context() { key = int64_t(reinterpret_cast<uintptr_t>(this)); }
  uint32_t id() const { return uint32_t(reinterpret_cast<uintptr_t>(this)); }
};

// Listed in Global::session_list; holds one reference on its agent.
struct Session : kern::Low_alloc, ToolBox::DictItem<int64_t> {
  Session() { key = int64_t(reinterpret_cast<uintptr_t>(this)); }
  uint32_t id() const { return uint32_t(reinterpret_cast<uintptr_t>(this)); }
  wYkta *agent = nullptr;
  Context *context = nullptr;
  uint64_t ta_context = 0;  // from the TA's open; 0 for a driver TA
};

}  // namespace KtaMgmt

namespace KtaLoader {

// Makes a context and lists it; 0 and its id, or 0xFFFF000C.
uint32_t create_context(uint32_t *id);

// The default context that main made.
uint32_t default_context();
void set_default_context(uint32_t id);

// Opens a session on the TA of `uuid` (launching it on first use) under the
// UUID's semaphore. On result 0 *session is the new session's id.
uint32_t TEE_OpenSession(uint32_t context, const TEE_UUID &uuid, uint32_t paramTypes,
                         Kta_param params[4], uint32_t *session, uint32_t *origin);

// Invokes a command on an open session; runs concurrently with other
// invokes of the TA up to its buffer semaphore.
uint32_t InvokeCommand(uint32_t session, uint32_t command, uint32_t paramTypes,
                       Kta_param params[4], uint32_t *origin);

// Closes a session under its TA's UUID semaphore; an unknown id is ignored.
void TEE_CloseSession(uint32_t session);

}  // namespace KtaLoader
