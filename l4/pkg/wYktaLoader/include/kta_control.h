// kta_control: the TA control protocol on a TA's "tee_server" gate, the
// TA's parameter buffer Kta_shared_buffer and a caller's record of the
// attached buffer, Kta_shm_record.
//
// The loader speaks it to every TA it launched; a TA that calls another TA
// speaks it to the target the same way; the TA runtime serves it.
//
// Every message has protocol label 0 and the u32 operation in its first
// word. Bytes marked pad are not defined; the receiver ignores them.
//
//   op                         request words                 reply relied on
//   0 KTA_CTRL_QUIT            +0 op  (a send, no reply)     none
//   1 KTA_CTRL_GET_SHM         +0 op; two receive slots      label 0, items: dataspace, semaphore
//   2 KTA_CTRL_RELEASE_SHM     +0 op                         ignored
//   3 KTA_CTRL_OPEN_SESSION    +0 op; parameters in buffer   label 0, word 0 = u64 session context
//   4 KTA_CTRL_INVOKE_COMMAND  Kta_ctrl_invoke_msg           label 0
//   5 KTA_CTRL_CLOSE_SESSION   Kta_ctrl_close_msg            ignored
//
// Reply labels: 0 the TA handled the operation (its TEE result is in the
// buffer at 0x44); -2 the TA has crashed and answers from its panic mode;
// anything else, or an IPC error, is a communication failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kern/types.h"
#include "tee_uuid.h"

enum Kta_control_op : uint32_t {
  KTA_CTRL_QUIT = 0,
  KTA_CTRL_GET_SHM = 1,
  KTA_CTRL_RELEASE_SHM = 2,
  KTA_CTRL_OPEN_SESSION = 3,
  KTA_CTRL_INVOKE_COMMAND = 4,
  KTA_CTRL_CLOSE_SESSION = 5,
};

// Reply label of a TA in panic mode.
constexpr int64_t Kta_ctrl_crashed = -2;

// The caller of a command as the TA learns it (the TA runtime's
// tee_secure_info): the loader sends it all zero, a TA caller login 1 and
// its own UUID.
struct Tee_secure_info {
  uint32_t login;
  TEE_UUID uuid;
};
// The login of a TA caller.
constexpr uint32_t Kta_login_ta = 1;
static_assert(sizeof(Tee_secure_info) == 20);
static_assert(offsetof(Tee_secure_info, uuid) == 4);

// KTA_CTRL_INVOKE_COMMAND, six words:
//   +0  u32 op       +4  pad
//   +8  u64 session context
//   +16 u32 command  +20 pad
//   +24 Tee_secure_info (20 bytes)  +44 pad
struct Kta_ctrl_invoke_msg {
  uint32_t op;
  uint32_t pad0;
  uint64_t context;
  uint32_t command;
  uint32_t pad1;
  Tee_secure_info caller;
  uint32_t pad2;
};
static_assert(sizeof(Kta_ctrl_invoke_msg) == 48);
static_assert(offsetof(Kta_ctrl_invoke_msg, context) == 8);
static_assert(offsetof(Kta_ctrl_invoke_msg, command) == 16);
static_assert(offsetof(Kta_ctrl_invoke_msg, caller) == 24);

// KTA_CTRL_CLOSE_SESSION, two words: +0 u32 op, +4 pad, +8 u64 context.
struct Kta_ctrl_close_msg {
  uint32_t op;
  uint32_t pad0;
  uint64_t context;
};
static_assert(sizeof(Kta_ctrl_close_msg) == 16);
static_assert(offsetof(Kta_ctrl_close_msg, context) == 8);

// ---------------------------------------------------------------------------
// GlobalPlatform parameters as the callers keep them
// ---------------------------------------------------------------------------

// Parameter types, four bits each in paramTypes (parameter i in bits 4i to
// 4i+3).
namespace Kta_param_type {
constexpr uint32_t None = 0;
constexpr uint32_t Value_input = 1;
constexpr uint32_t Value_output = 2;
constexpr uint32_t Value_inout = 3;
constexpr uint32_t Memref_input = 5;
constexpr uint32_t Memref_output = 6;
constexpr uint32_t Memref_inout = 7;
constexpr unsigned Count = 4;
constexpr uint32_t get(uint32_t types, unsigned i) { return (types >> (4 * i)) & 0xF; }
constexpr bool is_memref(uint32_t t) { return t >= Memref_input && t <= Memref_inout; }
}  // namespace Kta_param_type

// One caller parameter, 16 bytes: a memory reference is the address of the
// caller's buffer (in the caller's own address space) and a u32 size; a
// value is u32 a and u32 b.
union Kta_param {
  struct {
    uint64_t buffer;
    uint32_t size;
    uint32_t pad;
  } memref;
  struct {
    uint32_t a;
    uint32_t b;
  } value;
  uint8_t raw[16];
};
static_assert(sizeof(Kta_param) == 16);
static_assert(offsetof(Kta_param, memref.size) == 8);
static_assert(offsetof(Kta_param, value.b) == 4);

// ---------------------------------------------------------------------------
// Kta_shared_buffer
// ---------------------------------------------------------------------------

// The TA's parameter buffer: one dataspace per TA, a whole number of pages,
// made by the TA at its first KTA_CTRL_GET_SHM and mapped by every caller.
//
//   0x00  4 x 16 bytes  parameter slots 0 to 3
//   0x40  u32           paramTypes
//   0x44  u32           result of the TA's entry point (written by the TA)
//   0x48  ...           data area: one block per memory reference, in
//                       parameter order, each padded to a multiple of 4
//
// A slot of a memory reference holds the u64 offset of its block from the
// buffer's start and its u32 size (bytes +12 to +15 are not written); a slot
// of any other type holds the caller's 16-byte parameter unchanged.
union Kta_buffer_slot {
  struct {
    uint64_t offset;
    uint32_t size;
    uint32_t unused;
  } memref;
  uint8_t raw[16];
};
static_assert(sizeof(Kta_buffer_slot) == 16);

struct Kta_shared_buffer {
  Kta_buffer_slot params[Kta_param_type::Count];
  uint32_t paramTypes;
  uint32_t result;
  // the data area follows
};
static_assert(sizeof(Kta_shared_buffer) == 0x48);
static_assert(offsetof(Kta_shared_buffer, paramTypes) == 0x40);
static_assert(offsetof(Kta_shared_buffer, result) == 0x44);

constexpr uint64_t Kta_buffer_data_offset = 0x48;

// A caller's record of the buffer it attached.
struct Kta_shm_record {
  int32_t count;          // 1 when made; released at 0
  uint64_t addr;          // attach address in this task
  kern::Cap_idx ds;       // the buffer's dataspace
  kern::Cap_idx sem;      // its semaphore: a kernel semaphore, 1 when free
};
