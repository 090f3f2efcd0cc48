/*
 * Sends hypercalls to a hypervisor over a Unix socket and turns answers into text. A connection
 * carries one request packet and then one answer packet per call, and can be kept for more;
 * hvc_call() opens one for a single call. The packets are the raw structs, so both ends must agree
 * on their layout.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hyp/hvc.h"

namespace hyp {

std::unique_ptr<Hvc_client> Hvc_client::connect(const std::string &socket, std::string *error) {
  sockaddr_un sa{};
  // A path that fills sun_path is refused, which leaves a zero byte from the initialiser as
  // terminator.
  if (socket.size() >= sizeof(sa.sun_path)) {
    *error = "socket path too long";
    return nullptr;
  }
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, socket.c_str(), socket.size());
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
    *error = "hypervisor at " + socket + ": " + strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<Hvc_client>(new Hvc_client(std::move(fd)));
}

int Hvc_client::call(const Hvc_request &req, Hvc_answer *out) {
  if (::send(fd_.get(), &req, sizeof(req), MSG_NOSIGNAL) != ssize_t(sizeof(req)))
    return -errno;
  ssize_t n;
  do {
    // MSG_TRUNC reports the packet's real length, so an oversized answer fails the size check, as
    // does the 0 of a closed connection.
    n = ::recv(fd_.get(), out, sizeof(*out), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  return n == ssize_t(sizeof(*out)) ? 0 : -EPROTO;
}

std::string answer_text(const Hvc_answer &a) {
  std::string out = "{";
  for (int i = 0; i < 4; ++i) {
    char b[32];
    int64_t s = int64_t(a.x[i]);
    // Small negatives read as errors: -22 prints as -0x16, while values further below zero print
    // as unsigned.
    if (s < 0 && s > -0x10000)
      snprintf(b, sizeof(b), "-0x%llx", static_cast<unsigned long long>(-s));
    else
      snprintf(b, sizeof(b), "0x%llx", static_cast<unsigned long long>(a.x[i]));
    out += (i ? ", " : "") + std::string(b);
  }
  return out + "}";
}

int hvc_call(const std::string &socket, const Hvc_request &req, Hvc_answer *out,
             std::string *error) {
  std::unique_ptr<Hvc_client> c = Hvc_client::connect(socket, error);
  if (!c) return -ECONNREFUSED;
  int r = c->call(req, out);
  if (r) *error = std::string("hypercall: ") + strerror(-r);
  return r;
}

}  // namespace hyp
