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
// A memory reference may instead name bytes in the connection's slice of
// the pool (Body_param::in_slice): no bytes travel, a and b carry its
// offset in the slice (low and high 32 bits), and the reply its size.
//
// Slice (op Op_slice, a request with no body): the device answers with a
// body of one u64, the size of the slice of the pool it hands this
// connection, and the slice's memory as a descriptor (SCM_RIGHTS) with the
// answer's first byte; 0 and no descriptor when no slice is free (or the
// connection holds one already).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "nw/tee_request.h"

namespace nw::dev {

constexpr uint32_t Magic = 0x57594E57;  // "WNYW"
constexpr uint32_t Op_request = 1;
constexpr uint32_t Op_reply = 2;
// The device refuses the connection (too many clients); the body is the u32
// result the client's calls get, and the device closes the connection.
constexpr uint32_t Op_refused = 3;
constexpr uint32_t Op_slice = 4;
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
  uint32_t type, a, b, in_slice;  // in_slice: 0 or 1
  uint64_t size, data_len;
};
static_assert(sizeof(Body_param) == 32);
static_assert(offsetof(Body_param, size) == 16);

// The largest request body a pool of `pool_size` bytes can carry: the fixed
// part, four parameters and at most the pool's bytes of data.
constexpr uint64_t max_request_body(uint64_t pool_size) {
  return sizeof(Body_fixed) + 4 * sizeof(Body_param) + pool_size;
}

// Bytes that lie elsewhere: a caller's buffer, or the part of a body.
struct Bytes {
  const uint8_t *p = nullptr;
  uint64_t n = 0;
};

// A frame's body as the reader fills it: grown without clearing the bytes
// first, since the stream writes them at once.
template <class T>
struct No_init_alloc : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = No_init_alloc<U>;
  };
  No_init_alloc() = default;
  template <class U>
  No_init_alloc(const No_init_alloc<U> &) {}
  template <class U>
  void construct(U *p) noexcept {
    ::new (static_cast<void *>(p)) U;
  }
  template <class U, class... A>
  void construct(U *p, A &&...a) {
    ::new (static_cast<void *>(p)) U(std::forward<A>(a)...);
  }
};
using Body = std::vector<uint8_t, No_init_alloc<uint8_t>>;

// A request's or reply's body as one block (what Frame_out sends after the
// header).
std::vector<uint8_t> encode(const Tee_request &r);
// False for a body that is not a well-formed request or reply.
bool decode(const uint8_t *p, size_t len, Tee_request &r);
// The same without a copy of the parameters' bytes: they are left where
// they lie in the body, `data[i]` says where (the params' data stay empty).
bool decode(const uint8_t *p, size_t len, Tee_request &r, Bytes data[4]);

// A frame as it goes on the stream, without a copy of its bytes: the header
// and the fixed parts of the body in a block of its own, the parameters'
// bytes where the request holds them (which must stay put while the frame
// is sent). One sendmsg carries it.
class Frame_out {
 public:
  Frame_out(uint32_t op, uint64_t id, const Tee_request &r);
  // The parameters' bytes from `data` (a caller's buffers) instead of the
  // request's own.
  Frame_out(uint32_t op, uint64_t id, const Tee_request &r, const Bytes data[4]);
  Frame_out(uint32_t op, uint64_t id, const void *body, size_t len);
  Frame_out(const Frame_out &) = delete;
  Frame_out &operator=(const Frame_out &) = delete;

  uint64_t size() const { return size_; }
  // A descriptor (borrowed: it must stay open while the frame is sent) that
  // goes with the frame's first byte.
  void pass(int fd) { pass_fd_ = fd; }
  // Sends the bytes from `at` on with one sendmsg: the count sent, or -errno.
  ssize_t send_from(int fd, uint64_t at, int flags) const;
  // The whole frame; false when the peer is gone.
  bool send_all(int fd) const;
  // The frame's bytes in one block.
  std::vector<uint8_t> bytes() const;

 private:
  static constexpr unsigned Max_pieces = 2 + 4 * 2;
  struct Piece {
    const uint8_t *data;  // null: `len` bytes of head_ from `off`
    size_t off, len;
  };
  void add_head(const void *p, size_t len);
  void add_data(const uint8_t *p, size_t len);

  alignas(8) uint8_t head_[sizeof(Frame_hdr) + sizeof(Body_fixed) + 4 * sizeof(Body_param)];
  size_t head_len_ = 0;
  Piece pieces_[Max_pieces];
  unsigned npieces_ = 0;
  uint64_t size_ = 0;
  int pass_fd_ = -1;
};

// The reason a read ends: a whole frame, the peer closed the stream (or it
// failed) before a frame began or inside one, or the header is not one of
// ours (bad magic, a body above `max_body`).
enum class Recv : uint8_t { Frame, Closed, Malformed };

// Frames from one stream socket. One receive into a buffer of Read_step
// bytes takes a small frame whole (or several); a larger body arrives in
// steps of at most Read_step bytes, so that what a header announces is
// never allocated before its bytes arrive. A stream has one reader, and
// one thread at a time reads with it.
class Frame_reader {
 public:
  // `take_fds`: descriptors that come with the bytes are kept (the last
  // one; take_fd()), else the system drops them (the device, whose clients
  // are not trusted, keeps none).
  explicit Frame_reader(int fd, bool take_fds = false) : fd_(fd), take_fds_(take_fds) {}
  Frame_reader(Frame_reader &&o) noexcept { *this = std::move(o); }
  Frame_reader &operator=(Frame_reader &&o) noexcept;
  ~Frame_reader();
  Recv frame(Frame_hdr &h, Body &body, uint64_t max_body = Max_body);
  // The two halves of frame(): the header, checked; then its body.
  Recv header(Frame_hdr &h, uint64_t max_body);
  Recv body(const Frame_hdr &h, Body &body);
  // Bytes received and not read yet (a caller that polls the socket first
  // must not wait for what is here already).
  size_t buffered() const { return end_ - at_; }
  // The descriptor received last (the caller's), or -1.
  int take_fd();

 private:
  bool fill();  // one receive into the buffer; false at the end of the stream
  void keep_fds(const msghdr &mh);

  int fd_ = -1;
  bool take_fds_ = false;
  int got_fd_ = -1;
  std::unique_ptr<uint8_t[]> buf_;  // Read_step bytes, made at the first read
  size_t at_ = 0, end_ = 0;
};

}  // namespace nw::dev
