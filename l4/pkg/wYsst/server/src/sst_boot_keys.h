// What the RPMB code takes from the storage server's boot parameters: the
// device's RPMB authentication key, the storage root key, and whether the
// boot parameters were read completely.
#pragma once

#include <cstddef>
#include <cstdint>

// Each copies at most n bytes and returns the bytes copied.
size_t sst_boot_copy_rpmb_key(void *out, size_t n);
size_t sst_boot_copy_root_key(void *out, size_t n);
bool sst_boot_params_valid();

// Tests put their own values in place (all zero and not valid at start).
void sst_boot_keys_set_for_tests(const uint8_t (&rpmb_key)[32], const uint8_t (&root_key)[32],
                                 bool valid);
