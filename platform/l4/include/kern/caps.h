// The task's capability table, its slot allocator and its initial table of
// names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kern/types.h"

namespace kern {

// What stands behind a capability slot.
enum class Obj_type : uint8_t {
  Empty = 0,   // a slot that exists with nothing behind it
  Gate,
  Thread,
  Semaphore,
  Irq,
  Dataspace,
  Task,        // another task (made by the factory)
  Own_task,    // the task itself (task protocol)
  Factory,
  Mem_alloc,
  Region_map,
  Log,
  Scheduler,
  Namespace,   // the ROM namespace served by the layer
  Sigma0,      // the root pager over the physical memory map
  Icu,         // interrupt controller
};

const char *obj_type_name(Obj_type t);

// --- slots -----------------------------------------------------------------

// Takes a free slot from the counting allocator (reference count 1); returns
// Cap_invalid when none is left. Thread-safe.
Cap_idx cap_alloc();

// Raises or lowers the user reference count of an allocated slot. When the
// count reaches 0 the slot is released as by cap_free.
void cap_take(Cap_idx idx);
void cap_release(Cap_idx idx);

// Releases the slot: the object is unmapped here and, where this task made
// it, from every task that received it (a gate is destroyed so that every
// holder's calls fail, a dataspace is cut off, a task is killed). The slot
// returns to the allocator when it came from there.
void cap_free(Cap_idx idx);

// Empties the slot here only; other holders keep the object.
void cap_drop(Cap_idx idx);

// Type of the object in the slot; Empty for an empty, unused or invalid slot.
Obj_type cap_type(Cap_idx idx);
uint8_t cap_rights(Cap_idx idx);

// True when the slot holds an object (the task protocol's validity query).
bool cap_valid(Cap_idx idx);

// Copies the capability in `src` to `dst` (replacing what dst held) with
// rights limited to `rights`. Returns false when src is empty.
bool cap_copy(Cap_idx dst, Cap_idx src, uint8_t rights = Rights::All);

// Makes `idx` an allocated slot with nothing behind it.
void cap_make_empty(Cap_idx idx);

// --- initial capability table ------------------------------------------------

// One entry of the table a program finds at its start: 32 bytes, the last
// entry {Cap_invalid, ~0}. Names have at most 16 characters; a 16-character
// name has no terminating NUL.
struct Cap_entry {
  uint64_t index;
  uint64_t flags;
  char name[16];
};
static_assert(sizeof(Cap_entry) == 32);
static_assert(offsetof(Cap_entry, name) == 16);

constexpr unsigned Max_cap_name = 16;

// The program's initial table, ended by the end entry. Never null.
const Cap_entry *initial_caps();

// Looks a name up in the initial table: exact match over at most 16
// characters; never waits; a missing or too long name gives Cap_invalid.
Cap_idx get_cap(const char *name);

// Standard capabilities.
inline Cap_idx own_task() { return cap_from_slot(Std_slot::Task); }
inline Cap_idx factory() { return cap_from_slot(Std_slot::Factory); }
inline Cap_idx main_thread() { return cap_from_slot(Std_slot::Thread); }
inline Cap_idx mem_alloc() { return cap_from_slot(Std_slot::Mem_alloc); }
inline Cap_idx region_map() { return cap_from_slot(Std_slot::Rm); }
inline Cap_idx parent() { return cap_from_slot(Std_slot::Parent); }
inline Cap_idx log_cap() { return cap_from_slot(Std_slot::Log); }
inline Cap_idx scheduler() { return cap_from_slot(Std_slot::Scheduler); }

// Auxiliary vector as the layer's start-up hands it over: pairs {type,
// value} ended by {0, 0}. Entry 0xF0 points at a Kern_aux record.
constexpr uint64_t Aux_l4re = 0xF0;
struct Kern_aux {
  uint64_t kip_ds;   // capability of the kernel info page dataspace
  uint64_t flags;
};
const uint64_t *auxv();
uint64_t aux_lookup(uint64_t type);  // the last entry of that type, 0 if none

}  // namespace kern
