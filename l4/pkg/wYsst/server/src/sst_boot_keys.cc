/*
 * Keeps two 32-byte keys and a validity flag in one static block; a setter fills it and the
 * accessors read from it.
 */
#include "sst_boot_keys.h"

#include <cstring>

namespace {

struct Boot_keys {
  uint8_t rpmb_key[32];
  uint8_t root_key[32];
  bool valid;
};
Boot_keys keys;

size_t copy_out(void *out, size_t n, const uint8_t (&from)[32]) {
  // Clamps to the key size: n = 64 copies and returns 32, n = 16 copies and returns 16.
  size_t c = n < sizeof(from) ? n : sizeof(from);
  memcpy(out, from, c);
  return c;
}

}  // namespace

size_t sst_boot_copy_rpmb_key(void *out, size_t n) { return copy_out(out, n, keys.rpmb_key); }
size_t sst_boot_copy_root_key(void *out, size_t n) { return copy_out(out, n, keys.root_key); }
bool sst_boot_params_valid() { return keys.valid; }

void sst_boot_keys_set_for_tests(const uint8_t (&rpmb_key)[32], const uint8_t (&root_key)[32],
                                 bool valid) {
  memcpy(keys.rpmb_key, rpmb_key, 32);
  memcpy(keys.root_key, root_key, 32);
  keys.valid = valid;
}
