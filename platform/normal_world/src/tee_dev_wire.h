// The TEE client device: how a normal-world client program's TEE client
// library talks to the driver, over a Unix stream socket (the device).
// Compiled into both, so both ends share this one definition.
//
// Frame: Frame_hdr, then `len` body bytes.
//   Frame_hdr: u32 magic | u32 op | u64 id (the caller's; the reply carries
//   it back) | u64 len
// Body of a request (op Op_request) and of its reply (op Op_reply):
//   Body_fixed, then nparams times {Body_param, data_len bytes}
// A request carries the input bytes of memory references, a reply the
// output bytes (at most the size the request sent). The driver fills the
// client's identity itself from the socket's peer credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nw/tee_request.h"

namespace nw::dev {

constexpr uint32_t Magic = 0x57594E57;  // "WNYW"
constexpr uint32_t Op_request = 1;
constexpr uint32_t Op_reply = 2;
// The device refuses the connection (too many clients); the body is the u32
// result the client's calls get, and the device closes the connection.
constexpr uint32_t Op_refused = 3;
// Larger bodies are refused by the library. The device bounds requests by
// its pool (max_request_body).
constexpr uint64_t Max_body = 64u << 20;
// A body is read in steps of at most this many bytes, so that what a
// header announces is not allocated before the bytes arrive.
constexpr uint64_t Read_step = 64u << 10;

struct Frame_hdr {
  uint32_t magic;
  uint32_t op;
  uint64_t id;
  uint64_t len;
};
static_assert(sizeof(Frame_hdr) == 24);

struct Body_fixed {
  uint32_t cmd, func, session, login, gid, nparams, ret, origin;
  uint8_t uuid[16];
};
static_assert(sizeof(Body_fixed) == 48);

struct Body_param {
  uint32_t type, a, b, pad;
  uint64_t size, data_len;
};
static_assert(sizeof(Body_param) == 32);

// The largest request body a pool of `pool_size` bytes can carry: the fixed
// part, four parameters and at most the pool's bytes of data.
constexpr uint64_t max_request_body(uint64_t pool_size) {
  return sizeof(Body_fixed) + 4 * sizeof(Body_param) + pool_size;
}

std::vector<uint8_t> encode(const Tee_request &r);
// A whole frame, header and body, as it goes on the stream.
std::vector<uint8_t> frame(uint32_t op, uint64_t id, const std::vector<uint8_t> &body);
// False for a body that is not a well-formed request or reply.
bool decode(const uint8_t *p, size_t len, Tee_request &r);

// Whole frames over a stream socket; false when the peer is gone or the
// frame is not one.
bool send_frame(int fd, uint32_t op, uint64_t id, const std::vector<uint8_t> &body);
bool recv_frame(int fd, Frame_hdr &h, std::vector<uint8_t> &body, uint64_t max_body = Max_body);

// The same with the reason: the peer closed the stream (or it failed)
// before a frame began or inside one, or the header is not one of ours (bad
// magic, a body above `max_body`).
enum class Recv : uint8_t { Frame, Closed, Malformed };
Recv read_frame(int fd, Frame_hdr &h, std::vector<uint8_t> &body, uint64_t max_body);
// The two halves of read_frame: the header, checked; then its body.
Recv read_header(int fd, Frame_hdr &h, uint64_t max_body);
Recv read_body(int fd, const Frame_hdr &h, std::vector<uint8_t> &body);

}  // namespace nw::dev
