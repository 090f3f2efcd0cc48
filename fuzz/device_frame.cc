// The TEE client device reading a client's stream: frames cut out as the
// device reads them, each request decoded, its slice references checked
// against a slice as the device does, checked and laid out for the
// pool, written into a block of exactly its size, given the TEE's answer
// (the rest of the frame's id bits as the sizes the TA reports) and read
// back, as the driver does.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "kta_msg.h"
#include "kta_request.h"
#include "nw/config.h"
#include "tee_dev_wire.h"

namespace {
// The pool as the normal world lays it out by default.
const nw::Layout Pool;
const uint64_t Pool_pa = Pool.pool_pa;
// The connection's slice, as the device checks references to it.
const uint64_t Slice_pa = Pool.slice_pa(0), Slice_size = Pool.slice_size();

bool in_slice(nw::Tee_request &r) {
  for (unsigned i = 0; i < r.nparams; ++i) {
    nw::Tee_param &p = r.params[i];
    if (!p.in_slice) continue;
    if (p.offset >= Slice_size || p.size > Slice_size - p.offset) return false;
    p.pa = Slice_pa + p.offset;
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int buf = 1 << 21;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
  // The whole stream, then its end (inputs are far below the buffer).
  size_t at = 0;
  while (at < size) {
    ssize_t w = ::send(sv[0], data + at, size - at, MSG_NOSIGNAL);
    if (w <= 0) break;
    at += size_t(w);
  }
  ::shutdown(sv[0], SHUT_WR);

  nw::dev::Frame_reader in(sv[1]);
  for (;;) {
    nw::dev::Frame_hdr h;
    nw::dev::Body body;
    if (in.frame(h, body, nw::dev::max_request_body(Pool.head_size())) != nw::dev::Recv::Frame) break;
    nw::Tee_request r;
    if (!nw::dev::decode(body.data(), body.size(), r)) continue;
    std::vector<uint8_t> again = nw::dev::encode(r);
    nw::Tee_request back;
    if (!nw::dev::decode(again.data(), again.size(), back)) __builtin_trap();

    nw::Kta_msg_layout l;
    if (!in_slice(r) || nw::kta_msg_layout(r, Pool.head_size(), l) != 0) continue;
    std::vector<uint8_t> block(l.size);
    nw::kta_msg_write(r, l, block.data(), Pool_pa);
    auto *m = reinterpret_cast<Kta_msg_arg *>(block.data());
    unsigned meta = r.cmd == nw::Tee_cmd::Open ? KTA_MSG_NUM_META_PARAMS : 0;
    for (unsigned i = 0; i < r.nparams; ++i)
      m->params[meta + i].b = (h.id >> (16 * i)) & 0xFFFFFFFF;
    m->ret = uint32_t(h.id);
    nw::kta_msg_read(r, l, block.data());
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
