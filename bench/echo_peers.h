// The two round trips every other figure is measured against: a raw
// SOCK_SEQPACKET ping-pong with a process of its own, and the layer's IPC
// call to an echo server in another task.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kern/ipc.h"
#include "kern/task.h"
#include "peer.h"

namespace bench {

// A child process that echoes every message on its end of a socket pair.
class Raw_echo {
 public:
  Raw_echo() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own end: the ends of other echoes forked before it must
      // close when their owners close them.
      if (sv[1] > 3) ::syscall(SYS_close_range, 3, unsigned(sv[1] - 1), 0);
      ::syscall(SYS_close_range, unsigned(sv[1] + 1), ~0U, 0);
      char buf[64];
      for (;;) {
        ssize_t n = ::read(sv[1], buf, sizeof(buf));
        if (n <= 0 || ::write(sv[1], buf, size_t(n)) != n) ::_exit(0);
      }
    }
    ::close(sv[1]);
    fd_ = pid_ > 0 ? sv[0] : -1;
    if (fd_ < 0) ::close(sv[0]);
  }
  ~Raw_echo() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Raw_echo(const Raw_echo &) = delete;
  Raw_echo &operator=(const Raw_echo &) = delete;

  bool ok() const { return fd_ >= 0; }
  // 16 bytes there and back, as the layer's call carries two words.
  bool round_trip() {
    char buf[64] = {1, 2, 3, 4, 5, 6, 7, 8};
    return ::write(fd_, buf, 16) == 16 && ::read(fd_, buf, sizeof(buf)) == 16;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// kern_peer's echo server as a task of its own.
class Layer_echo {
 public:
  Layer_echo() {
    srv_ = kern::test::new_gate_cap();
    task_ = kern::test::start_peer({"echo"}, {{"srv", srv_}});
  }
  ~Layer_echo() {
    if (kern::cap_is_invalid(task_)) return;
    kern::utcb()->mr[0] = 99;  // ends the echo server
    kern::ipc_call(srv_, kern::Msg_tag(1, 1), kern::timeout_us(100000));
    kern::task_kill(task_);
    kern::cap_free(task_);
    kern::cap_free(srv_);
  }
  Layer_echo(const Layer_echo &) = delete;
  Layer_echo &operator=(const Layer_echo &) = delete;

  bool ok() const { return !kern::cap_is_invalid(task_); }
  // Two words there and back.
  bool call() {
    kern::Utcb *u = kern::utcb();
    u->mr[0] = 1;
    u->mr[1] = 2;
    return !kern::ipc_call(srv_, kern::Msg_tag(1, 2)).has_error();
  }

 private:
  kern::Cap_idx srv_ = kern::Cap_invalid;
  kern::Cap_idx task_ = kern::Cap_invalid;
};

}  // namespace bench
