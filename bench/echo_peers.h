// The two round trips every other figure is measured against: a raw
// SOCK_SEQPACKET ping-pong with a process of its own, and the layer's IPC
// call to an echo server in another task; and the placement of the echo
// processes on the cores.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "kern/ipc.h"
#include "kern/task.h"
#include "peer.h"

namespace bench {

// Where the client and its echo processes run: a round trip costs about
// 10 us when both ends share a core and six times that across cores, and
// left to itself the host places two echo processes differently often
// enough to decide a comparison. So each round puts the client on one core
// and every echo process on another, the same for all of them, with the
// pair of cores taken in turn from those this process may use.
class Placement {
 public:
  Placement() {
    CPU_ZERO(&all_);
    if (sched_getaffinity(0, sizeof(all_), &all_) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all_)) cpus_.push_back(c);
  }
  // The client may run anywhere again.
  ~Placement() { (void)sched_setaffinity(0, sizeof(all_), &all_); }
  Placement(const Placement &) = delete;
  Placement &operator=(const Placement &) = delete;
  // The cores of the next round: client, echo processes.
  std::pair<int, int> next() {
    if (cpus_.size() < 2) return {-1, -1};
    size_t n = cpus_.size(), k = round_++;
    int client = cpus_[k % n], echo = cpus_[(k % n + 1 + (k / n) % (n - 1)) % n];
    pin(0, client);
    return {client, echo};
  }
  // Puts process (or thread) `pid` on core `cpu`; -1 leaves it alone.
  static void pin(pid_t pid, int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)sched_setaffinity(pid, sizeof(set), &set);
  }

 private:
  cpu_set_t all_;
  std::vector<int> cpus_;
  size_t round_ = 0;
};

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
  pid_t pid() const { return pid_; }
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
  pid_t pid() const { return kern::task_pid(task_); }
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
