// The secure monitor's boot values of a running TEE, kept in a file made at
// build time, so that the device secret and the RPMB key of the system are
// no constants of the sources (Boot_values::defaults() is the tests'
// vector).
//
// Text, one value per line, '#' starts a comment:
//   rpmb_key <64 hex digits>        32 bytes
//   device_secret <hex digits>      1 to 16 bytes
//   hardware_id <hex digits>        at most 32 bytes
//   psn <hex digits>                at most 20 bytes
//   chip_id <number>                decimal or 0x...
// A value not named keeps its default.
#pragma once

#include <string>

#include "nw/config.h"

namespace nw {

// Reads the file over `v` (which holds the defaults to keep); false with a
// message naming the line on error, v then unchanged.
bool read_boot_values(const std::string &path, Boot_values &v, std::string &err);

// Writes every value the file holds; false when the file cannot be written.
bool write_boot_values(const std::string &path, const Boot_values &v);

// The defaults with a fresh random device secret (16 bytes) and RPMB key
// from the host's random source; false when it gave none.
bool random_boot_values(Boot_values &v);

}  // namespace nw
