// rpmb_info: what the storage server knows of one RPMB client's region.
// Filled at registration; the region itself is laid out at the client's
// first block operation (rpmb_region.h).
#pragma once

#include <cstdint>

#include "tee_uuid.h"

struct rpmb_info {
  TEE_UUID uuid;
  uint32_t flags;         // Rpmb_flag_*
  uint32_t size;          // bytes, as registered
  uint32_t start_block;   // first device block of the region (0 on virtual RPMB)
  uint32_t block_count;   // (size + 255) / 256
  uint32_t block_size;    // 256
  uint8_t block_key[16];  // digest 0x1000 of sst_client_key || "qivarnd"
  uint32_t setup;         // 1 once rpmb_setup has succeeded for this client
};
static_assert(sizeof(rpmb_info) == 56);

constexpr uint32_t Rpmb_flag_virtual = 0x1;         // blocks are normal-world files
constexpr uint32_t Rpmb_flag_key_programmed = 0x2;  // the device's key is programmed
constexpr uint32_t Rpmb_block_size = 256;
