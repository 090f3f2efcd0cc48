// The TEE-client requests a framework service sends its normal-world client
// (REE_SERVICE_CMD_TEE_INIT_CTX to REE_SERVICE_CMD_TEE_INVOKE_CMD): the
// blobs the two sides exchange in the requests' memory parameters, one
// definition for the proxy (htee_teec) and the client (fw_client).
//
// The blobs have the sizes of the normal world's client structures; what
// they carry is the client's own: ids of its table of contexts and
// sessions, never an address of either side.
//
//   context    8 bytes   0 u32 id | 4 reserved
//   session   24 bytes   0 u32 id | 4 u32 context id | 8 reserved (16)
//   uuid      16 bytes   the destination, as the TEE client API lays it out
//   operation 112 bytes  0 u32 started | 4 u32 paramTypes (4 bits each) |
//                        8 params[4] (24 bytes: u32 a, u32 b, reserved) |
//                        104 reserved
//
// Only value parameters cross: the service has no memory the normal world
// could reference.
#pragma once

#include <cstddef>
#include <cstdint>

struct htee_teec_context {
  uint32_t id;
  uint32_t reserved;
};
static_assert(sizeof(htee_teec_context) == 8);

struct htee_teec_session {
  uint32_t id;
  uint32_t context;
  uint8_t reserved[16];
};
static_assert(sizeof(htee_teec_session) == 24);

struct htee_teec_uuid {
  uint32_t timeLow;
  uint16_t timeMid;
  uint16_t timeHiAndVersion;
  uint8_t clockSeqAndNode[8];
};
static_assert(sizeof(htee_teec_uuid) == 16);

struct htee_teec_param {
  uint32_t a, b;
  uint8_t reserved[16];
};
static_assert(sizeof(htee_teec_param) == 24);

struct htee_teec_operation {
  uint32_t started;
  uint32_t paramTypes;
  htee_teec_param params[4];
  uint64_t reserved;
};
static_assert(offsetof(htee_teec_operation, params) == 8 && offsetof(htee_teec_operation, reserved) == 104);
static_assert(sizeof(htee_teec_operation) == 112);

// The TEE client API's parameter types a blob may carry.
enum : uint32_t {
  HTEE_TEEC_NONE = 0,
  HTEE_TEEC_VALUE_INPUT = 1,
  HTEE_TEEC_VALUE_OUTPUT = 2,
  HTEE_TEEC_VALUE_INOUT = 3,
};
inline uint32_t htee_teec_param_type(uint32_t types, unsigned i) { return (types >> (4 * i)) & 0xF; }

// The requests' vq paramTypes (one byte per parameter).
enum : uint32_t {
  HTEE_TEEC_TYPES_INIT_CTX = 0x10606,    // name, context, {result}
  HTEE_TEEC_TYPES_FINAL_CTX = 0x6,       // context
  HTEE_TEEC_TYPES_OPEN_SE = 0x1060606,   // context, session, uuid, {result}
  HTEE_TEEC_TYPES_CLOSE_SE = 0x6,        // session
  HTEE_TEEC_TYPES_INVOKE = 0x1060206,    // session, {command}, operation, {result}
};
// The session every proxy request names.
constexpr uint32_t HTEE_TEEC_SESSION = 999;
// The longest TEE name a request carries, NUL included (the payload's room
// beside the context blob).
constexpr uint32_t HTEE_TEEC_NAME_MAX = 256;
