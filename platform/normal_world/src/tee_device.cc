#include "tee_device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "kern/mem.h"
#include "nw/driver.h"
#include "nw/log.h"
#include "tee_dev_wire.h"

namespace nw {

namespace {

// Logins of an open (params[1].c of the message).
constexpr uint32_t Login_public = 0, Login_user = 1, Login_group = 2, Login_application = 4,
                   Login_user_application = 5, Login_group_application = 6;

// After a failed accept (no descriptor or memory left) the device waits
// this long before it tries again; the client waits in the backlog.
constexpr auto Accept_backoff = std::chrono::milliseconds(20);

// Replies not yet read by their client, in units of the largest request:
// a connection that lets more pile up does not read its replies and is
// dropped.
constexpr uint64_t Unread_replies = 4;

// The body buffer a connection keeps between its requests, at most: larger
// ones go once their request is read.
constexpr uint64_t Kept_body = 2u << 20;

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

// Reply bytes an output reference may bring back: reserved with its
// request so that a client's replies are bounded like its requests.
uint64_t output_bytes(const Tee_request &r, uint64_t cap) {
  uint64_t n = 0;
  for (unsigned i = 0; i < r.nparams; ++i)
    if (r.params[i].type == Tee_param_type::Memref_output && !r.params[i].in_slice)
      n += std::min(r.params[i].size, cap);
  return n;
}

void clear_bytes(Tee_request &r) {
  for (unsigned i = 0; i < r.nparams && i < 4; ++i) r.params[i].data.clear();
}

}  // namespace

// A reply waiting to be written: the request that holds its bytes, and the
// frame that points into them.
struct Tee_device::Reply {
  Reply(uint64_t id, Tee_request &&req) : r(std::move(req)), f(dev::Op_reply, id, r) {}
  // The answer to Op_slice: the slice's size and, with it, its memory.
  Reply(uint64_t id, uint64_t size, int fd) : word(size), f(dev::Op_slice, id, &word, sizeof(word)) {
    if (size) f.pass(fd);
  }
  Tee_request r;
  uint64_t word = 0;
  dev::Frame_out f;
};
// One client connection.
struct Tee_device::Conn {
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool known = false;  // pid, uid and gid are the peer's credentials

  // A session this connection opened, and the requests that use it.
  struct Session {
    Uuid ta{};
    unsigned busy = 0;     // invokes in progress
    bool closing = false;  // closed by the client: no later request names it
    Job close;             // the close, held until busy is 0
  };

  std::mutex lock;  // guards everything below
  std::map<uint32_t, Session> sessions;
  unsigned active = 0;      // requests read and not yet answered
  uint64_t bytes = 0;       // what they hold: frames and output bytes
  bool have_hdr = false;    // hdr is read, its body waits for room
  dev::Frame_hdr hdr{};
  bool parked = false;      // the reader waits for room; a request's end resumes it
  bool gone = false;        // no more frames: EOF, a malformed frame, dropped
  bool teardown = false;    // the sessions left open are being closed
  unsigned closes_left = 0;
  int slice = -1;           // the slice of the pool it holds

  dev::Frame_reader in{-1};  // read by the one request thread that reads the connection
  dev::Body in_body;         // its buffer for the bodies, kept from one request to the next (Kept_body)

