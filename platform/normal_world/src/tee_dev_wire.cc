#include "tee_dev_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nw::dev {

std::vector<uint8_t> encode(const Tee_request &r) {
  std::vector<uint8_t> out(sizeof(Body_fixed));
  uint32_t n = r.nparams < 4 ? r.nparams : 4;
  Body_fixed f{uint32_t(r.cmd), r.func, r.session, r.login, r.gid, n, r.ret, r.origin, {}};
  memcpy(f.uuid, r.uuid, 16);
  memcpy(out.data(), &f, sizeof(f));
  for (unsigned i = 0; i < n; ++i) {
    const Tee_param &p = r.params[i];
    Body_param bp{p.type, p.a, p.b, 0, p.size, p.data.size()};
    size_t at = out.size();
    out.resize(at + sizeof(bp) + p.data.size());
    memcpy(out.data() + at, &bp, sizeof(bp));
    if (!p.data.empty()) memcpy(out.data() + at + sizeof(bp), p.data.data(), p.data.size());
  }
  return out;
}

std::vector<uint8_t> frame(uint32_t op, uint64_t id, const std::vector<uint8_t> &body) {
  Frame_hdr h{Magic, op, id, body.size()};
  std::vector<uint8_t> out(sizeof(h) + body.size());
  memcpy(out.data(), &h, sizeof(h));
  if (!body.empty()) memcpy(out.data() + sizeof(h), body.data(), body.size());
  return out;
}

bool decode(const uint8_t *p, size_t len, Tee_request &r) {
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
    if (!Tee_param_type::is_valid(bp.type) || bp.data_len > len - at) return false;
    Tee_param &q = r.params[i];
    q.type = bp.type;
    q.a = bp.a;
    q.b = bp.b;
    q.size = bp.size;
    q.data.assign(p + at, p + at + bp.data_len);
    at += bp.data_len;
  }
  return at == len;
}

namespace {

bool write_all(int fd, const void *buf, size_t len) {
  const auto *b = static_cast<const uint8_t *>(buf);
  while (len) {
    ssize_t w = ::send(fd, b, len, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    len -= size_t(w);
  }
  return true;
}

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

bool send_frame(int fd, uint32_t op, uint64_t id, const std::vector<uint8_t> &body) {
  Frame_hdr h{Magic, op, id, body.size()};
  return write_all(fd, &h, sizeof(h)) && write_all(fd, body.data(), body.size());
}

Recv read_header(int fd, Frame_hdr &h, uint64_t max_body) {
  if (!read_all(fd, &h, sizeof(h))) return Recv::Closed;
  if (h.magic != Magic || h.len > max_body) return Recv::Malformed;
  return Recv::Frame;
}

Recv read_body(int fd, const Frame_hdr &h, std::vector<uint8_t> &body) {
  body.clear();
  // In steps: the body grows only as its bytes arrive.
  while (body.size() < h.len) {
    uint64_t at = body.size(), step = h.len - at < Read_step ? h.len - at : Read_step;
    body.resize(at + step);
    if (!read_all(fd, body.data() + at, step)) {
      body.clear();
      return Recv::Closed;
    }
  }
  return Recv::Frame;
}

Recv read_frame(int fd, Frame_hdr &h, std::vector<uint8_t> &body, uint64_t max_body) {
  Recv r = read_header(fd, h, max_body);
  return r == Recv::Frame ? read_body(fd, h, body) : r;
}

bool recv_frame(int fd, Frame_hdr &h, std::vector<uint8_t> &body, uint64_t max_body) {
  return read_frame(fd, h, body, max_body) == Recv::Frame;
}

}  // namespace nw::dev
