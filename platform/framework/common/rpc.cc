/*
 * Carries one request and one reply over a message socket, for both the client and the kernel. The
 * client's call sends a header with its payload and blocks for the answer; on the other side,
 * receive unpacks the request and answer packs the result. Contents above Inline_max go through a
 * memfd, and the Big flag tells the reader to look there. Descriptors carry no labels, so both
 * sides depend on one order: mapped regions, the call's own, then the memfd.
 */
#include "rpc.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cstring>

namespace fwk::rpc {

namespace {

// A payload too long for one message goes in a memfd.
bool to_memfd(const void *p, size_t len, Fd *out) {
  Fd f(::memfd_create("payload", MFD_CLOEXEC));
  if (!f.ok()) return false;
  const uint8_t *b = static_cast<const uint8_t *>(p);
  size_t off = 0;
  while (off < len) {
    ssize_t n = ::pwrite(f.get(), b + off, len - off, off_t(off));
    if (n <= 0) return false;
    off += size_t(n);
  }
  *out = std::move(f);
  return true;
}

bool from_memfd(int fd, size_t len, std::vector<uint8_t> *out) {
  out->resize(len);
  size_t off = 0;
  while (off < len) {
    // pread ignores the file position, which a passed descriptor shares with the sender's.
    // Reaching the end of the file before len bytes counts as a failure.
    ssize_t n = ::pread(fd, out->data() + off, len - off, off_t(off));
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

constexpr size_t Rep_max = sizeof(wire::Rep) + wire::Inline_max;
constexpr size_t Req_max = sizeof(wire::Req) + wire::Inline_max;

}  // namespace

bool call(int sock, wire::Req req, const void *payload, size_t len, Reply *out) {
  if (len > wire::Payload_max) return false;
  Fd big;
  req.len = uint32_t(len);
  req.flags = 0;
  iovec iov[2] = {{&req, sizeof req}, {const_cast<void *>(payload), len}};
  int niov = 2;
  int bigfd = -1;
  if (len > wire::Inline_max) {
    if (!to_memfd(payload, len, &big)) return false;
    // iov[0] points at req itself, so a flag set here is still sent; niov = 1 then leaves the
    // payload out of the packet.
    req.flags = wire::Big;
    niov = 1;
    bigfd = big.get();
  }
  if (!send_with_fds(sock, iov, niov, &bigfd, bigfd >= 0 ? 1 : 0)) return false;

  std::vector<uint8_t> buf(Rep_max);
  std::vector<Fd> fds;
  ssize_t n = recv_with_fds(sock, buf.data(), buf.size(), &fds, 16);
  // The cast keeps the comparison signed: a negative error must count as too short, as 0 at end of
  // stream does, and not as a huge size.
  if (n < ssize_t(sizeof(wire::Rep))) return false;
  wire::Rep rep;
  memcpy(&rep, buf.data(), sizeof rep);
  if (rep.nmaps > wire::Max_maps || rep.nunmaps > wire::Max_maps || rep.len > wire::Payload_max) return false;
  // Under the limits just checked, the sum is at most 131072 * 32 + 131072 * 16 + 1048576 =
  // 7340032 bytes, which bounds the buffer a reply can ask for.
  size_t body = size_t(rep.nmaps) * sizeof(wire::Map) + size_t(rep.nunmaps) * sizeof(wire::Unmap) + rep.len;
  bool is_big = rep.flags & wire::Big;
  std::vector<uint8_t> big_body;
  const uint8_t *b;
  if (is_big) {
    if (fds.empty() || !from_memfd(fds.back().get(), body, &big_body)) return false;
    // With the memfd gone, only the map descriptors and the call's own remain for the count below.
    fds.pop_back();
    b = big_body.data();
  } else {
    if (size_t(n) != sizeof rep + body) return false;
    b = buf.data() + sizeof rep;
  }
  out->maps.resize(rep.nmaps);
  if (rep.nmaps) memcpy(out->maps.data(), b, rep.nmaps * sizeof(wire::Map));
  b += rep.nmaps * sizeof(wire::Map);
  out->unmaps.resize(rep.nunmaps);
  if (rep.nunmaps) memcpy(out->unmaps.data(), b, rep.nunmaps * sizeof(wire::Unmap));
  b += rep.nunmaps * sizeof(wire::Unmap);
  out->data.assign(b, b + rep.len);
  // Several maps may share one descriptor, so the number needed is the highest index plus one:
  // indexes 0, 1, 1 mean two descriptors.
  size_t nmapfd = 0;
  for (const auto &m : out->maps)
    if (m.fd + 1 > nmapfd) nmapfd = m.fd + 1;
  if (fds.size() != nmapfd + rep.nfds) return false;
  out->result = rep.result;
  out->map_fds.clear();
  out->fds.clear();
  size_t i = 0;
  for (; i < nmapfd; ++i) out->map_fds.push_back(std::move(fds[i]));
  for (; i < fds.size(); ++i) out->fds.push_back(std::move(fds[i]));
  return true;
}

bool receive(int sock, wire::Req *req, std::vector<uint8_t> *payload) {
  std::vector<uint8_t> buf(Req_max);
  std::vector<Fd> fds;
  ssize_t n = recv_with_fds(sock, buf.data(), buf.size(), &fds, 1);
  if (n < ssize_t(sizeof(wire::Req))) return false;
  memcpy(req, buf.data(), sizeof *req);
  if (req->len > wire::Payload_max) return false;
  if (req->flags & wire::Big) {
    if (fds.empty()) return false;
    return from_memfd(fds[0].get(), req->len, payload);
  }
  if (size_t(n) != sizeof *req + req->len) return false;
  payload->assign(buf.data() + sizeof *req, buf.data() + n);
  return true;
}

bool answer(int sock, const Reply &r) {
  if (r.maps.size() > wire::Max_maps || r.unmaps.size() > wire::Max_maps || r.data.size() > wire::Payload_max)
    return false;
  wire::Rep rep{};
  rep.result = r.result;
  rep.len = uint32_t(r.data.size());
  rep.nmaps = uint32_t(r.maps.size());
  rep.nunmaps = uint32_t(r.unmaps.size());
  rep.nfds = uint16_t(r.fds.size());
  std::vector<int> fds;
  for (const Fd &f : r.map_fds) fds.push_back(f.get());
  for (const Fd &f : r.fds) fds.push_back(f.get());
  size_t mb = r.maps.size() * sizeof(wire::Map), ub = r.unmaps.size() * sizeof(wire::Unmap);
  iovec iov[4] = {{&rep, sizeof rep},
                  {const_cast<wire::Map *>(r.maps.data()), mb},
                  {const_cast<wire::Unmap *>(r.unmaps.data()), ub},
                  {const_cast<uint8_t *>(r.data.data()), r.data.size()}};
  int niov = 4;
  Fd big;
  // 512 maps alone take 512 * 32 = 16384 bytes and still go inline; one more makes 16416 and moves
  // the whole body into a memfd.
  if (mb + ub + r.data.size() > wire::Inline_max) {
    std::vector<uint8_t> body;
    body.reserve(mb + ub + r.data.size());
    auto add = [&](const void *p, size_t n) {
      if (n) body.insert(body.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
    };
    add(r.maps.data(), mb);
    add(r.unmaps.data(), ub);
    add(r.data.data(), r.data.size());
    if (!to_memfd(body.data(), body.size(), &big)) return false;
    rep.flags = wire::Big;
    niov = 1;
    // This must come last, since call takes the memfd from the back of the list. rep.nfds does not
    // count it.
    fds.push_back(big.get());
  }
  return send_with_fds(sock, iov, niov, fds.data(), int(fds.size()));
}

}  // namespace fwk::rpc