  // Replies: frames not yet written, and whether a writer is at work.
  std::mutex out_lock;  // guards out, out_at, out_bytes, writing, dropped
  std::deque<Reply> out;
  uint64_t out_at = 0;  // bytes of out.front() already written
  uint64_t out_bytes = 0;
  bool writing = false;
  bool dropped = false;

  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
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

// ---------------------------------------------------------------------------
// Set-up and end
// ---------------------------------------------------------------------------

Tee_device::Tee_device(const std::string &path, Driver &driver, const Device_limits &limits,
                       const Layout &layout)
    : path_(path),
      driver_(driver),
      limits_(limits),
      max_body_(dev::max_request_body(layout.head_size())),
      slice_size_(layout.slice_size()) {
  for (unsigned i = 0; slice_size_ && i < layout.pool_slices; ++i) {
    Slice sl;
    sl.pa = layout.slice_pa(i);
    sl.fd = kern::phys_piece_descriptor(sl.pa, slice_size_);
    if (sl.fd < 0) {
      log("device: slice %u of the pool has no memory of its own: clients copy through the pool\n", i);
      continue;
    }
    slices_.push_back(sl);
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) {
    log("device: path too long: %s\n", path.c_str());
    return;
  }
  memcpy(a.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket left by a normal world that has ended is replaced; one that a
  // running normal world serves is not taken from it.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
    log("device: %s is served by another normal world\n", path.c_str());
    ::close(fd);
    return;
  }
  if (fd >= 0) {
    ::close(fd);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
      ::listen(fd, 64) != 0) {
    log("device: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
  accept_thread_ = std::thread([this] { accept_loop(); });
}

Tee_device::~Tee_device() {
  {
    std::lock_guard l(lock_);
    stop_ = true;
  }
  conns_cv_.notify_all();
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  // Every connection ends: its reader sees the end, its requests finish
  // (the driver has stopped: they fail at once), what it left open closes.
  {
    std::unique_lock l(lock_);
    for (auto &c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    conns_cv_.wait(l, [&] { return conns_.empty(); });
  }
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
  for (Slice &sl : slices_) ::close(sl.fd);
}

size_t Tee_device::connections() const {
  std::lock_guard l(lock_);
  return conns_.size();
}

bool Tee_device::back_off() {
  std::unique_lock l(lock_);
  conns_cv_.wait_for(l, Accept_backoff, [&] { return stop_.load(); });
  return !stop_;
}

void Tee_device::accept_loop() {
  bool failing = false;  // one line per run of failed accepts
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (stop_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the client waits in the backlog
      // until some are free again.
      if (!failing) log("device: cannot accept a client (%s), trying again\n", strerror(errno));
      failing = true;
      if (!back_off()) return;
      continue;
    }
    if (failing) log("device: accepting clients again\n");
    failing = false;
    accepted(fd);
  }
}

void Tee_device::set_peer_hook(std::function<uid_t(uid_t)> hook) {
  std::lock_guard l(lock_);
  peer_hook_ = std::move(hook);
}

void Tee_device::accepted(int fd) {
  auto c = std::make_shared<Conn>();
  c->fd = fd;
  c->in = dev::Frame_reader(fd);
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    c->pid = cred.pid;
    c->uid = cred.uid;
    {
      std::lock_guard l(lock_);
      if (peer_hook_) c->uid = peer_hook_(cred.uid);
    }
    c->gid = cred.gid;
    c->known = true;
  }
  size_t n;
  {
    std::lock_guard l(lock_);
    n = conns_.size();
    if (n < limits_.clients) conns_.push_back(c);
  }
  if (n >= limits_.clients) {
    // Refused: the client learns why from its first call; the frame fits
    // the empty socket buffer, so nothing waits for the client here.
    log("device: %zu clients connected, refusing the connection of pid %d\n", n, int(c->pid));
    uint32_t result = Tee_result::Busy;
    (void)!dev::Frame_out(dev::Op_refused, 0, &result, sizeof(result)).send_from(fd, 0, MSG_DONTWAIT);
    return;  // the descriptor closes with c
  }
  submit([this, c] { read_next(c); });
}

// ---------------------------------------------------------------------------
// Reading a connection
// ---------------------------------------------------------------------------

// The requests of a connection, one after the other: the thread that reads
// a request hands it to the driver and then reads the next, so that no
// thread switch lies between a request and its work, and none between the
// post of a request and the read of the next.
void Tee_device::read_next(const std::shared_ptr<Conn> &c) {
  for (;;) {
    // (1) The header, unless one waits for room already.
    dev::Frame_hdr h;
    bool have;
    {
      std::lock_guard l(c->lock);
      have = c->have_hdr;
      h = c->hdr;
    }
    if (!have) {
      dev::Recv got = c->in.header(h, max_body_);
      if (got == dev::Recv::Malformed) drop(c, "a malformed or oversized frame");
      if (got != dev::Recv::Frame) return client_gone(c);
    }
    // (2) Room for it among the connection's requests and bytes; else the
    // reader rests until one of them ends (the client waits in its send).
    {
      std::lock_guard l(c->lock);
      bool room = c->active < limits_.client_requests &&
                  (c->active == 0 || c->bytes + h.len <= max_body_);
      if (!room) {
        c->have_hdr = true;
        c->hdr = h;
        c->parked = true;
        return;
      }
      c->have_hdr = false;
      ++c->active;
      c->bytes += h.len;
    }
    // (3) The body and the request it holds.
    Tee_request r;
    bool ok;
    {
      dev::Body &body = c->in_body;
      dev::Recv got = c->in.body(h, body);
      if (got == dev::Recv::Frame && h.op == dev::Op_slice && body.empty()) {
        give_slice(c, h.id);
        request_done(c, h.len);
        continue;
      }
      ok = got == dev::Recv::Frame && h.op == dev::Op_request &&
           dev::decode(body.data(), body.size(), r);
      if (got == dev::Recv::Frame && !ok) drop(c, "a malformed request");
      // An idle connection holds no more than a common request's room.
      if (body.capacity() > Kept_body) dev::Body().swap(body);
    }
    if (!ok) {
      client_gone(c);
      return request_done(c, h.len);
    }
    uint64_t out = output_bytes(r, max_body_);
    {
      std::lock_guard l(c->lock);
      c->bytes += out;
    }
    // (4) The request posted, then the next frame.
    run_request(c, h.id, h.len + out, std::move(r));
  }
}

// A request of `c` has been answered (or refused): its room goes back.
void Tee_device::request_done(const std::shared_ptr<Conn> &c, uint64_t bytes) {
  bool resume = false, teardown = false;
  {
    std::lock_guard l(c->lock);
    --c->active;
    c->bytes -= bytes;
    if (c->parked) {
      c->parked = false;
      resume = true;
    }
    if (c->gone && c->active == 0 && !c->teardown) teardown = c->teardown = true;
  }
  if (resume) submit([this, c] { read_next(c); });
  if (teardown) close_left_sessions(c);
}

// No further frame comes from `c`: once its requests are done, the sessions
// it left open are closed, as when a client program exits.
void Tee_device::client_gone(const std::shared_ptr<Conn> &c) {
  bool teardown = false;
  {
    std::lock_guard l(c->lock);
    c->gone = true;
    if (c->active == 0 && !c->teardown) teardown = c->teardown = true;
  }
  if (teardown) close_left_sessions(c);
}

void Tee_device::close_left_sessions(const std::shared_ptr<Conn> &c) {
  std::vector<std::pair<uint32_t, Uuid>> left;
  {
    std::lock_guard l(c->lock);
    for (auto &[id, s] : c->sessions) left.emplace_back(id, s.ta);
    c->sessions.clear();
    c->closes_left = unsigned(left.size());
  }
  if (left.empty()) return ended(c);
  for (auto &[id, ta] : left) {
    Tee_request close;
    close.cmd = Tee_cmd::Close;
    close.session = id;
    // Started on a request thread: this may be the one that drains the
    // TEE's answers.
    to_tee(ta, std::move(close), [this, c](Tee_request &) {
      bool last;
      {
        std::lock_guard l(c->lock);
        last = --c->closes_left == 0;
      }
      if (last) ended(c);
    });
  }
}

void Tee_device::ended(const std::shared_ptr<Conn> &c) {
  // Its requests are done and its sessions closed: nothing of the TEE uses
  // its slice any more.
  int slice;
  {
    std::lock_guard l(c->lock);
    slice = std::exchange(c->slice, -1);
  }
  if (slice >= 0) {
    std::lock_guard l(slice_lock_);
    slices_[size_t(slice)].used = false;
  }
  {
    std::lock_guard l(lock_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), c), conns_.end());
  }
  conns_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

void Tee_device::refuse(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes,
                        Tee_request &r, uint32_t result) {
  r.ret = result;
  r.origin = Tee_origin::Comms;
  clear_bytes(r);
  send_reply(c, id, std::move(r));
  request_done(c, bytes);
}

// A free slice for `c`, wiped: nothing of its last client is left in it.
// None (a size of 0) when all are taken or `c` holds one already.
//
// Wiped is not enough: a client that has ended may still hold the slice's
// descriptor, or its mapping in a child, and nothing takes those back. So a
// slice is bound, at its first hand-out, to the user of the peer, for the
// life of the device: it goes again only to connections of that user, who
// can reach the memory of that user's processes anyway. A connection of
// another user gets a slice of its own user's or one never handed out, else
// none (its bytes go through the head); a peer without credentials none.
void Tee_device::give_slice(const std::shared_ptr<Conn> &c, uint64_t id) {
  int got = -1;
  {
    std::lock_guard l(c->lock);
    if (c->slice < 0 && c->known) {
      std::lock_guard sl(slice_lock_);
      int unbound = -1;
      for (size_t i = 0; i < slices_.size() && got < 0; ++i) {
        const Slice &s = slices_[i];
        if (s.used) continue;
        if (s.bound && s.owner == c->uid) got = int(i);
        else if (!s.bound && unbound < 0) unbound = int(i);
      }
      if (got < 0) got = unbound;
      if (got >= 0) {
        Slice &s = slices_[size_t(got)];
        s.used = true;
        s.bound = true;
        s.owner = c->uid;
        c->slice = got;
      }
    }
  }
  uint64_t size = 0;
  int fd = -1;
  if (got >= 0) {
    Slice &sl = slices_[size_t(got)];
    if (::fallocate(sl.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(slice_size_)) != 0) {
      log("device: cannot wipe slice %d of the pool (%s): not handed out\n", got, strerror(errno));
      std::lock_guard l(c->lock);
      c->slice = -1;
      std::lock_guard s(slice_lock_);
      sl.used = false;
    } else {
      size = slice_size_;
      fd = sl.fd;
    }
  }
  queue_reply(c, id, size, fd);
}

// Each reference to the connection's slice lies inside it (in 64 bits: an
// offset and a size each up to 2^64 - 1) and gets its physical address.
bool Tee_device::in_own_slice(Conn &c, Tee_request &r) {
  int slice;
  {
    std::lock_guard l(c.lock);
    slice = c.slice;
  }
  for (unsigned i = 0; i < r.nparams && i < 4; ++i) {
    Tee_param &p = r.params[i];
    if (!p.in_slice) continue;
    if (slice < 0 || p.offset >= slice_size_ || p.size > slice_size_ - p.offset) return false;
    p.pa = slices_[size_t(slice)].pa + p.offset;
  }
  return true;
}

void Tee_device::run_request(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes,
                             Tee_request r) {
  // A reference outside this connection's slice (another client's, or past
  // the end): refused, nothing reaches the TEE.
  if (!in_own_slice(*c, r)) return refuse(c, id, bytes, r, Tee_result::Bad_parameters);
  // The reply goes out where the request ends: here for a refusal, else on
  // the thread that receives the TEE's answer.
  switch (r.cmd) {
    case Tee_cmd::Open: return open_session(c, id, bytes, std::move(r));
    case Tee_cmd::Invoke: return invoke(c, id, bytes, std::move(r));
    case Tee_cmd::Close: return close_session(c, id, bytes, std::move(r));
  }
}

void Tee_device::open_session(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes,
                              Tee_request r) {
  if (!identity(r.login, r.gid, c->pid, c->uid, c->gid, r.client))
    return refuse(c, id, bytes, r, Tee_result::Access_denied);
  Uuid ta;
  memcpy(ta.data(), r.uuid, ta.size());
  to_tee(ta, std::move(r), [this, c, id, bytes, ta](Tee_request &out) {
    if (out.ret == Tee_result::Success) {
      std::lock_guard l(c->lock);
      c->sessions[out.session] = Conn::Session{ta, 0, false, nullptr};
    }
    send_reply(c, id, std::move(out));
    request_done(c, bytes);
  }, true);
}

void Tee_device::invoke(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes,
                        Tee_request r) {
  // Only a session of this connection, and not one it is closing.
  uint32_t sid = r.session;
  Uuid ta;
  bool mine;
  {
    std::lock_guard l(c->lock);
    auto it = c->sessions.find(sid);
    mine = it != c->sessions.end() && !it->second.closing;
    if (mine) {
      ++it->second.busy;
      ta = it->second.ta;
    }
  }
  if (!mine) return refuse_foreign(c, id, bytes, r);
  to_tee(ta, std::move(r), [this, c, id, bytes, sid](Tee_request &out) {
    Job held_close;
    {
      std::lock_guard l(c->lock);
      auto it = c->sessions.find(sid);
      if (it != c->sessions.end() && --it->second.busy == 0) held_close.swap(it->second.close);
    }
    send_reply(c, id, std::move(out));
    request_done(c, bytes);
    if (held_close) submit(std::move(held_close));
  }, true);
}

void Tee_device::close_session(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes,
                               Tee_request r) {
  uint32_t sid = r.session;
  Job go;
  {
    std::lock_guard l(c->lock);
    auto it = c->sessions.find(sid);
    if (it != c->sessions.end() && !it->second.closing) {
    // (1) No later request gets the session; (2) the close waits for the
    // invokes in progress, so that it cannot overtake them and leave their
    // id free for another client's new session while they still run.
    it->second.closing = true;
    go = [this, c, id, bytes, sid, ta = it->second.ta, r]() mutable {
      to_tee(ta, std::move(r), [this, c, id, bytes, sid](Tee_request &out) {
        {
          std::lock_guard l(c->lock);
          c->sessions.erase(sid);
        }
        send_reply(c, id, std::move(out));
        request_done(c, bytes);
      });
    };
    if (it->second.busy) {
      it->second.close = std::move(go);
      return;
    }
    }
  }
  if (!go) return refuse_foreign(c, id, bytes, r);
  go();
}

// A session this connection does not hold (never opened here, another
// client's, or closed already): refused, and nothing reaches the TEE.
void Tee_device::refuse_foreign(const std::shared_ptr<Conn> &c, uint64_t id, uint64_t bytes,
                                Tee_request &r) {
  refuse(c, id, bytes, r, Tee_result::Bad_parameters);
}

// (1) Admission for the TA, (2) the driver, (3) `done` with the results,
// then (4) the TA's place goes to the next request waiting for it.
// `here`: the caller may wait in the driver (a request thread); other
// callers have the request started on one.
void Tee_device::to_tee(const Uuid &ta, Tee_request r, std::function<void(Tee_request &)> done,
                        bool here) {
  Job job = [this, ta, r = std::move(r), done = std::move(done)]() mutable {
    driver_.client_request_async(std::move(r), [this, ta, done](Tee_request &out) {
      done(out);
      admitted_done(ta);
    });
  };
  if (admit(ta, job)) {
    if (here)
      job();
    else
      submit(std::move(job));
  }
}

bool Tee_device::admit(const Uuid &ta, Job &job) {
  std::lock_guard l(admit_lock_);
  Ta_queue &q = tas_[ta];
  if (q.in_flight < limits_.ta_requests) {
    ++q.in_flight;
    return true;
  }
  q.waiting.push_back(std::move(job));
  return false;
}

void Tee_device::admitted_done(const Uuid &ta) {
  Job next;
  {
    std::lock_guard l(admit_lock_);
    auto it = tas_.find(ta);
    if (it == tas_.end()) return;
    Ta_queue &q = it->second;
    if (!q.waiting.empty()) {
      next = std::move(q.waiting.front());
      q.waiting.pop_front();
    } else if (--q.in_flight == 0) {
      tas_.erase(it);
    }
  }
  // On a request thread: this one may be the thread that drains the TEE's
  // answers, and the driver may make the next request wait for a place.
  if (next) submit(std::move(next));
}

// ---------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------

// Queued and written without waiting: the caller is usually the thread
// that drains the TEE's answers. What the socket does not take at once is
// written by a request thread, which waits for the client up to
// reply_wait_ms and drops a connection that does not read.
void Tee_device::send_reply(const std::shared_ptr<Conn> &c, uint64_t id, Tee_request r) {
  queue_reply(c, id, std::move(r));
}

template <typename... A>
void Tee_device::queue_reply(const std::shared_ptr<Conn> &c, A &&...a) {
  bool unread;
  {
    std::lock_guard l(c->out_lock);
    if (c->dropped) return;
    c->out.emplace_back(std::forward<A>(a)...);
    c->out_bytes += c->out.back().f.size();
    unread = c->out_bytes > Unread_replies * max_body_;
    if (!unread && c->writing) return;  // the writer at work takes it
    if (!unread) c->writing = true;
  }
  if (unread) return drop(c, "it does not read its replies");
  flush(c, false);
}

void Tee_device::flush(const std::shared_ptr<Conn> &c, bool may_wait) {
  std::unique_lock l(c->out_lock);
  while (!c->out.empty() && !c->dropped) {
    // Only the writer removes frames, and a deque keeps its elements in
    // place: `f` stays valid while the lock is released.
    const dev::Frame_out &f = c->out.front().f;
    uint64_t at = c->out_at;
    l.unlock();
    ssize_t w = f.send_from(c->fd, at, MSG_DONTWAIT);
    int err = w < 0 ? int(-w) : 0;
    l.lock();
    if (w > 0) {
      c->out_at += uint64_t(w);
      if (c->out_at == f.size()) {
        c->out_bytes -= f.size();
        c->out.pop_front();
        c->out_at = 0;
      }
      continue;
    }
    if (w < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      if (!may_wait) {
        l.unlock();
        submit([this, c] { flush(c, true); });  // still the writer
        return;
      }
      l.unlock();
      pollfd pf{c->fd, POLLOUT, 0};
      int pr = ::poll(&pf, 1, int(limits_.reply_wait_ms));
      int perr = errno;
      l.lock();
      if (pr > 0 || (pr < 0 && perr == EINTR)) continue;
      l.unlock();
      drop(c, "it does not read its replies");
      l.lock();
      break;
    }
    // The client is gone.
    l.unlock();
    drop(c, nullptr);
    l.lock();
    break;
  }
  if (c->dropped) {
    c->out.clear();
    c->out_at = 0;
    c->out_bytes = 0;
  }
  c->writing = false;
}

// Ends the connection from this side: the client sees its end at once, the
// reader sees no further frame.
void Tee_device::drop(const std::shared_ptr<Conn> &c, const char *why) {
  {
    std::lock_guard l(c->out_lock);
    if (c->dropped) return;
    c->dropped = true;
  }
  if (why) log("device: closing the connection of pid %d: %s\n", int(c->pid), why);
  ::shutdown(c->fd, SHUT_RDWR);
}

// ---------------------------------------------------------------------------
// Request threads
// ---------------------------------------------------------------------------

void Tee_device::submit(Job job) {
  std::lock_guard l(jobs_lock_);
  jobs_.push_back(std::move(job));
  // A job may wait for long (a reader waits for its client), so every job
  // needs a thread of its own: an idle one that has not been claimed by an
  // earlier job yet, or a new one.
  if (jobs_.size() <= idle_) {
    jobs_cv_.notify_one();
    return;
  }
  try {
    workers_.emplace_back([this] { worker(); });
  } catch (const std::system_error &e) {
    // No thread to be had: the job waits for one of the others.
    log("device: no request thread (%s), %zu others go on\n", e.what(), workers_.size());
  }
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
    j();
    j = nullptr;  // what it holds goes before the next wait
    l.lock();
  }
}

}  // namespace nw
