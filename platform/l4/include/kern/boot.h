// Start-up of a task and the services the boot gives to the first tasks.
//
// A task started by another task receives its capabilities, names, kernel
// info page and settings over its start-up channel before main runs. A
// process started by hand (a test, the init stand-in) is a root task: the
// layer makes a fresh system for it at first use, with an empty table of
// names that the process fills itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kern/caps.h"
#include "kern/types.h"

namespace kern {

// Makes sure the layer is set up (runs before main in every program that
// links the layer; harmless to call again).
void boot();

// True in a task that another task started.
bool started_by_parent();

// Adds a name to this task's own initial table (root tasks, fixtures).
// Returns false when the table is full or the name is too long.
bool add_name(const char *name, Cap_idx idx);

// Service objects the boot hands out.
long create_rom_ns(Cap_idx slot, const std::string &dir);  // "rom" namespace over a directory
long create_sigma0(Cap_idx slot);                          // root pager over the physical map
long create_icu(Cap_idx slot);                             // interrupt controller

// Raises interrupt `number` through the interrupt controller of this system
// (the normal-world stand-in and hardware models do this). 0, or -2 when no
// IRQ object is bound to that number.
long icu_raise(unsigned number);

// Runs `f` with the number after every interrupt that icu_raise raised in
// this process (the secure monitor's stand-in learns so that the normal
// world has handed the secure world something to do). Returns the
// observer's id for icu_unobserve, which returns once `f` runs no more.
long icu_observe(std::function<void(unsigned)> f);
void icu_unobserve(long id);

// The directory of the build's ROM file system, from WY_ROM_DIR or set here.
void set_rom_dir(const std::string &dir);
std::string rom_dir();

// Deciphers a log line that the kernel's log encryption produced (tests and
// whoever holds the system's log key).
std::string log_decipher(const std::string &line);

// The layer reports a failure that should not happen, with the process and
// thread that saw it.
void report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kern
