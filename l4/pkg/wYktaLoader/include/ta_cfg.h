// Ta_cfg: the TA manifest, a record of type 0xE0 in the TA image's L4Re
// auxiliary program header; the loader keeps a copy in each task and the TA
// runtime reads the same record through _ta_cfg.
//
//   0   u64 type (0xE0)             8   u64 length of the record
//   16  u32 cfg_version             20  u32 ta_type
//   24  8 bytes reserved
//   32  u32 driver_id               36  TEE_UUID uuid
//   52  u32 ta_flags                56  u32 ipc_buf_size
//   60  u32 rpmb_size               64  char log_tag[16] (NUL-terminated unless full)
//   80  u32 cap_mask (version 2)    84  4 bytes reserved (version 2)
//
// Version 2 records are 88 bytes, others 80.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tee_uuid.h"

struct Ta_cfg {
  uint64_t type;
  uint64_t length;
  uint32_t cfg_version;
  uint32_t ta_type;
  uint8_t reserved0[8];
  uint32_t driver_id;
  TEE_UUID uuid;
  uint32_t ta_flags;
  uint32_t ipc_buf_size;
  uint32_t rpmb_size;
  char log_tag[16];
  uint32_t cap_mask;
  uint8_t reserved1[4];
};
static_assert(sizeof(Ta_cfg) == 88);
static_assert(offsetof(Ta_cfg, cfg_version) == 16);
static_assert(offsetof(Ta_cfg, ta_type) == 20);
static_assert(offsetof(Ta_cfg, driver_id) == 32);
static_assert(offsetof(Ta_cfg, uuid) == 36);
static_assert(offsetof(Ta_cfg, ta_flags) == 52);
static_assert(offsetof(Ta_cfg, ipc_buf_size) == 56);
static_assert(offsetof(Ta_cfg, rpmb_size) == 60);
static_assert(offsetof(Ta_cfg, log_tag) == 64);
static_assert(offsetof(Ta_cfg, cap_mask) == 80);

constexpr uint64_t Ta_cfg_record_type = 0xE0;
constexpr uint32_t Ta_cfg_version_ext = 2;  // the 88-byte record with cap_mask
constexpr size_t Ta_cfg_size = 80;
constexpr size_t Ta_cfg_size_ext = 88;

constexpr uint32_t TA_TYPE_DRIVER = 1;

// ta_flags
constexpr uint32_t TA_FLAG_KEEP_ALIVE = 1u << 0;
constexpr uint32_t TA_FLAG_NO_LOG_ENC = 1u << 11;
constexpr uint32_t TA_FLAG_ESE = 1u << 27;
