#include "nw/config.h"

#include "nq_memory.h"

namespace nw {

uint64_t Layout::nq_size() const { return nq_memory_size(nq_capacity); }

uint64_t Layout::slice_size() const {
  if (pool_slices == 0 || pool_head >= pool_size) return 0;
  return (uint64_t(pool_size - pool_head) / pool_slices) & ~uint64_t{0xFFF};
}

Boot_values Boot_values::defaults() {
  Boot_values v;
  for (unsigned i = 0; i < 32; ++i) v.rpmb_key[i] = uint8_t(0xA0 + i);
  for (unsigned r = 0; r < 5; ++r)
    for (unsigned i = 0; i < 32; ++i) v.device_params[r][i] = uint8_t(r * 32 + i);
  v.device_secret = {'d', 'e', 'v', 'i', 'c', 'e', '-', 's', 'e', 'c', 'r', 'e', 't', '-', '0', '1'};
  v.hardware_id = {'h', 'w', 'i', 'd', '-', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '1'};
  v.psn = {'P', 'S', 'N', '0', '0', '0', '0', '0', '0', '0', '4', '2'};
  // Root of trust: four chunks; the last eight bytes of each are the
  // cursor of the next (0x1001, 0x1002, 0x1003, then 0: the end).
  for (unsigned i = 0; i < 128; ++i) v.root_of_trust[i] = uint8_t(0x50 + i);
  for (unsigned c = 0; c < 4; ++c) {
    uint64_t next = c < 3 ? v.rot_first_cursor + c + 1 : 0;
    for (unsigned b = 0; b < 8; ++b) v.root_of_trust[c * 32 + 24 + b] = uint8_t(next >> (8 * b));
  }
  return v;
}

}  // namespace nw
