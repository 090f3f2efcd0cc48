// ese_client_record: the eSE server's record of one registered TA, as the
// server keeps it in its client list and as the inner secure-element
// manager reads it (every syscall_se_* call takes the caller's record).
//
//   0   next record                 8   previous record
//   16  u64 capability of the TA's gate ("ese_client")
//   24  the gate's server object (its address is the gate's label)
//   32  the TA's UUID in network order: timeLow, timeMid and
//       timeHiAndVersion big-endian, then clockSeqAndNode; cleared by
//       SEServiceClose, written again by SEServiceOpen
//   48  the TEE_UUID as the loader sent it (compared as two u64 words)
//   64  u64 0
//   72  u64 reserved (0): the record is 80 bytes, its fields fill 72
#pragma once

#include <cstddef>
#include <cstdint>

#include "tee_uuid.h"

struct ese_client_record {
  ese_client_record *next;
  ese_client_record *prev;
  uint64_t cap;
  void *obj;
  uint8_t uuid_net[16];
  TEE_UUID uuid;
  uint64_t zero;
  uint64_t reserved;
};
static_assert(sizeof(ese_client_record) == 80);
static_assert(offsetof(ese_client_record, cap) == 16);
static_assert(offsetof(ese_client_record, obj) == 24);
static_assert(offsetof(ese_client_record, uuid_net) == 32);
static_assert(offsetof(ese_client_record, uuid) == 48);
static_assert(offsetof(ese_client_record, zero) == 64);
static_assert(offsetof(ese_client_record, reserved) == 72);
