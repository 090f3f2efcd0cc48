// "sst_register": how the TA loader and the security manager register
// storage clients with the storage server. Shared by the server and its
// client library.
//
// Protocol label 69; the operation is the u32 at offset 0.
//
// SST_MANAGER_REGISTER_CLIENT, five words and one capability item:
//   0   u32 op 0             4   TEE_UUID of the client (16 bytes)
//   20  4 bytes unused       24  u64 kind (SST_KIND_RPMB 0, SST_KIND_VFS 1)
//   32  u64 RPMB size in bytes (0 for a file client)
//   item: the client's service gate ("ta_service"), read and write rights
// Reply: label 0 and one item, the per-client gate with all rights; or a
// negative label.
//
// SST_MANAGER_UNREGISTER_CLIENT, four words:
//   0   u32 op 1             4   TEE_UUID         24  u64 kind
// Reply: the label alone (0 also for a client that is not registered).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tee_uuid.h"

constexpr int64_t Sst_register_protocol = 69;

enum Sst_manager_op : uint32_t {
  SST_MANAGER_REGISTER_CLIENT = 0,
  SST_MANAGER_UNREGISTER_CLIENT = 1,
};

struct sst_register_request {
  uint32_t op;
  TEE_UUID uuid;
  uint32_t unused;
  uint64_t kind;
  uint64_t rpmb_size;
};
static_assert(sizeof(sst_register_request) == 40);
static_assert(offsetof(sst_register_request, uuid) == 4);
static_assert(offsetof(sst_register_request, kind) == 24);
static_assert(offsetof(sst_register_request, rpmb_size) == 32);

struct sst_unregister_request {
  uint32_t op;
  TEE_UUID uuid;
  uint32_t unused;
  uint64_t kind;
};
static_assert(sizeof(sst_unregister_request) == 32);
static_assert(offsetof(sst_unregister_request, kind) == 24);

constexpr unsigned Sst_register_words = sizeof(sst_register_request) / 8;
constexpr unsigned Sst_unregister_words = sizeof(sst_unregister_request) / 8;
