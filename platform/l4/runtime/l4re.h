// The platform runtime "rom/l4re": the first program of every TA task.
//
// It finds "ta_ns" in its initial capability table, takes the 32 hex digits
// of its only argument "ta_ns/<32 hex digits>", asks "ta_ns" for the image
// of that name (namespace protocol: label 0x4001, u32 op 0, u64 length at
// 8, the name from 16), checks the image with the ELF view's rule, loads it
// with the host's program loader and runs the process entry `main` it
// provides (the TA runtime's), with argc 1, argv {"ta_ns/<hex>"} and no
// environment. The task ends with main's result as its exit value.
//
// Every failure is reported and ends the task with its own exit value.
#pragma once

namespace L4re_exit {
constexpr long Bad_argument = 0x4C01;  // argv[0] is not "ta_ns/" and 32 hex digits
constexpr long No_namespace = 0x4C02;  // no "ta_ns" in the capability table
constexpr long Query_failed = 0x4C03;  // the query ended with an IPC error
constexpr long No_image = 0x4C04;      // "ta_ns" answered without a dataspace
constexpr long Not_elf = 0x4C05;       // the image breaks the ELF view's rule
constexpr long Load_failed = 0x4C06;   // the host's loader refused the image
constexpr long No_main = 0x4C07;       // the image provides no main
}  // namespace L4re_exit
