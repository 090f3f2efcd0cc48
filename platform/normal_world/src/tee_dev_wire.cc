/*
 * Turns requests and replies into frames on a stream and back. Going out, Frame_out lists a frame
 * as pieces, some in its own head block and some in the caller's buffers, and sendmsg gathers
 * them. Coming in, Frame_reader collects bytes in one buffer, checks the header, then fills the
 * body, which decode parses. A body must be read right after its header and with that same header,
 * or the stream loses its place. Structs are copied as they lie in memory, so both ends share one
 * layout and byte order.
 */
#include "tee_dev_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace nw::dev {

std::vector<uint8_t> encode(const Tee_request &r) {
  Frame_out f(Op_request, 0, r);
  std::vector<uint8_t> out = f.bytes();
  out.erase(out.begin(), out.begin() + sizeof(Frame_hdr));
  return out;
}

// On false, `r` and `data` may be partly filled, so the caller must drop them. On true, `data`
// points into `p`, which has to outlive its use.
bool decode(const uint8_t *p, size_t len, Tee_request &r, Bytes data[4]) {
  if (len < sizeof(Body_fixed)) return false;
  Body_fixed f;
  memcpy(&f, p, sizeof(f));
  if (f.cmd > uint32_t(Tee_cmd::Close) || f.nparams > 4) return false;
  r.cmd = Tee_cmd(f.cmd);
  r.func = f.func;
  r.session = f.session;
  r.login = f.login;
  r.gid = f.gid;
  r.nparams = f.nparams;
  r.ret = f.ret;
  r.origin = f.origin;
  memcpy(r.uuid, f.uuid, 16);
  size_t at = sizeof(f);
  for (unsigned i = 0; i < r.nparams; ++i) {
    Body_param bp;
    if (len - at < sizeof(bp)) return false;
    memcpy(&bp, p + at, sizeof(bp));
    at += sizeof(bp);
    // `at` never passes `len`, so `len - at` cannot wrap; comparing data_len with that rest also
    // avoids a sum that a huge data_len could overflow.
    if (!Tee_param_type::is_valid(bp.type) || bp.data_len > len - at || bp.in_slice > 1)
      return false;
    Tee_param &q = r.params[i];
    q.type = bp.type;
    q.a = bp.a;
    q.b = bp.b;
    q.size = bp.size;
    q.data.clear();
    q.in_slice = bp.in_slice;
    q.offset = 0;
    q.pa = 0;
    if (q.in_slice) {  // no bytes travel, a and b name the place
      if (!Tee_param_type::is_memref(bp.type) || bp.data_len) return false;
      q.a = q.b = 0;
      // With a = 0x1000 and b = 1 the offset is 0x100001000. Whether it lies inside the slice is
      // not checked here.
      q.offset = bp.a | uint64_t(bp.b) << 32;
    }
    data[i] = {p + at, bp.data_len};
    at += bp.data_len;
  }
  // Bytes left over after the last parameter make the body malformed.
  return at == len;
}

bool decode(const uint8_t *p, size_t len, Tee_request &r) {
  Bytes data[4];
  if (!decode(p, len, r, data)) return false;
  for (unsigned i = 0; i < r.nparams; ++i) r.params[i].data.assign(data[i].p, data[i].p + data[i].n);
  return true;
}

// ---------------------------------------------------------------------------
// Frames out
// ---------------------------------------------------------------------------

void Frame_out::add_head(const void *p, size_t len) {
  // Head bytes that follow head bytes extend the same piece.
  if (npieces_ && !pieces_[npieces_ - 1].data)
    pieces_[npieces_ - 1].len += len;
  else
    pieces_[npieces_++] = {nullptr, head_len_, len};
  memcpy(head_ + head_len_, p, len);
  head_len_ += len;
  size_ += len;
}

void Frame_out::add_data(const uint8_t *p, size_t len) {
  // Without an empty piece in between, the next head bytes join the piece before: four value
  // parameters make a single piece of 24 + 48 + 4 * 32 = 200 bytes.
  if (!len) return;
  pieces_[npieces_++] = {p, 0, len};
  size_ += len;
}

