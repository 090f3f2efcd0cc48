// Descriptors and messages with descriptors, as the framework kernel, its
// system-call library and the normal-world client pass them.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace fwk {

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Sends the buffers and descriptors as one message; false on failure.
bool send_with_fds(int sock, const iovec *iov, int niov, const int *fds, int nfds);
// Receives one message of at most `cap` bytes and up to `max_fds`
// descriptors (closed on exec). The length, 0 at end of stream, < 0 error.
// A message longer than `cap` is an error (-EMSGSIZE).
ssize_t recv_with_fds(int sock, void *buf, size_t cap, std::vector<Fd> *fds, size_t max_fds,
                      int flags = 0);

// A SOCK_SEQPACKET pair, both ends closed on exec.
bool seqpacket_pair(Fd *a, Fd *b);

}  // namespace fwk
