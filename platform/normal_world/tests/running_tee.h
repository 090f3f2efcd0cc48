// Test fixture: the TEE as tools/run-main.sh runs it, every part a process
// of its own: the normal_world program (monitor, driver, agent, the TEE
// client device) starting the init stand-in, which starts wYmap, wYgate and
// wYktaLoader from the build's etc/tee.cfg. The test is a normal-world
// client from outside: through the TEE client API, or with frames of its
// own on the device socket. What the processes hold is read from /proc.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "tee_client_api.h"
#include "tee_dev_wire.h"

extern char **environ;

namespace nwtest {

inline std::string build_dir() {
  const char *b = getenv("WY_BUILD_DIR");
  return b ? b : ".";
}

// Polls `done` until it holds or `ms` have passed (real time: what is
// awaited is another process's progress, not a time-out of the system).
inline bool eventually(const std::function<bool()> &done, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// --- /proc ------------------------------------------------------------------

inline size_t fd_count(pid_t pid) {
  size_t n = 0;
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Resident memory in KiB.
inline size_t rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return size_t(strtoull(line.c_str() + 6, nullptr, 10));
  return 0;
}

inline std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

// The first process below `pid` named `comm`, or 0.
inline pid_t descendant(pid_t pid, const std::string &comm) {
  for (pid_t c : children_of(pid)) {
    if (comm_of(c) == comm) return c;
    if (pid_t d = descendant(c, comm)) return d;
  }
  return 0;
}

// --- the device socket, spoken by hand --------------------------------------

class Raw_client {
 public:
  explicit Raw_client(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    in_ = nw::dev::Frame_reader(fd_, true);
  }
  ~Raw_client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw_client(const Raw_client &) = delete;
  Raw_client &operator=(const Raw_client &) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send_bytes(const void *p, size_t n) {
    return ::send(fd_, p, n, MSG_NOSIGNAL) == ssize_t(n);
  }
  bool send(const nw::Tee_request &r, uint64_t id) {
    return nw::dev::Frame_out(nw::dev::Op_request, id, r).send_all(fd_);
  }
  // The next frame within `ms`; false at the end of the connection.
  bool next(nw::dev::Frame_hdr &h, nw::Tee_request &r, int ms = 20000) {
    pollfd pf{fd_, POLLIN, 0};
    if (!in_.buffered() && ::poll(&pf, 1, ms) <= 0) return false;
    nw::dev::Body body;
    if (in_.frame(h, body) != nw::dev::Recv::Frame) return false;
    r = nw::Tee_request{};
    return h.op != nw::dev::Op_reply || nw::dev::decode(body.data(), body.size(), r);
  }
  // Asks for a slice of the pool: its size, 0 for none; `mem` its memory
  // (the caller's), -1 for none.
  uint64_t slice(int &mem) {
    uint64_t id = ++id_, size = 0;
    mem = -1;
    if (!nw::dev::Frame_out(nw::dev::Op_slice, id, nullptr, 0).send_all(fd_)) return 0;
    pollfd pf{fd_, POLLIN, 0};
    if (!in_.buffered() && ::poll(&pf, 1, 20000) <= 0) return 0;
    nw::dev::Frame_hdr h;
    nw::dev::Body body;
    if (in_.frame(h, body) != nw::dev::Recv::Frame || h.op != nw::dev::Op_slice || h.id != id ||
        body.size() != sizeof(size))
      return 0;
    memcpy(&size, body.data(), sizeof(size));
    mem = in_.take_fd();
    return size;
  }
  // A request and its reply.
  bool call(nw::Tee_request &r) {
    uint64_t id = ++id_;
    nw::dev::Frame_hdr h;
    if (!send(r, id) || !next(h, r) || h.op != nw::dev::Op_reply) return false;
    return h.id == id;
  }
  // True when the device ends the connection within `ms`.
  bool ends(int ms = 20000) {
    pollfd pf{fd_, POLLIN, 0};
    char c;
    for (;;) {
      if (::poll(&pf, 1, ms) <= 0) return false;
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
  nw::dev::Frame_reader in_{-1};
  uint64_t id_ = 0;
};

// --- the TEE ----------------------------------------------------------------

class Running_tee {
 public:
  // With `tee` false, normal_world runs alone: its device takes clients,
  // whose requests wait for a TEE that never starts.
  explicit Running_tee(bool tee = true, const std::vector<std::string> &env = {}) {
    device_ = dir_ / "tee.sock";
    std::string bin = build_dir() + "/bin/";
    std::vector<std::string> args = {bin + "normal_world", "--root",   dir_ / "root",
                                     "--rpmb",            dir_ / "rpmb", "--device", device_};
    if (tee) {
      args.push_back("--");
      args.push_back(bin + "ned_init");
      args.push_back(build_dir() + "/etc/tee.cfg");
    }
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = env;
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e) envp.push_back(*e);
    for (auto &e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    ok_ = pid_ > 0 && eventually([&] { return Raw_client(device_).ok(); });
  }
  ~Running_tee() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }

  bool ok() const { return ok_; }
  bool alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !exited(); }
  pid_t pid() const { return pid_; }
  const std::string &device() const { return device_; }
  pid_t loader() const { return descendant(pid_, "wYktaLoader"); }

 private:
  bool exited() const {
    int status;
    return waitpid(pid_, &status, WNOHANG) == pid_;
  }

  Temp_dir dir_;
  std::string device_;
  pid_t pid_ = 0;
  bool ok_ = false;
};

}  // namespace nwtest