Frame_out::Frame_out(uint32_t op, uint64_t id, const Tee_request &r, const Bytes data[4]) {
  uint32_t n = r.nparams < 4 ? r.nparams : 4;
  Bytes own[4];
  if (!data) {
    for (unsigned i = 0; i < n; ++i) own[i] = {r.params[i].data.data(), r.params[i].data.size()};
    data = own;
  }
  // The header goes first, so the body's length is summed before any piece is added, and must
  // match what is added below.
  uint64_t len = sizeof(Body_fixed);
  for (unsigned i = 0; i < n; ++i) len += sizeof(Body_param) + data[i].n;
  Frame_hdr h{Magic, op, id, len};
  add_head(&h, sizeof(h));
  Body_fixed f{uint32_t(r.cmd), r.func, r.session, r.login, r.gid, n, r.ret, r.origin, {}};
  memcpy(f.uuid, r.uuid, 16);
  add_head(&f, sizeof(f));
  for (unsigned i = 0; i < n; ++i) {
    const Tee_param &p = r.params[i];
    Body_param bp{p.type, p.a, p.b, 0, p.size, data[i].n};
    // A parameter in the slice must come with empty data[i]: its data_len is written as 0, while
    // the sum above and add_data go by data[i].n.
    if (p.in_slice) bp = {p.type, uint32_t(p.offset), uint32_t(p.offset >> 32), 1, p.size, 0};
    add_head(&bp, sizeof(bp));
    add_data(data[i].p, size_t(data[i].n));
  }
}

Frame_out::Frame_out(uint32_t op, uint64_t id, const Tee_request &r)
    : Frame_out(op, id, r, nullptr) {}

Frame_out::Frame_out(uint32_t op, uint64_t id, const void *body, size_t len) {
  Frame_hdr h{Magic, op, id, len};
  add_head(&h, sizeof(h));
  add_data(static_cast<const uint8_t *>(body), len);
}

