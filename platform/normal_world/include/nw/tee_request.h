// One session request of a normal-world client as the driver carries it:
// open session, invoke command or close session with up to four
// parameters. Values travel as a and b; a memory reference as its size and
// bytes (the input bytes on the way in, the output bytes on the way out).
#pragma once

#include <cstdint>
#include <vector>

namespace nw {

// Parameter types: those the TEE accepts in the pool (Kta_msg_param).
namespace Tee_param_type {
constexpr uint32_t None = 0x0;
constexpr uint32_t Value_input = 0x1;
constexpr uint32_t Value_output = 0x2;
constexpr uint32_t Value_inout = 0x3;
constexpr uint32_t Memref_input = 0x9;
constexpr uint32_t Memref_output = 0xA;
constexpr uint32_t Memref_inout = 0xB;
inline bool is_value(uint32_t t) { return t >= Value_input && t <= Value_inout; }
inline bool is_memref(uint32_t t) { return t >= Memref_input && t <= Memref_inout; }
inline bool is_valid(uint32_t t) { return t == None || is_value(t) || is_memref(t); }
inline bool carries_in(uint32_t t) { return t == Value_input || t == Value_inout || t == Memref_input || t == Memref_inout; }
inline bool carries_out(uint32_t t) { return t == Value_output || t == Value_inout || t == Memref_output || t == Memref_inout; }
}  // namespace Tee_param_type

struct Tee_param {
  uint32_t type = Tee_param_type::None;
  uint32_t a = 0, b = 0;      // values
  uint64_t size = 0;          // memory reference: its size; after the call the TA's size
  std::vector<uint8_t> data;  // input bytes in, output bytes out (at most the size sent)
  // A memory reference whose bytes lie in the client's slice of the pool,
  // not in `data`: its offset there as the client names it, and the
  // physical address the device has checked it for (0 until then).
  bool in_slice = false;
  uint64_t offset = 0;
  uint64_t pa = 0;
};

enum class Tee_cmd : uint32_t { Open = 0, Invoke = 1, Close = 2 };

struct Tee_request {
  Tee_cmd cmd = Tee_cmd::Invoke;
  uint32_t func = 0;     // command id of an invoke
  uint32_t session = 0;  // in: invoke, close; out: open
  uint8_t uuid[16] = {}; // open: the TA, 16 octets in RFC 4122 order
  uint32_t login = 0;    // open: the client's login
  uint8_t client[16] = {};  // open: the client's identity (filled by the driver's device)
  uint32_t gid = 0;      // open: the group of the group logins
  uint32_t nparams = 0;  // used entries of params
  Tee_param params[4];
  uint32_t ret = 0, origin = 0;  // out
};

// Results the normal world itself gives (GlobalPlatform codes and origins).
namespace Tee_result {
constexpr uint32_t Success = 0;
constexpr uint32_t Generic = 0xFFFF0000;
constexpr uint32_t Access_denied = 0xFFFF0001;
constexpr uint32_t Bad_parameters = 0xFFFF0006;
constexpr uint32_t Out_of_memory = 0xFFFF000C;
constexpr uint32_t Busy = 0xFFFF000D;
constexpr uint32_t Communication = 0xFFFF000E;
}  // namespace Tee_result
namespace Tee_origin {
constexpr uint32_t Api = 1;
constexpr uint32_t Comms = 2;
constexpr uint32_t Tee = 3;
constexpr uint32_t Trusted_app = 4;
}  // namespace Tee_origin

}  // namespace nw
