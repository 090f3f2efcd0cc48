// IPC: gates, connections, call, send, wait and reply.
//
// A gate is a doorbell: a SOCK_SEQPACKET socket pair whose send end every
// holder has and whose receive end the binder reads. A caller thread does not
// send its messages through the doorbell: once per gate it makes a
// connection (a socket pair of its own) and passes one end through the
// doorbell. The binder adds that end to the wait set of the thread the gate
// is bound to. Calls then travel on the connection and the reply comes back
// on it, so that
//   - the binder knows the gate (and so the label) of every message: labels
//     cannot be forged;
//   - a server that dies, or a gate that is destroyed, closes the
//     connections: every waiting caller sees the end of its connection and
//     fails with an IPC error instead of hanging;
//   - a message sent before anyone binds the gate waits inside the
//     connection, which itself waits inside the doorbell.
//
// Message on a connection: Wire_hdr, the untyped words, one Wire_item per
// typed item; descriptors of items ride along as SCM_RIGHTS.
#include <poll.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "internal.h"
#include "kern/boot.h"
#include "spin.h"
#include "kern/factory.h"
#include "kern/kip.h"

namespace kern {

// ---------------------------------------------------------------------------
// Wire layout
// ---------------------------------------------------------------------------

namespace {

// Message header, 32 bytes:
//   word 0: kind (u32) | seq (u32)
//   word 1: label (i64)
//   word 2: words (u16) | items (u16) | nfds (u16) | flags (u16)
//   word 3: sender thread id (u64)
struct Wire_hdr {
  uint32_t kind;
  uint32_t seq;
  int64_t label;
  uint16_t words;
  uint16_t items;
  uint16_t nfds;
  uint16_t flags;
  uint64_t sender;
};
static_assert(sizeof(Wire_hdr) == 32);
static_assert(offsetof(Wire_hdr, label) == 8);
static_assert(offsetof(Wire_hdr, words) == 16);
static_assert(offsetof(Wire_hdr, sender) == 24);

enum : uint32_t { K_call = 1, K_send = 2, K_reply = 3, K_hello = 4 };

// One typed item, 72 bytes: the two item words, then what travels.
struct Wire_item {
  uint64_t snd_base;
  uint64_t fpage;
  uint8_t kind;  // I_empty, I_cap, I_mem
  uint8_t nfds;
  uint8_t pad[6];
  union {
    Wire_cap cap;
    Wire_mem mem;
  };
};
static_assert(sizeof(Wire_item) == 72);
enum : uint8_t { I_empty = 0, I_cap = 1, I_mem = 2 };

// Doorbell hello: a new connection and the rights of the capability used.
struct Wire_hello {
  uint32_t kind;
  uint32_t rights;
};

constexpr unsigned Max_items = Max_words / 2;
constexpr size_t Max_msg = sizeof(Wire_hdr) + Max_words * 8 + Max_items * sizeof(Wire_item);
constexpr unsigned Max_fds = 64;

int send_with_fds(int sock, const void *buf, size_t len, const int *fds, unsigned nfds, int flags) {
  iovec iov{const_cast<void *>(buf), len};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * Max_fds)];
  if (nfds) {
    mh.msg_control = ctl;
    mh.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
  }
  for (;;) {
    ssize_t r = ::sendmsg(sock, &mh, flags | MSG_NOSIGNAL);
    if (r >= 0) return 0;
    if (errno == EINTR) continue;
    return -errno;
  }
}

// Receives one packet; returns its length, 0 at the end of the stream, or
// -errno. Descriptors land in fds (at most Max_fds), their count in *nfds.
ssize_t recv_with_fds(int sock, void *buf, size_t len, int *fds, unsigned *nfds, int flags) {
  iovec iov{buf, len};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * Max_fds)];
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof(ctl);
  *nfds = 0;
  for (;;) {
    ssize_t r = ::recvmsg(sock, &mh, flags | MSG_CMSG_CLOEXEC);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -errno;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        unsigned n = unsigned((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (unsigned i = 0; i < n; ++i) {
          int fd;
          memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          if (*nfds < Max_fds) fds[(*nfds)++] = fd;
          else ::close(fd);
        }
      }
    }
    return r;
  }
}

void close_fds(const int *fds, unsigned n) {
  for (unsigned i = 0; i < n; ++i) ::close(fds[i]);
}

uint64_t inode_of(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 ? uint64_t(st.st_ino) : 0;
}

}  // namespace

uint64_t gettid_u64() { return uint64_t(::syscall(SYS_gettid)); }
uint64_t this_thread_id() { return gettid_u64(); }

Fd Fd::dup() const { return Fd(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1); }

// ---------------------------------------------------------------------------
// Client side: connections
// ---------------------------------------------------------------------------

struct Cli_conn {
  Fd fd;
  uint32_t seq = 0;
  uint8_t rights = 0;  // the invoker's W and S rights, told to the server once
  bool pooled = false; // taken from the pool (made by an earlier call)
};

// Idle connections of one gate; a call takes one for its duration, so
// concurrent callers never share a connection. Capabilities of one gate with
// other rights share the pool but not the connections: the server learns the
// rights from the connection.
struct Conn_pool {
  std::mutex lock;  // guards idle
  std::vector<Cli_conn> idle;
  uint64_t key = 0;      // see Pools
  unsigned holders = 0;  // Gate_objs of this task that name the gate (guarded by Pools::lock)
};