ssize_t Frame_out::send_from(int fd, uint64_t at, int flags) const {
  const bool at_start = at == 0;
  iovec iov[Max_pieces];
  unsigned n = 0;
  for (unsigned i = 0; i < npieces_; ++i) {
    const Piece &p = pieces_[i];
    // Skips what earlier calls sent. With pieces of 104 and 500 bytes and at = 300, the first is
    // passed over and the second starts at its byte 196; later pieces then go from their start.
    if (at >= p.len) {
      at -= p.len;
      continue;
    }
    const uint8_t *base = p.data ? p.data : head_ + p.off;
    iov[n++] = {const_cast<uint8_t *>(base + at), size_t(p.len - at)};
    at = 0;
  }
  if (!n) return 0;
  msghdr mh{};
  mh.msg_iov = iov;
  mh.msg_iovlen = n;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
  // Only the send that starts the frame carries the descriptor; a resumed one would hand the peer
  // a second copy.
  if (pass_fd_ >= 0 && at_start) {
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof(ctl);
    cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pass_fd_, sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE could otherwise end the whole
    // client program.
    ssize_t w = ::sendmsg(fd, &mh, flags | MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    return w < 0 ? -errno : w;
  }
}

std::vector<uint8_t> Frame_out::bytes() const {
  std::vector<uint8_t> out;
  out.reserve(size_t(size_));
  for (unsigned i = 0; i < npieces_; ++i) {
    const uint8_t *base = pieces_[i].data ? pieces_[i].data : head_ + pieces_[i].off;
    out.insert(out.end(), base, base + pieces_[i].len);
  }
  return out;
}

bool Frame_out::send_all(int fd) const {
  for (uint64_t at = 0; at < size_;) {
    ssize_t w = send_from(fd, at, 0);
    if (w <= 0) return false;
    at += uint64_t(w);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Frames in
// ---------------------------------------------------------------------------

namespace {

bool read_all(int fd, void *buf, size_t len) {
  auto *b = static_cast<uint8_t *>(buf);
  while (len) {
    ssize_t r = ::recv(fd, b, len, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    len -= size_t(r);
  }
  return true;
}

}  // namespace

Frame_reader &Frame_reader::operator=(Frame_reader &&o) noexcept {
  if (this == &o) return *this;
  if (got_fd_ >= 0) ::close(got_fd_);
  fd_ = o.fd_;
  take_fds_ = o.take_fds_;
  // The kept descriptor has one owner, so the source gives it up. `fd_` is merely borrowed and is
  // never closed by the reader.
  got_fd_ = std::exchange(o.got_fd_, -1);
  buf_ = std::move(o.buf_);
  at_ = std::exchange(o.at_, 0);
  end_ = std::exchange(o.end_, 0);
  return *this;
}

Frame_reader::~Frame_reader() {
  if (got_fd_ >= 0) ::close(got_fd_);
}

int Frame_reader::take_fd() { return std::exchange(got_fd_, -1); }

void Frame_reader::keep_fds(const msghdr &mh) {
  for (cmsghdr *c = CMSG_FIRSTHDR(const_cast<msghdr *>(&mh)); c;
       c = CMSG_NXTHDR(const_cast<msghdr *>(&mh), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The control message's length without its header, divided by the size of an int, is the
    // number of descriptors; all but the last are closed so that none leaks.
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (got_fd_ >= 0) ::close(got_fd_);
      got_fd_ = fd;
    }
  }
}

bool Frame_reader::fill() {
  if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(Read_step);  // no clearing pass
  if (at_ == end_) at_ = end_ = 0;
  // header() calls this with less than a header unread, so the move always frees room: with at_ =
  // 65530 and end_ = 65536, 6 bytes go to the front and 65530 are free.
  if (end_ == Read_step) {  // room at the end for what follows
    memmove(buf_.get(), buf_.get() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
  }
  for (;;) {
    ssize_t r;
    if (take_fds_) {
      iovec iov{buf_.get() + end_, Read_step - end_};
      alignas(cmsghdr) char ctl[CMSG_SPACE(4 * sizeof(int))];
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctl;
      mh.msg_controllen = sizeof(ctl);
      r = ::recvmsg(fd_, &mh, MSG_CMSG_CLOEXEC);
      if (r > 0) keep_fds(mh);
    } else {
      r = ::recv(fd_, buf_.get() + end_, Read_step - end_, 0);
    }
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    end_ += size_t(r);
    return true;
  }
}

Recv Frame_reader::header(Frame_hdr &h, uint64_t max_body) {
  while (buffered() < sizeof(h))
    if (!fill()) return Recv::Closed;
  memcpy(&h, buf_.get() + at_, sizeof(h));
  at_ += sizeof(h);
  // The length is checked before any body memory is taken. After Malformed the header is already
  // consumed and the stream has no known next frame.
  if (h.magic != Magic || h.len > max_body) return Recv::Malformed;
  return Recv::Frame;
}

Recv Frame_reader::body(const Frame_hdr &h, Body &body) {
  // (1) What the buffer holds of it already.
  uint64_t have = buffered() < h.len ? buffered() : h.len;
  body.assign(buf_ ? buf_.get() + at_ : nullptr, buf_ ? buf_.get() + at_ + have : nullptr);
  at_ += size_t(have);
  // (2) The rest straight into the body, which grows only as its bytes
  // arrive.
  while (body.size() < h.len) {
    // A body of 200000 bytes with 65512 buffered takes two steps of 65536 and a last one of 3416.
    uint64_t at = body.size(), step = h.len - at < Read_step ? h.len - at : Read_step;
    body.resize(at + step);
    // The buffer is empty by now, and exactly `step` bytes are asked for, so the next frame's
    // bytes stay in the socket for fill().
    if (!read_all(fd_, body.data() + at, step)) {
      body.clear();
      return Recv::Closed;
    }
  }
  return Recv::Frame;
}

Recv Frame_reader::frame(Frame_hdr &h, Body &body, uint64_t max_body) {
  Recv r = header(h, max_body);
  return r == Recv::Frame ? this->body(h, body) : r;
}

}  // namespace nw::dev
