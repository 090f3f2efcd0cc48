// The TA loader's front-end protocols: "tee_server_s" (the gateway's
// "kta_loader"), the request handlers' gates and "ta_mutex".
//
// Every message is a stream: u32 operation at offset 0, then each argument
// at the next offset that is a multiple of its alignment; a missing word
// reads as 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kern/types.h"
#include "tee_uuid.h"

// "tee_server_s" (Kta_loader_protocol), served on the loader's main thread;
// every reply has label 0.
//   KTA_LOADER_REGISTER_SHM_POOL  +8 u64 physical address, +16 u32 size; no reply words
//   KTA_LOADER_GET_CAP            no arguments; one map item: an idle handler's gate
//                                 (item word 0xE8), or one built from the invalid capability
enum Kta_loader_protocol : uint32_t {
  KTA_LOADER_REGISTER_SHM_POOL = 2,
  KTA_LOADER_GET_CAP = 3,
};

// A request handler's gate (Kta_handler_protocol); the reply has label 0 in
// every case, the results travel in the message in the pool.
//   KTA_HANDLER_CLIENT_REQUEST    +8 u64 physical address of a Kta_msg_arg, +16 u32 ignored
enum Kta_handler_protocol : uint32_t {
  KTA_HANDLER_CLIENT_REQUEST = 0,
};

// "ta_mutex" (Kta_mutex_protocol), protocol label 0; the result is the reply
// label.
//   KTA_MUTEX_FIND_ALLOC          +8 TEE_UUID; label 0 and one map item (item word 8):
//                                 the UUID's semaphore; -2 when none can be made
enum Kta_mutex_protocol : uint32_t {
  KTA_MUTEX_FIND_ALLOC = 1,
};

// KTA_MUTEX_FIND_ALLOC, three words: +0 u32 op, +4 pad, +8 TEE_UUID.
struct Kta_mutex_find_alloc_msg {
  uint32_t op;
  uint32_t pad;
  TEE_UUID uuid;
};
static_assert(sizeof(Kta_mutex_find_alloc_msg) == 24);
static_assert(offsetof(Kta_mutex_find_alloc_msg, uuid) == 8);

namespace KtaMgmt {
// One UUID's semaphore, as "ta_mutex" keeps it and as each TA caches it:
// made on first use of the UUID, never freed.
struct kta_mutex_t {
  TEE_UUID uuid;
  kern::Cap_idx sem;
};
}  // namespace KtaMgmt