namespace {

// Every capability of this task that names one gate shares one pool, and
// the pool outlives them: a gate received again and again, such as a request
// handler handed out per request and freed after it, finds the connection
// its last request made. A pool goes when the gate is destroyed (its binder
// closes the connections) and no capability of it is left here. Pools are
// keyed by the inode of the doorbell's send end as this task sees it, not by
// what a sender writes, so that no capability can pose as another gate and
// take over its connections.
struct Pools {
  std::mutex lock;  // guards map and every Conn_pool::holders
  std::unordered_map<uint64_t, std::shared_ptr<Conn_pool>> map;
};

Pools &pools() {
  static Pools *p = new Pools;  // lives until the process ends
  return *p;
}

// True for an idle connection whose server end is closed.
bool conn_dead(const pollfd &p) { return (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0; }

// Drops the dead connections of the pools nobody holds, and those pools once
// empty. Caller holds pools().lock; the idle lists of pools nobody holds do
// not change meanwhile (a call holds its gate).
void sweep_locked(Pools &ps) {
  std::vector<pollfd> pfds;
  for (auto &[key, p] : ps.map)
    if (!p->holders)
      for (Cli_conn &c : p->idle) pfds.push_back({c.fd.get(), POLLRDHUP, 0});
  if (!pfds.empty() && ::poll(pfds.data(), nfds_t(pfds.size()), 0) < 0) return;
  size_t i = 0;
  for (auto it = ps.map.begin(); it != ps.map.end();) {
    Conn_pool &p = *it->second;
    if (p.holders) {
      ++it;
      continue;
    }
    std::erase_if(p.idle, [&](const Cli_conn &) { return conn_dead(pfds[i++]); });
    if (p.idle.empty()) it = ps.map.erase(it);
    else ++it;
  }
}

}  // namespace

void Gate_obj::attach_pool() {
  uint64_t key = inode_of(tx.get());
  Pools &ps = pools();
  std::lock_guard l(ps.lock);
  std::shared_ptr<Conn_pool> &p = ps.map[key];
  if (!p) {
    // A gate new to this task: a moment to let the pools of destroyed gates go.
    p = std::make_shared<Conn_pool>();
    p->key = key;
    std::shared_ptr<Conn_pool> mine = p;
    ++mine->holders;
    sweep_locked(ps);
    pool = std::move(mine);
    return;
  }
  ++p->holders;
  pool = p;
}

Gate_obj::Gate_obj() = default;

Gate_obj::~Gate_obj() {
  if (!pool) return;
  Pools &ps = pools();
  std::lock_guard l(ps.lock);
  if (--pool->holders || !pool->idle.empty()) return;
  if (auto it = ps.map.find(pool->key); it != ps.map.end() && it->second == pool) ps.map.erase(it);
}

size_t ipc_conn_pools() {
  Pools &ps = pools();
  std::lock_guard l(ps.lock);
  sweep_locked(ps);
  return ps.map.size();
}

namespace {

// (1) Takes an idle connection of the gate, or (1A) makes one and passes its
// far end through the doorbell.
long conn_get(Gate_obj &g, uint8_t rights, Cli_conn &out, bool fresh = false) {
  if (!fresh) {
    std::lock_guard l(g.pool->lock);
    for (auto it = g.pool->idle.rbegin(); it != g.pool->idle.rend(); ++it) {
      if (it->rights != rights) continue;
      out = std::move(*it);
      out.pooled = true;
      g.pool->idle.erase(std::next(it).base());
      return 0;
    }
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
  Fd mine(sv[0]), far(sv[1]);
  Wire_hello h{K_hello, rights};
  int f = far.get();
  long r = send_with_fds(g.tx.get(), &h, sizeof(h), &f, 1, 0);
  if (r < 0) return r;
  out.fd = std::move(mine);
  out.seq = 0;
  out.rights = rights;
  out.pooled = false;
  return 0;
}

void conn_put(Gate_obj &g, Cli_conn &&c) {
  std::lock_guard l(g.pool->lock);
  if (g.pool->idle.size() < 16) g.pool->idle.push_back(std::move(c));
}

}  // namespace

// ---------------------------------------------------------------------------
// Server side: bindings, connections, wait sets
// ---------------------------------------------------------------------------

struct Thread_ctl;

struct Binding {
  Fd rx;                    // the doorbell's receive end
  uint64_t gate_id = 0;
  uint64_t label = 0;
  bool direct = false;      // a thread's own gate: label 0, closed waits
  Thread_ctl *thread = nullptr;
  uint64_t door_src = 0;
  std::vector<uint64_t> conns;
  uint64_t accepted = 0;    // connections taken from the doorbell so far
  bool dead = false;
};

struct Srv_conn {
  Fd fd;
  std::shared_ptr<Binding> b;
  uint8_t rights = 0;
  uint64_t id = 0;
};

struct Src {
  std::shared_ptr<Binding> door;   // set for a doorbell
  std::shared_ptr<Srv_conn> conn;  // set for a connection
};

// A received message that has not been delivered to the registers yet.
struct Raw_msg {
  alignas(8) uint8_t buf[Max_msg];
  size_t len = 0;
  int fds[Max_fds];
  unsigned nfds = 0;
  std::shared_ptr<Srv_conn> conn;
};

struct Thread_ctl {
  Fd ep;
  uint64_t tid = 0;
  std::deque<std::unique_ptr<Raw_msg>> backlog;  // deferred by closed waits
  std::deque<epoll_event> ready;                  // events of the last epoll_wait not yet handled
  std::shared_ptr<Thread_obj> self;              // this thread's capability object
  Cap_idx cap = Cap_invalid;
};

namespace {

// Process-wide server state.
struct Srv_state {
  std::mutex lock;  // guards every field below and the fields of Binding
  std::unordered_map<uint64_t, Src> srcs;
  std::unordered_map<uint64_t, std::shared_ptr<Binding>> bindings;  // by gate id
  std::unordered_map<uint64_t, Thread_ctl *> threads;               // by tid
  uint64_t next_id = 1;
};

Srv_state &srv() {
  static Srv_state *s = new Srv_state;
  return *s;
}

void ep_add(Thread_ctl *t, int fd, uint64_t id, uint32_t extra = 0) {
  epoll_event ev{};
  ev.events = EPOLLIN | extra;
  ev.data.u64 = id;
  if (::epoll_ctl(t->ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
    report("epoll add failed: %s", strerror(errno));
}

void ep_del(Thread_ctl *t, int fd) {
  if (t) ::epoll_ctl(t->ep.get(), EPOLL_CTL_DEL, fd, nullptr);
}

// Kills a binding: its connections close (every caller waiting on them
// fails), the doorbell leaves the wait set. Caller holds srv().lock.
void binding_kill_locked(const std::shared_ptr<Binding> &b) {
  Srv_state &s = srv();
  if (b->dead) return;
  b->dead = true;
  for (uint64_t id : b->conns) {
    auto it = s.srcs.find(id);
    if (it == s.srcs.end()) continue;
    if (it->second.conn) {
      ep_del(b->thread, it->second.conn->fd.get());
      ::shutdown(it->second.conn->fd.get(), SHUT_RDWR);
    }
    s.srcs.erase(it);
  }
  b->conns.clear();
  ep_del(b->thread, b->rx.get());
  s.srcs.erase(b->door_src);
  s.bindings.erase(b->gate_id);
}

// Accepts the connections waiting in a doorbell. Caller holds srv().lock.
void door_accept_locked(const std::shared_ptr<Binding> &b, bool hup) {
  Srv_state &s = srv();
  for (;;) {
    Wire_hello h{};
    int fds[Max_fds];
    unsigned n = 0;
    ssize_t r = recv_with_fds(b->rx.get(), &h, sizeof(h), fds, &n, MSG_DONTWAIT);
    if (r == -EAGAIN || r == -EWOULDBLOCK) {
      if (hup) binding_kill_locked(b);
      return;
    }
    if (r <= 0) {  // the gate was destroyed
      close_fds(fds, n);
      binding_kill_locked(b);
      return;
    }
    if (hup || r != sizeof(h) || h.kind != K_hello || n != 1) {
      close_fds(fds, n);
      continue;
    }
    auto c = std::make_shared<Srv_conn>();
    c->fd = Fd(fds[0]);
    c->b = b;
    c->rights = uint8_t(h.rights);
    c->id = s.next_id++;
    s.srcs[c->id] = Src{nullptr, c};
    b->conns.push_back(c->id);
    ++b->accepted;
    if (b->thread) ep_add(b->thread, c->fd.get(), c->id);
  }
}

void conn_close_locked(const std::shared_ptr<Srv_conn> &c) {
  Srv_state &s = srv();
  s.srcs.erase(c->id);
  if (c->b) {
    auto &v = c->b->conns;
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == c->id) {
        v[i] = v.back();
        v.pop_back();
        break;
      }
    ep_del(c->b->thread, c->fd.get());
  }
}

// Binds under the lock: moves the doorbell and its connections to the
// thread's wait set.
void bind_locked(const std::shared_ptr<Gate_obj> &g, Thread_ctl *t, uint64_t label, bool direct) {
  Srv_state &s = srv();
  std::shared_ptr<Binding> b;
  auto it = s.bindings.find(g->id);
  if (it != s.bindings.end()) {
    b = it->second;
    if (b->thread != t) {
      ep_del(b->thread, b->rx.get());
      for (uint64_t id : b->conns)
        if (auto si = s.srcs.find(id); si != s.srcs.end() && si->second.conn)
          ep_del(b->thread, si->second.conn->fd.get());
      b->thread = t;
      ep_add(t, b->rx.get(), b->door_src, EPOLLRDHUP);
      for (uint64_t id : b->conns)
        if (auto si = s.srcs.find(id); si != s.srcs.end() && si->second.conn)
          ep_add(t, si->second.conn->fd.get(), id);
    }
    b->label = label;
    b->direct = direct;
    return;
  }
  b = std::make_shared<Binding>();
  b->rx = g->rx.dup();
  b->gate_id = g->id;
  b->label = label;
  b->direct = direct;
  b->thread = t;
  b->door_src = s.next_id++;
  s.srcs[b->door_src] = Src{b, nullptr};
  s.bindings[g->id] = b;
  ep_add(t, b->rx.get(), b->door_src, EPOLLRDHUP);
}

struct Thread_state {
  Utcb u;
  // The caller of the message received last: its connection and sequence.
  // Read by ipc_reply, also from a signal handler, so kept as plain values
  // next to the owning pointer.
  int reply_fd = -1;
  uint32_t reply_seq = 0;
  std::shared_ptr<Srv_conn> reply_conn;
  std::unique_ptr<Thread_ctl> ctl;
  std::unique_ptr<Raw_msg> raw;

  ~Thread_state();
};

thread_local Thread_state ts;

Thread_ctl *ctl_of_this_thread();

}  // namespace

Utcb *utcb() { return &ts.u; }

namespace {

Thread_ctl *ctl_of_this_thread() {
  if (!ts.ctl) {
    auto c = std::make_unique<Thread_ctl>();
    c->ep = Fd(::epoll_create1(EPOLL_CLOEXEC));
    c->tid = gettid_u64();
    std::lock_guard l(srv().lock);
    srv().threads[c->tid] = c.get();
    ts.ctl = std::move(c);
  }
  return ts.ctl.get();
}

Thread_state::~Thread_state() {
  if (!ctl) return;
  std::shared_ptr<Thread_obj> self;
  {
    Srv_state &s = srv();
    std::lock_guard l(s.lock);
    s.threads.erase(ctl->tid);
    // Gates bound to this thread stay, unbound: their messages wait for the
    // next binder. The thread's own gate goes with the thread.
    std::vector<std::shared_ptr<Binding>> mine;
    for (auto &[id, b] : s.bindings)
      if (b->thread == ctl.get()) mine.push_back(b);
    for (auto &b : mine) {
      if (b->direct) {
        binding_kill_locked(b);
      } else {
        ep_del(b->thread, b->rx.get());
        for (uint64_t id : b->conns)
          if (auto si = s.srcs.find(id); si != s.srcs.end() && si->second.conn)
            ep_del(b->thread, si->second.conn->fd.get());
        b->thread = nullptr;
      }
    }
    self = std::move(ctl->self);
  }
  if (self) ::shutdown(self->rx.get(), SHUT_RDWR);
  for (auto &m : ctl->backlog) close_fds(m->fds, m->nfds);
}

}  // namespace

// ---------------------------------------------------------------------------
// Gate objects
// ---------------------------------------------------------------------------

std::shared_ptr<Gate_obj> new_gate() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  auto g = std::make_shared<Gate_obj>();
  g->rx = Fd(sv[0]);
  g->tx = Fd(sv[1]);
  g->id = inode_of(sv[0]);
  g->attach_pool();
  g->owner = true;
  return g;
}

bool Gate_obj::marshal(Wire_cap &w, Fd_list &fds, uint8_t rights) const {
  w.type = uint8_t(type());
  w.rights = rights;
  w.a = id;
  fds.fds.push_back(tx.get());
  w.nfds = 1;
  // Only a holder that may bind the gate receives its receive end.
  if ((rights & Rights::Obj_all) == Rights::Obj_all && rx) {
    fds.fds.push_back(rx.get());
    w.nfds = 2;
  }
  return true;
}

bool Thread_obj::marshal(Wire_cap &w, Fd_list &fds, uint8_t rights) const {
  // A thread travels as a destination only; it cannot be bound elsewhere.
  w.type = uint8_t(type());
  w.rights = uint8_t(rights & Rights::Basic);
  w.a = id;
  w.b = tid;
  fds.fds.push_back(tx.get());
  w.nfds = 1;
  return true;
}

void Gate_obj::destroy() {
  // Every holder's calls fail from now on: the doorbell's send ends see a
  // closed peer, the connections of the binder close. Our own idle
  // connections go too, so that no call of this task slips through.
  if (rx) {
    ::shutdown(rx.get(), SHUT_RDWR);
    // Callers whose connections still wait in the doorbell (a gate nobody
    // has bound, or connections its binder has not taken yet) fail as well:
    // their far ends are closed here.
    for (;;) {
      Wire_hello h{};
      int fds[Max_fds];
      unsigned n = 0;
      ssize_t r = recv_with_fds(rx.get(), &h, sizeof(h), fds, &n, MSG_DONTWAIT);
      close_fds(fds, n);
      if (r <= 0) break;
    }
  }
  {
    std::lock_guard l(pool->lock);
    pool->idle.clear();
  }
  std::lock_guard l(srv().lock);
  auto it = srv().bindings.find(id);
  if (it != srv().bindings.end()) {
    auto b = it->second;
    binding_kill_locked(b);
  }
}

Kobj_ptr unmarshal_gate(const Wire_cap &w, const int *fds) {
  std::shared_ptr<Gate_obj> g;
  if (Obj_type(w.type) == Obj_type::Thread) {
    auto t = std::make_shared<Thread_obj>();
    t->tid = w.b;
    g = t;
  } else {
    g = std::make_shared<Gate_obj>();
  }
  if (w.nfds >= 1) g->tx = Fd(fds[0]);
  if (w.nfds >= 2) g->rx = Fd(fds[1]);
  // A holder that may bind the gate knows it by its receive end.
  g->id = g->rx ? inode_of(g->rx.get()) : w.a;
  g->attach_pool();
  return g;
}

long bind_gate(const std::shared_ptr<Gate_obj> &g, const std::shared_ptr<Thread_obj> &t,
               uint64_t label) {
  if (!g->rx) return Err::Access;
  Srv_state &s = srv();
  std::lock_guard l(s.lock);
  auto it = s.threads.find(t->tid);
  if (it == s.threads.end()) return Err::Inval;
  bind_locked(g, it->second, label, false);
  return 0;
}

long gate_bind(Cap_idx gate, Cap_idx thread, uint64_t label) {
  uint8_t gr = 0;
  Kobj_ptr go = cap_get(gate, &gr);
  Kobj_ptr to = cap_get(thread);
  if (!go || go->type() != Obj_type::Gate) return ipc_error_result(Ipc_err::Gone);
  if (!to || to->type() != Obj_type::Thread) return Err::Inval;
  if ((gr & Rights::Obj_all) != Rights::Obj_all) return Err::Access;
  return bind_gate(std::static_pointer_cast<Gate_obj>(go), std::static_pointer_cast<Thread_obj>(to),
                   label);
}

uint64_t ipc_gate_connections(Cap_idx gate) {
  Kobj_ptr o = cap_get(gate);
  if (!o || !o->remote()) return 0;
  uint64_t id = static_cast<Gate_obj &>(*o).id;
  std::lock_guard l(srv().lock);
  auto it = srv().bindings.find(id);
  return it == srv().bindings.end() ? 0 : it->second->accepted;
}

Cap_idx thread_self() {
  Thread_ctl *c = ctl_of_this_thread();
  if (!cap_is_invalid(c->cap)) return c->cap;
  auto g = new_gate();
  if (!g) return Cap_invalid;
  auto t = std::make_shared<Thread_obj>();
  t->rx = std::move(g->rx);
  t->tx = std::move(g->tx);
  t->id = g->id;
  t->attach_pool();
  t->tid = c->tid;
  t->owner = true;
  {
    std::lock_guard l(srv().lock);
    bind_locked(t, c, 0, true);
  }
  c->self = t;
  // The main thread has its standard slot; other threads get one.
  Cap_idx idx = Cap_invalid;
  if (c->tid == uint64_t(::getpid())) {
    idx = main_thread();
    cap_set(idx, t, Rights::All);
  } else {
    idx = cap_install(t, Rights::All);
  }
  c->cap = idx;
  return idx;
}

// ---------------------------------------------------------------------------
// Marshalling between registers and the wire
// ---------------------------------------------------------------------------

namespace {

struct Out_msg {
  alignas(8) uint8_t buf[Max_msg];
  size_t len = 0;
  Fd_list fds;
  std::vector<Fd> owned;  // descriptors made for this message (copies of pages)
  // Grants to complete after a successful send.
  Cap_idx grant_caps[Max_items];
  unsigned ngrant_caps = 0;
  uint64_t grant_mem[Max_items][2];
  unsigned ngrant_mem = 0;
};

// Builds the wire form of the message in the caller's registers.
long marshal_msg(Out_msg &m, uint32_t kind, uint32_t seq, Msg_tag tag) {
  Utcb *u = utcb();
  unsigned words = tag.words, items = tag.items;
  if (words + 2u * items > Max_words) return -int64_t(Ipc_err::Msg_too_long);
  auto *h = reinterpret_cast<Wire_hdr *>(m.buf);
  h->kind = kind;
  h->seq = seq;
  h->label = tag.label;
  h->words = uint16_t(words);
  h->items = uint16_t(items);
  h->flags = 0;
  h->sender = ts.ctl ? ts.ctl->tid : gettid_u64();
  uint8_t *p = m.buf + sizeof(Wire_hdr);
  memcpy(p, u->mr, words * 8);
  p += words * 8;
  for (unsigned i = 0; i < items; ++i) {
    Wire_item it{};
    it.snd_base = u->mr[words + 2 * i];
    it.fpage = u->mr[words + 2 * i + 1];
    it.kind = I_empty;
    if (Fpage::is_obj(it.fpage)) {
      Cap_idx src = it.fpage & ~uint64_t{0xFFF};
      uint8_t own = 0;
      Kobj_ptr o = cap_get(src, &own);
      if (o) {
        uint8_t r = uint8_t((own & Rights::Basic & Fpage::rights(it.fpage)) |
                            (own & Rights::Obj_all & it.snd_base));
        size_t before = m.fds.fds.size();
        if (o->marshal(it.cap, m.fds, r)) {
          it.kind = I_cap;
          it.nfds = uint8_t(m.fds.fds.size() - before);
          if (it.snd_base & Item::Grant) m.grant_caps[m.ngrant_caps++] = src;
        } else {
          m.fds.fds.resize(before);
        }
      }
    } else if (Fpage::is_mem(it.fpage)) {
      uint64_t addr = Fpage::addr(it.fpage);
      uint64_t size = uint64_t{1} << Fpage::order(it.fpage);
      Fd fd;
      if (Fpage::order(it.fpage) >= 12 &&
          mem_marshal(addr, size, Fpage::rights(it.fpage), it.mem, fd)) {
        it.mem.cached = (it.snd_base & Item::Attr_mask) == Item::Attr_cached;
        it.kind = I_mem;
        if (it.mem.kind != Mem_phys) {  // physical memory travels as its address
          it.nfds = 1;
          m.fds.fds.push_back(fd.get());
          m.owned.push_back(std::move(fd));
        }
        if (it.snd_base & Item::Grant) {
          m.grant_mem[m.ngrant_mem][0] = addr;
          m.grant_mem[m.ngrant_mem][1] = size;
          ++m.ngrant_mem;
        }
      }
    }
    memcpy(p, &it, sizeof(it));
    p += sizeof(it);
  }
  if (m.fds.fds.size() > Max_fds) return -int64_t(Ipc_err::Msg_too_long);
  h->nfds = uint16_t(m.fds.fds.size());
  m.len = size_t(p - m.buf);
  return 0;
}

void complete_grants(Out_msg &m) {
  for (unsigned i = 0; i < m.ngrant_caps; ++i) cap_drop(m.grant_caps[i]);
  for (unsigned i = 0; i < m.ngrant_mem; ++i) mem_grant_done(m.grant_mem[i][0], m.grant_mem[i][1]);
}

// Delivers a received message into the registers; returns its tag.
Msg_tag deliver(const uint8_t *buf, size_t len, int *fds, unsigned nfds) {
  Utcb *u = utcb();
  auto *h = reinterpret_cast<const Wire_hdr *>(buf);
  unsigned words = h->words, items = h->items;
  size_t need = sizeof(Wire_hdr) + words * 8 + items * sizeof(Wire_item);
  if (len < need || words + 2u * items > Max_words) {
    close_fds(fds, nfds);
    Msg_tag t(0);
    t.flags = Msg_tag::Error;
    u->error = Ipc_err::Rcv_aborted;
    return t;
  }
  const uint8_t *p = buf + sizeof(Wire_hdr);
  memcpy(u->mr, p, words * 8);
  p += words * 8;
  unsigned fdpos = 0, capno = 0;
  for (unsigned i = 0; i < items; ++i) {
    Wire_item it;
    memcpy(&it, p, sizeof(it));
    p += sizeof(it);
    const int *ifds = fds + fdpos;
    unsigned infds = it.nfds;
    if (fdpos + infds > nfds) infds = 0;
    fdpos += infds;
    uint64_t out_base = (it.snd_base & ~Item::Received) | Item::Received;
    uint64_t out_fp = 0;
    if (it.kind == I_cap && infds == it.cap.nfds) {
      if (capno < u->rcv.ncaps) {
        Cap_idx dst = u->rcv.caps[capno++];
        Kobj_ptr o = unmarshal(it.cap, ifds);
        cap_set(dst, o, it.cap.rights);
        out_fp = Fpage::obj(dst, it.cap.rights);
      } else {
        close_fds(ifds, infds);
      }
    } else if (it.kind == I_cap) {
      close_fds(ifds, infds);
    } else if (it.kind == I_empty) {
      // An item made from an empty or invalid capability empties the slot.
      if (Fpage::is_obj(it.fpage) && capno < u->rcv.ncaps) {
        Cap_idx dst = u->rcv.caps[capno++];
        cap_make_empty(dst);
        cap_set(dst, nullptr, 0);
        out_fp = Fpage::obj(dst, 0);
      }
    } else if (it.kind == I_mem && (infds == 1 || (infds == 0 && it.mem.kind == Mem_phys))) {
      uint64_t win = u->rcv.mem_window;
      uint64_t size = it.mem.size;
      bool placed = false;
      if (Fpage::is_mem(win)) {
        uint64_t wbase = Fpage::addr(win);
        uint64_t wsize = uint64_t{1} << Fpage::order(win);
        if (size <= wsize) {
          uint64_t off = (it.snd_base & Item::Base_mask) & (wsize - 1) & ~(size - 1);
          uint64_t dest = wbase + off;
          if (mem_receive(dest, it.mem, infds ? ifds[0] : -1)) {
            placed = true;
            unsigned order = 0;
            while ((uint64_t{1} << order) < size) ++order;
            out_fp = Fpage::mem(dest, order, it.mem.rights);
          }
        }
      }
      if (!placed) {
        if (infds) ::close(ifds[0]);
        out_base &= ~Item::Received;
      }
    } else {
      close_fds(ifds, infds);
    }
    u->mr[words + 2 * i] = out_base;
    u->mr[words + 2 * i + 1] = out_fp;
  }
  if (fdpos < nfds) close_fds(fds + fdpos, nfds - fdpos);
  for (unsigned i = words + 2 * items; i <= Max_words; ++i) u->mr[i] = 0;
  u->rcv_words = words;
  u->rcv_items = items;
  u->sender = h->sender;
  u->error = 0;
  return Msg_tag(h->label, words, items);
}

Msg_tag err_tag(uint64_t code) {
  utcb()->error = code;
  Msg_tag t(0);
  t.flags = Msg_tag::Error;
  return t;
}

int poll_ms(uint16_t field) {
  if (field == Timeout_field::Never) return -1;
  if (field == Timeout_field::Zero) return 0;
  return int(real_ms(field));
}

// (2) Sends on a connection. Send time-out zero: do not wait for room.
long conn_send(int fd, Out_msg &m, Timeout to) {
  int flags = timeout_snd(to) == Timeout_field::Zero ? MSG_DONTWAIT : 0;
  return send_with_fds(fd, m.buf, m.len, m.fds.fds.data(), unsigned(m.fds.fds.size()), flags);
}

uint64_t send_errno_to_ipc(long r) {
  if (r == -EAGAIN || r == -EWOULDBLOCK) return Ipc_err::Snd_timeout;
  return Ipc_err::Gone;
}

thread_local std::unique_ptr<Out_msg> t_out;
thread_local std::unique_ptr<Raw_msg> t_in;

Out_msg &out_buf() {
  if (!t_out) t_out = std::make_unique<Out_msg>();
  t_out->fds.fds.clear();
  t_out->owned.clear();
  t_out->ngrant_caps = 0;
  t_out->ngrant_mem = 0;
  return *t_out;
}

Raw_msg &in_buf() {
  if (!t_in) t_in = std::make_unique<Raw_msg>();
  return *t_in;
}

// Call or send over a gate or thread capability.
Msg_tag remote_ipc(Gate_obj &g, uint8_t rights, Msg_tag tag, Timeout to, bool call) {
  Cli_conn c;
  long r = conn_get(g, uint8_t(rights & 3), c);
  if (r < 0) return err_tag(Ipc_err::Gone);
  Out_msg &m = out_buf();
  uint32_t seq = ++c.seq;
  r = marshal_msg(m, call ? K_call : K_send, seq, tag);
  if (r < 0) {
    conn_put(g, std::move(c));
    return err_tag(uint64_t(-r));
  }
  r = conn_send(c.fd.get(), m, to);
  if (r < 0 && r != -EAGAIN && c.pooled) {
    // (2A) A connection kept from an earlier call whose server end is gone
    // (the message was not delivered): once more over a fresh connection.
    Cli_conn f;
    if (conn_get(g, uint8_t(rights & 3), f, true) == 0) {
      c = std::move(f);
      seq = ++c.seq;
      auto *h = reinterpret_cast<Wire_hdr *>(m.buf);
      h->seq = seq;
      r = conn_send(c.fd.get(), m, to);
    }
  }
  if (r < 0) {
    uint64_t e = send_errno_to_ipc(r);
    if (e == Ipc_err::Snd_timeout) conn_put(g, std::move(c));
    return err_tag(e);
  }
  complete_grants(m);
  if (!call) {
    conn_put(g, std::move(c));
    Msg_tag t(0);
    utcb()->error = 0;
    return t;
  }
  // (3) Wait for the reply with this call's sequence number; replies to
  // earlier calls that timed out are dropped.
  Raw_msg &in = in_buf();
  int wait = poll_ms(timeout_rcv(to));
  uint64_t deadline = wait >= 0 ? now_us() + uint64_t(timeout_rcv(to)) * 1000 : 0;
  if (wait != 0) {
    pollfd sp{c.fd.get(), POLLIN, 0};
    spin_before_wait(&sp, 1);  // what follows finds the reply at once if it came
  }
  for (;;) {
    if (wait >= 0) {
      pollfd pf{c.fd.get(), POLLIN, 0};
      int left = wait;
      if (timeout_rcv(to) != Timeout_field::Zero) {
        uint64_t n = now_us();
        left = n >= deadline ? 0 : int(real_ms((deadline - n + 999) / 1000));
      }
      int pr = ::poll(&pf, 1, left);
      if (pr < 0 && errno == EINTR) continue;
      if (pr == 0) {
        conn_put(g, std::move(c));
        return err_tag(Ipc_err::Rcv_timeout);
      }
    }
    ssize_t n = recv_with_fds(c.fd.get(), in.buf, sizeof(in.buf), in.fds, &in.nfds, 0);
    if (n <= 0) return err_tag(Ipc_err::Gone);  // (3A) the server or the gate is gone
    auto *h = reinterpret_cast<const Wire_hdr *>(in.buf);
    if (size_t(n) < sizeof(Wire_hdr) || h->kind != K_reply || h->seq != seq) {
      close_fds(in.fds, in.nfds);
      continue;
    }
    Msg_tag t = deliver(in.buf, size_t(n), in.fds, in.nfds);
    conn_put(g, std::move(c));
    return t;
  }
}

}  // namespace

Msg_tag send_to(const Kobj_ptr &obj, uint8_t rights, Msg_tag tag, Timeout to) {
  if (!obj) return err_tag(Ipc_err::Gone);
  if (obj->remote()) return remote_ipc(static_cast<Gate_obj &>(*obj), rights, tag, to, false);
  return obj->invoke(Cap_invalid, rights, tag, utcb(), to);
}

// ---------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------

Msg_tag ipc_call(Cap_idx dest, Msg_tag tag, Timeout to) {
  boot();
  uint8_t rights = 0;
  Kobj_ptr o = cap_get(dest, &rights);
  if (!o) return err_tag(Ipc_err::Gone);
  if (o->remote()) return remote_ipc(static_cast<Gate_obj &>(*o), rights, tag, to, true);
  utcb()->error = 0;
  return o->invoke(dest, rights, tag, utcb(), to);
}

Msg_tag ipc_send(Cap_idx dest, Msg_tag tag, Timeout to) {
  boot();
  uint8_t rights = 0;
  Kobj_ptr o = cap_get(dest, &rights);
  if (!o) return err_tag(Ipc_err::Gone);
  if (o->remote()) return remote_ipc(static_cast<Gate_obj &>(*o), rights, tag, to, false);
  utcb()->error = 0;
  return o->invoke(dest, rights, tag, utcb(), to);
}

namespace {

// One message from the thread's wait set (or its backlog). `from_tid` != 0
// restricts to direct sends of that thread; others are kept for later.
Msg_tag wait_one(uint64_t *label, Timeout to, uint64_t from_tid) {
  Thread_ctl *c = ctl_of_this_thread();
  ts.reply_conn.reset();
  ts.reply_fd = -1;
  // (1) Messages deferred by an earlier closed wait come first.
  for (auto it = c->backlog.begin(); it != c->backlog.end(); ++it) {
    Raw_msg &m = **it;
    auto *h = reinterpret_cast<const Wire_hdr *>(m.buf);
    bool direct = m.conn && m.conn->b && m.conn->b->direct;
    if (from_tid && !(direct && h->sender == from_tid)) continue;
    std::unique_ptr<Raw_msg> mine = std::move(*it);
    c->backlog.erase(it);
    uint64_t lbl = 0;
    if (mine->conn && mine->conn->b && !mine->conn->b->direct)
      lbl = (mine->conn->b->label & ~uint64_t{3}) | (mine->conn->rights & 3);
    Msg_tag t = deliver(mine->buf, mine->len, mine->fds, mine->nfds);
    if (h->kind == K_call && mine->conn) {
      ts.reply_conn = mine->conn;
      ts.reply_fd = mine->conn->fd.get();
      ts.reply_seq = h->seq;
    }
    if (label) *label = lbl;
    return t;
  }
  // (2) Wait on the doorbells and connections bound to this thread.
  int wait = poll_ms(timeout_rcv(to));
  uint64_t deadline = wait > 0 ? now_us() + uint64_t(timeout_rcv(to)) * 1000 : 0;
  for (;;) {
    int left = wait;
    if (wait > 0) {
      uint64_t n = now_us();
      left = n >= deadline ? 0 : int(real_ms((deadline - n + 999) / 1000));
    }
    epoll_event ev;
    if (c->ready.empty()) {
      if (left != 0) {
        pollfd sp{c->ep.get(), POLLIN, 0};
        spin_before_wait(&sp, 1);
      }
      epoll_event evs[16];
      int n = ::epoll_wait(c->ep.get(), evs, 16, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return err_tag(Ipc_err::Rcv_timeout);
      // Doorbells first: a gate destroyed meanwhile must not serve one more
      // message.
      for (int i = 0; i < n; ++i) {
        bool door;
        {
          // epoll_event is packed: its data is read out, never bound.
          uint64_t id = evs[i].data.u64;
          std::lock_guard l(srv().lock);
          auto it = srv().srcs.find(id);
          door = it != srv().srcs.end() && it->second.door;
        }
        if (door) c->ready.push_front(evs[i]);
        else c->ready.push_back(evs[i]);
      }
    }
    ev = c->ready.front();
    c->ready.pop_front();
    Src src;
    {
      uint64_t id = ev.data.u64;
      std::lock_guard l(srv().lock);
      auto it = srv().srcs.find(id);
      if (it == srv().srcs.end()) continue;
      src = it->second;
      if (src.door) {
        door_accept_locked(src.door, (ev.events & (EPOLLRDHUP | EPOLLHUP)) != 0);
        continue;
      }
    }
    // (2A) A message on a connection.
    Raw_msg &m = in_buf();
    ssize_t r = recv_with_fds(src.conn->fd.get(), m.buf, sizeof(m.buf), m.fds, &m.nfds,
                              MSG_DONTWAIT);
    if (r == -EAGAIN || r == -EWOULDBLOCK) continue;
    if (r <= 0 || size_t(r) < sizeof(Wire_hdr)) {  // the caller went away
      if (r > 0) close_fds(m.fds, m.nfds);
      std::lock_guard l(srv().lock);
      conn_close_locked(src.conn);
      continue;
    }
    auto *h = reinterpret_cast<const Wire_hdr *>(m.buf);
    if (h->kind != K_call && h->kind != K_send) {
      close_fds(m.fds, m.nfds);
      continue;
    }
    std::shared_ptr<Binding> b = src.conn->b;
    if (from_tid && !(b->direct && h->sender == from_tid)) {
      // (2B) Not the thread this closed wait waits for: keep it.
      auto keep = std::make_unique<Raw_msg>();
      memcpy(keep->buf, m.buf, size_t(r));
      keep->len = size_t(r);
      memcpy(keep->fds, m.fds, m.nfds * sizeof(int));
      keep->nfds = m.nfds;
      keep->conn = src.conn;
      c->backlog.push_back(std::move(keep));
      continue;
    }
    uint64_t lbl = b->direct ? 0 : ((b->label & ~uint64_t{3}) | (src.conn->rights & 3));
    uint32_t kind = h->kind, seq = h->seq;
    Msg_tag t = deliver(m.buf, size_t(r), m.fds, m.nfds);
    if (kind == K_call) {
      ts.reply_conn = src.conn;
      ts.reply_fd = src.conn->fd.get();
      ts.reply_seq = seq;
    }
    if (label) *label = lbl;
    return t;
  }
}

}  // namespace

Msg_tag ipc_wait(uint64_t *label, Timeout to) {
  boot();
  return wait_one(label, to, 0);
}

Msg_tag ipc_receive(Cap_idx from, Timeout to) {
  boot();
  Kobj_ptr o = cap_get(from);
  if (!o || o->type() != Obj_type::Thread) {
    // Receiving from nobody: a sleep.
    return ipc_sleep(to);
  }
  return wait_one(nullptr, to, static_cast<Thread_obj &>(*o).tid);
}

namespace {

// A reply without items: built on the stack, no locks, so a signal handler
// may answer the request its thread was serving.
void plain_reply(int fd, uint32_t seq, Msg_tag tag, const uint64_t *mr) {
  alignas(8) uint8_t buf[sizeof(Wire_hdr) + Max_words * 8];
  auto *h = reinterpret_cast<Wire_hdr *>(buf);
  unsigned words = tag.words > Max_words ? Max_words : tag.words;
  h->kind = K_reply;
  h->seq = seq;
  h->label = tag.label;
  h->words = uint16_t(words);
  h->items = 0;
  h->nfds = 0;
  h->flags = 0;
  h->sender = 0;
  memcpy(buf + sizeof(Wire_hdr), mr, words * 8);
  send_with_fds(fd, buf, sizeof(Wire_hdr) + words * 8, nullptr, 0, MSG_DONTWAIT);
}

}  // namespace

Msg_tag ipc_reply(Msg_tag tag) {
  int fd = ts.reply_fd;
  if (fd < 0) {
    utcb()->error = 0;
    return Msg_tag(0);
  }
  uint32_t seq = ts.reply_seq;
  ts.reply_fd = -1;
  if (tag.items == 0) {
    plain_reply(fd, seq, tag, ts.u.mr);
  } else {
    Out_msg &m = out_buf();
    if (marshal_msg(m, K_reply, seq, tag) == 0 && conn_send(fd, m, Timeout_zero) == 0)
      complete_grants(m);
  }
  ts.u.error = 0;
  return Msg_tag(0);
}

Pending_reply ipc_take_reply() {
  Pending_reply p;
  if (ts.reply_fd < 0) return p;
  p.conn_ = std::move(ts.reply_conn);
  p.fd_ = ts.reply_fd;
  p.seq_ = ts.reply_seq;
  ts.reply_fd = -1;
  return p;
}

void ipc_reply_to(Pending_reply &p, Msg_tag tag, const uint64_t *words) {
  if (p.fd_ >= 0) plain_reply(p.fd_, p.seq_, Msg_tag(tag.label, tag.words), words);
  p = Pending_reply();
}

Msg_tag ipc_reply_and_wait(Msg_tag reply, uint64_t *label, Timeout to) {
  ipc_reply(reply);
  return ipc_wait(label, to);
}

Msg_tag ipc_sleep(Timeout to) {
  int ms = poll_ms(timeout_rcv(to));
  if (ms < 0) {
    for (;;) ::pause();
  }
  if (ms > 0) ::poll(nullptr, 0, ms);
  return err_tag(Ipc_err::Rcv_timeout);
}

}  // namespace kern
