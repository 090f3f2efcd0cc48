/*
 * Moves bytes and descriptors together as single messages over a Unix socket, and makes the socket
 * pairs for it. Sending only borrows the caller's descriptors, while receiving hands each one it
 * keeps to an Fd that will close it. Both directions retry when a signal interrupts the call.
 */
#include "fd.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

namespace fwk {

bool send_with_fds(int sock, const iovec *iov, int niov, const int *fds, int nfds) {
  msghdr mh{};
  mh.msg_iov = const_cast<iovec *>(iov);
  mh.msg_iovlen = size_t(niov);
  std::vector<char> ctl;
  if (nfds > 0) {
    ctl.assign(CMSG_SPACE(sizeof(int) * size_t(nfds)), 0);
    mh.msg_control = ctl.data();
    mh.msg_controllen = ctl.size();
    cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // The length leaves out the trailing padding that CMSG_SPACE reserved, because the receiver
    // works out the number of descriptors from it.
    c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(nfds));
    memcpy(CMSG_DATA(c), fds, sizeof(int) * size_t(nfds));
  }
  for (;;) {
    ssize_t n = ::sendmsg(sock, &mh, MSG_NOSIGNAL);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

ssize_t recv_with_fds(int sock, void *buf, size_t cap, std::vector<Fd> *fds, size_t max_fds,
                      int flags) {
  iovec iov{buf, cap};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  constexpr size_t Max = 16;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * Max)];
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof ctl;
  ssize_t n;
  for (;;) {
    n = ::recvmsg(sock, &mh, flags | MSG_CMSG_CLOEXEC);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) return -errno;
  size_t taken = 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < k; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      // Received descriptors are already open in this process, so those beyond max_fds, or all of
      // them when fds is null, must be closed here or they would leak.
      if (fds && taken < max_fds) {
        fds->emplace_back(fd);
        ++taken;
      } else {
        ::close(fd);
      }
    }
  }
  // Tested after the loop, so that the descriptors which did arrive already have an owner when the
  // message is refused.
  if (mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) return -EMSGSIZE;
  return n;
}

bool seqpacket_pair(Fd *a, Fd *b) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  a->reset(sv[0]);
  b->reset(sv[1]);
  return true;
}

}  // namespace fwk
