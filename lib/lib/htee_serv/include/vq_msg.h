// The service message: every exchange on a framework port, in either
// direction, is one vq_msg.
//
//   0 session | 4 command | 8 kind | 12 payload_size | 16 paramTypes
//  20 reserved (20 bytes) | 40 params[4] (16 bytes each) | 104 payload
//
// The payload (at most 1024 bytes) carries the bytes of the memory
// parameters, so a message never holds a pointer the receiver follows.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  TZPT_NONE = 0,
  TZPT_VALUE_INPUT = 1,
  TZPT_VALUE_OUTPUT = 2,
  TZPT_VALUE_INOUT = 3,
  TZPT_MEM_INPUT = 4,
  TZPT_MEM_OUTPUT = 5,
  TZPT_MEM_INOUT = 6,
};

// Message kinds.
enum : uint32_t {
  VQ_MSG_REQUEST = 0,  // client requests and every reply
  VQ_MSG_REE_REQUEST = 1,  // a service's request to its normal-world client
};

constexpr uint32_t VQ_MSG_HEADER = 104;
constexpr uint32_t VQ_MAX_PAYLOAD = 1024;
constexpr uint32_t VQ_MAX_MSG = VQ_MSG_HEADER + VQ_MAX_PAYLOAD;  // 1128
constexpr uint32_t VQ_RECV_BUF = 4096;

union vq_param {
  struct {
    uint32_t a, b;
  } value;
  struct {
    void *buffer;  // meaningful only on the side that set it
    uint32_t size;
  } mem;
  uint8_t raw[16];
};
static_assert(sizeof(vq_param) == 16);
static_assert(sizeof(void *) == 8, "mem.buffer is a u64 on the wire");

struct vq_msg {
  uint32_t session;
  uint32_t command;
  uint32_t kind;
  uint32_t payload_size;
  uint32_t paramTypes;
  uint8_t reserved[20];
  vq_param params[4];
  uint8_t payload[VQ_MAX_PAYLOAD];
};
static_assert(offsetof(vq_msg, paramTypes) == 16 && offsetof(vq_msg, params) == 40);
static_assert(offsetof(vq_msg, payload) == VQ_MSG_HEADER && sizeof(vq_msg) == VQ_MAX_MSG);

// The type byte of parameter i.
inline uint32_t vq_param_type(uint32_t paramTypes, unsigned i) { return (paramTypes >> (8 * i)) & 0xFF; }

// --- marshalling (no state, no allocation) -----------------------------------------------

// Service side: points input and in-out parameters at their bytes in the
// received payload `in`, and output parameters at their place in the reply
// payload `out`.
void rewrite_inout_param_mem_addr(uint32_t paramTypes, vq_param *params, uint8_t *in, uint8_t *out);
// Reply packing: the output and in-out bytes; the payload size, or -1.
int copy_inout_mem_to_buffer(uint32_t paramTypes, vq_param *params, uint8_t *buffer);
// Request to the normal world: every memory parameter's bytes; the payload
// size, or -1.
int copy_mem_to_ree_buffer(uint32_t paramTypes, vq_param *params, uint8_t *buffer);
// Answer received: the output and in-out bytes into the requester's own
// buffers; the bytes consumed, or -1.
int copy_ree_buffer_to_mem(uint32_t paramTypes, vq_param *params, const uint8_t *buffer);
// The bytes copy_ree_buffer_to_mem takes from an answer, or -1: an answer
// shorter than its header plus these is refused before anything is copied.
int ree_buffer_need(uint32_t paramTypes, const vq_param *params);
// Puts the requester's buffer descriptors into the answer's parameters.
void copy_mem_param_refs(vq_param *dst, const vq_param *src, uint32_t paramTypes);
// Called with the outgoing parameters before every request is sent.
void ree_param_hook(vq_param *params);
// One log line with all four parameters.
void dump_param(vq_param *params, uint32_t paramTypes);
