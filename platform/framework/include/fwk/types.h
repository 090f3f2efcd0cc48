// Types and numbers of the framework kernel's interface that both the
// programs and the kernel use.
#pragma once

#include <cstdint>

// A program's identity: its manifest UUID, or the normal world's.
struct uuid_t {
  uint32_t time_low;
  uint16_t time_mid;
  uint16_t time_hi_and_version;
  uint8_t clock_seq_and_node[8];
};
static_assert(sizeof(uuid_t) == 16);

namespace fwk {

constexpr uint32_t Infinite = 0xFFFFFFFF;

// Status codes of the system calls (negative). -9 is left free: the service
// runtime gives it the meaning "drop this client".
namespace Err {
constexpr int Generic = -1;
constexpr int Not_found = -2;      // no such port, object or line
constexpr int Not_ready = -3;
constexpr int No_msg = -4;         // get_msg: nothing left to fetch
constexpr int No_memory = -5;
constexpr int Busy = -6;
constexpr int Bad_handle = -7;
constexpr int Invalid_args = -8;
constexpr int Not_allowed = -10;
constexpr int Channel_closed = -11;
constexpr int Queue_full = -12;    // the peer holds all 8 messages unreleased
constexpr int Timed_out = -13;
constexpr int Bad_state = -14;
constexpr int Too_big = -16;
constexpr int Not_supported = -17;
constexpr int Kernel_gone = -18;   // the kernel's socket closed
}  // namespace Err

// The identity the kernel gives every normal-world client ("the normal
// world" as one peer; it cannot tell two normal-world drivers apart).
constexpr uuid_t Nw_uuid = {0x4e575744, 0x5249, 0x5645, {0x52, 0x53, 0x4e, 0x57, 0x00, 0x00, 0x00, 0x01}};

}  // namespace fwk
