#include "tee_device.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "nw/driver.h"
#include "nw/log.h"
#include "tee_dev_wire.h"

namespace nw {

namespace {

// Logins of an open (params[1].c of the message).
constexpr uint32_t Login_public = 0, Login_user = 1, Login_group = 2, Login_application = 4,
                   Login_user_application = 5, Login_group_application = 6;

bool in_group(pid_t pid, gid_t pgid, uint32_t gid) {
  if (gid == pgid) return true;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream in(line.substr(7));
    uint32_t g;
    while (in >> g)
      if (g == gid) return true;
  }
  return false;
}

}  // namespace

struct Tee_device::Conn {
  int fd;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::mutex write_lock;  // one frame at a time on fd
  std::mutex lock;        // guards sessions and active
  std::condition_variable idle;
  std::set<uint32_t> sessions;
  unsigned active = 0;    // requests running
  bool ended = false;     // the client is gone and its sessions are closed
  ~Conn() { ::close(fd); }
};

struct Tee_device::Job {
  std::shared_ptr<Conn> c;
  uint64_t id;
  Tee_request r;
  bool read = false;  // read the connection's next request (else run r)
};

bool Tee_device::identity(uint32_t login, uint32_t gid, pid_t pid, uid_t uid, gid_t pgid,
                          uint8_t out[16]) {
  memset(out, 0, 16);
  uint32_t who;
  switch (login) {
    case Login_public: return true;
    case Login_user:
    case Login_application:
    case Login_user_application: who = uid; break;
    case Login_group:
    case Login_group_application:
      if (!in_group(pid, pgid, gid)) return false;
      who = gid;
      break;
    default: return true;  // the TEE refuses other logins itself
  }
  // timeLow (big-endian) = the user or group, octet 8 = the login.
  out[0] = uint8_t(who >> 24);
  out[1] = uint8_t(who >> 16);
  out[2] = uint8_t(who >> 8);
  out[3] = uint8_t(who);
  out[8] = uint8_t(login);
  return true;
}

Tee_device::Tee_device(const std::string &path, Driver &driver) : path_(path), driver_(driver) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) {
    log("device: path too long: %s\n", path.c_str());
    return;
  }
  memcpy(a.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
      ::listen(fd, 16) != 0) {
    log("device: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
  accept_thread_ = std::thread([this] { accept_loop(); });
}

Tee_device::~Tee_device() {
  stop_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard l(lock_);
    conns.swap(conns_);
  }
  for (auto &c : conns) {
    ::shutdown(c->fd, SHUT_RDWR);
    std::unique_lock l(c->lock);
    c->idle.wait(l, [&] { return c->ended; });
  }
  // Every connection has ended: the workers are idle now.
  std::vector<std::thread> workers;
  {
    std::lock_guard l(jobs_lock_);
    stopping_ = true;
    workers.swap(workers_);
  }
  jobs_cv_.notify_all();
  for (auto &w : workers) w.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
}

void Tee_device::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stop_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      c->pid = cred.pid;
      c->uid = cred.uid;
      c->gid = cred.gid;
    }
    {
      std::lock_guard l(lock_);
      conns_.push_back(c);
    }
    submit(Job{c, 0, {}, true});
  }
}

// One request of a connection: the thread that reads it also answers it,
// and hands the reading of the next one to another request thread first,
// so that no thread switch lies between a request and its work.
void Tee_device::read_next(std::shared_ptr<Conn> c) {
  dev::Frame_hdr h;
  std::vector<uint8_t> body;
  Tee_request r;
  if (dev::recv_frame(c->fd, h, body) && h.op == dev::Op_request &&
      dev::decode(body.data(), body.size(), r)) {
    {
      std::lock_guard l(c->lock);
      ++c->active;
    }
    submit(Job{c, 0, {}, true});
    run_request(c, h.id, std::move(r));
    return;
  }
  // The client is gone: let its requests finish, then close what it left
  // open.
  std::set<uint32_t> left;
  {
    std::unique_lock l(c->lock);
    c->idle.wait(l, [&] { return c->active == 0; });
    left.swap(c->sessions);
  }
  for (uint32_t s : left) {
    if (driver_.state() == Driver::State::Stopped) break;
    Tee_request close;
    close.cmd = Tee_cmd::Close;
    close.session = s;
    driver_.client_request(close);
  }
  std::lock_guard l(c->lock);
  c->ended = true;
  c->idle.notify_all();
}

void Tee_device::submit(Job job) {
  std::lock_guard l(jobs_lock_);
  jobs_.push_back(std::move(job));
  if (idle_ == 0) workers_.emplace_back([this] { worker(); });
  else jobs_cv_.notify_one();
}

void Tee_device::worker() {
  std::unique_lock l(jobs_lock_);
  for (;;) {
    ++idle_;
    jobs_cv_.wait(l, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;
    Job j = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    if (j.read) read_next(j.c);
    else run_request(j.c, j.id, std::move(j.r));
    l.lock();
  }
}

void Tee_device::run_request(std::shared_ptr<Conn> c, uint64_t id, Tee_request r) {
  // The reply goes out where the request ends: here for a refused login,
  // else on the thread that receives the TEE's answer.
  auto finish = [this, c, id](Tee_request &r) {
    {
      std::lock_guard l(c->lock);
      if (r.cmd == Tee_cmd::Open && r.ret == Tee_result::Success) c->sessions.insert(r.session);
      if (r.cmd == Tee_cmd::Close) c->sessions.erase(r.session);
    }
    {
      std::lock_guard l(c->write_lock);
      dev::send_frame(c->fd, dev::Op_reply, id, dev::encode(r));
    }
    // Last: the connection may end once this is done.
    std::lock_guard l(c->lock);
    if (--c->active == 0) c->idle.notify_all();
  };
  if (r.cmd == Tee_cmd::Open && !identity(r.login, r.gid, c->pid, c->uid, c->gid, r.client)) {
    r.ret = Tee_result::Access_denied;
    r.origin = Tee_origin::Comms;
    for (unsigned i = 0; i < r.nparams; ++i)
      if (Tee_param_type::is_memref(r.params[i].type)) r.params[i].data.clear();
    finish(r);
    return;
  }
  driver_.client_request_async(std::move(r), finish);
}

}  // namespace nw
