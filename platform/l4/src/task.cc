// Tasks: each one a process, started with the capabilities its maker mapped
// into it; its end reported as the parent protocol's exit signal.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "boot_wire.h"
#include "internal.h"
#include "kern/boot.h"
#include "kern/kip.h"
#include "kern/task.h"

extern char **environ;

namespace kern {

namespace {

int sys_pidfd_open(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int sys_pidfd_send_signal(int pidfd, int sig) {
  return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// What the watcher needs of a running child; shared with its task object so
// that the end is reported even after the task capability is gone.
struct Child_rec {
  std::mutex lock;  // guards the fields below
  pid_t pid = 0;
  Fd pidfd;
  Fd boot;           // parent's end of the start-up channel
  Kobj_ptr parent;   // gate the exit signal goes to
  uint8_t parent_rights = 0;
  bool ended = false;
  long value = 0;
};

struct Staged {
  Kobj_ptr obj;  // null: an empty slot
  uint8_t rights = 0;
};

struct Task_obj : Kobj {
  std::mutex lock;  // guards the fields below
  std::map<uint64_t, Staged> caps;
  std::vector<Cap_entry> names;
  std::vector<uint64_t> aux;
  std::shared_ptr<Child_rec> child;

  ~Task_obj() override {
    if (owner) kill();
  }
  Obj_type type() const override { return Obj_type::Task; }

  // A task capability mapped into a task is that task's own capability.
  bool marshal(Wire_cap &w, Fd_list &, uint8_t rights) const override {
    w.type = uint8_t(Obj_type::Own_task);
    w.rights = rights;
    w.nfds = 0;
    return true;
  }

  void destroy() override { kill(); }

  void kill() {
    std::shared_ptr<Child_rec> c;
    {
      std::lock_guard l(lock);
      c = child;
    }
    if (!c) return;
    std::lock_guard l(c->lock);
    if (!c->ended && c->pidfd) sys_pidfd_send_signal(c->pidfd.get(), SIGKILL);
  }

  long stage(uint64_t base, uint64_t fp) {
    if (!Fpage::is_obj(fp)) return Err::Inval;
    uint64_t slot = slot_of(base & ~uint64_t{0xFFF});
    if (slot == 0 || slot >= Std_slot::Max) return Err::Inval;
    uint8_t own = 0;
    Kobj_ptr o = cap_get(fp & ~uint64_t{0xFFF}, &own);
    uint8_t r = uint8_t(own & ((Fpage::rights(fp) & Rights::Basic) | (base & Rights::Obj_all)));
    std::lock_guard l(lock);
    if (child) return Err::Exist;  // mapping into a running task is not supported on the host
    caps[slot] = Staged{o, r};
    return 0;
  }

  Msg_tag invoke(Cap_idx, uint8_t, Msg_tag tag, Utcb *u, Timeout) override {
    if (tag.label != Proto::Task) return Msg_tag(Err::Badproto);
    uint64_t op = tag.words ? u->mr[0] : ~0ull;
    if (op == Task_op::Map) {
      if (tag.items < 1) return Msg_tag(Err::Inval);
      return Msg_tag(stage(u->mr[tag.words], u->mr[tag.words + 1]));
    }
    if (op == Task_op::Kill) {
      kill();
      return Msg_tag(0);
    }
    return Msg_tag(Err::Nosys);
  }
};

// ---------------------------------------------------------------------------
// Watcher: one thread per process that has started tasks
// ---------------------------------------------------------------------------

struct Watcher {
  std::mutex lock;  // guards recs
  Fd ep;
  std::map<int, std::shared_ptr<Child_rec>> recs;  // by pidfd
  bool running = false;
};

Watcher &watcher() {
  static auto *w = new Watcher;
  return *w;
}

void report_end(const std::shared_ptr<Child_rec> &c) {
  Kobj_ptr parent;
  uint8_t rights;
  long value;
  {
    std::lock_guard l(c->lock);
    if (c->ended) return;
    // (1) The exit value the child wrote, if it wrote one.
    bool have = false;
    Boot_exit be{};
    while (::recv(c->boot.get(), &be, sizeof(be), MSG_DONTWAIT) == ssize_t(sizeof(be)))
      if (be.h.type == B_exit) {
        value = be.value;
        have = true;
      }
    // (2) Reap it.
    siginfo_t si{};
    if (::waitid(P_PIDFD, id_t(c->pidfd.get()), &si, WEXITED) != 0) return;
    if (!have) value = si.si_code == CLD_EXITED ? si.si_status : Exit_signal_base + si.si_status;
    c->ended = true;
    c->value = value;
    parent = c->parent;
    rights = c->parent_rights;
  }
  // (3) The parent protocol's exit signal: op 0, signal 0, the value.
  if (parent) {
    Utcb *u = utcb();
    u->mr[0] = Parent_op::Signal;
    u->mr[1] = Parent_signal_exit;
    u->mr[2] = uint64_t(value);
    send_to(parent, rights, Msg_tag(Proto::Parent, 3), Timeout_never);
  }
}

void watch_loop() {
  Watcher &w = watcher();
  for (;;) {
    epoll_event ev[8];
    int n = ::epoll_wait(w.ep.get(), ev, 8, -1);
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<Child_rec> c;
      {
        std::lock_guard l(w.lock);
        auto it = w.recs.find(int(ev[i].data.fd));
        if (it == w.recs.end()) continue;
        c = it->second;
        w.recs.erase(it);
        ::epoll_ctl(w.ep.get(), EPOLL_CTL_DEL, ev[i].data.fd, nullptr);
      }
      report_end(c);
    }
  }
}

void watch(const std::shared_ptr<Child_rec> &c) {
  Watcher &w = watcher();
  std::lock_guard l(w.lock);
  if (!w.running) {
    w.ep = Fd(::epoll_create1(EPOLL_CLOEXEC));
    std::thread(watch_loop).detach();
    w.running = true;
  }
  w.recs[c->pidfd.get()] = c;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = c->pidfd.get();
  ::epoll_ctl(w.ep.get(), EPOLL_CTL_ADD, c->pidfd.get(), &ev);
}

std::shared_ptr<Task_obj> task_of(Cap_idx task) {
  Kobj_ptr o = cap_get(task);
  if (!o || o->type() != Obj_type::Task) return nullptr;
  return std::static_pointer_cast<Task_obj>(o);
}

// ---------------------------------------------------------------------------
// Start-up data
// ---------------------------------------------------------------------------

struct Boot_out {
  std::vector<uint8_t> buf;
  std::vector<int> fds;
};

Boot_out boot_record(uint32_t type, uint32_t count, const void *data, size_t len) {
  Boot_out m;
  Boot_hdr h{type, count};
  m.buf.resize(sizeof(h) + len);
  memcpy(m.buf.data(), &h, sizeof(h));
  if (len) memcpy(m.buf.data() + sizeof(h), data, len);
  return m;
}

bool send_boot(int fd, const Boot_out &m) {
  iovec iov{const_cast<uint8_t *>(m.buf.data()), m.buf.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  std::vector<char> ctl;
  if (!m.fds.empty()) {
    ctl.resize(CMSG_SPACE(sizeof(int) * m.fds.size()));
    mh.msg_control = ctl.data();
    mh.msg_controllen = ctl.size();
    cmsghdr *c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * m.fds.size());
    memcpy(CMSG_DATA(c), m.fds.data(), sizeof(int) * m.fds.size());
  }
  ssize_t r;
  do r = ::sendmsg(fd, &mh, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r >= 0;
}

// The start-up data of a task, in the order of boot_wire.h; false when the
// arguments do not fit one message.
bool build_boot(Task_obj &t, const std::vector<std::string> &args, std::vector<Boot_out> &out) {
  Boot_settings s;
  boot_settings(s);
  Boot_out set = boot_record(B_settings, 1, &s, sizeof(s));
  set.fds.push_back(kip_fd());
  out.push_back(std::move(set));

  std::vector<Phys_wire> pw;
  std::vector<int> pfds;
  phys_export(pw, pfds);
  for (size_t i = 0; i < pw.size(); i += 64) {
    size_t n = std::min<size_t>(64, pw.size() - i);
    Boot_out m = boot_record(B_phys, uint32_t(n), &pw[i], n * sizeof(Phys_wire));
    m.fds.assign(pfds.begin() + long(i), pfds.begin() + long(i + n));
    out.push_back(std::move(m));
  }

  std::vector<Boot_cap> bcs;
  std::vector<int> cfds;
  auto flush = [&] {
    if (bcs.empty()) return;
    Boot_out m = boot_record(B_caps, uint32_t(bcs.size()), bcs.data(), bcs.size() * sizeof(Boot_cap));
    m.fds = cfds;
    out.push_back(std::move(m));
    bcs.clear();
    cfds.clear();
  };
  for (auto &[slot, st] : t.caps) {
    Boot_cap bc{};
    bc.slot = slot;
    bc.cap.type = uint8_t(Obj_type::Empty);
    if (st.obj) {
      Fd_list fl;
      if (st.obj->marshal(bc.cap, fl, st.rights)) {
        bc.cap.nfds = uint8_t(fl.fds.size());
        for (int f : fl.fds) cfds.push_back(f);
      } else {
        bc.cap = Wire_cap{};
        bc.cap.type = uint8_t(Obj_type::Empty);
      }
    }
    bcs.push_back(bc);
    if (bcs.size() >= Boot_caps_per_msg) flush();
  }
  flush();

  for (size_t i = 0; i < t.names.size(); i += 512) {
    size_t n = std::min<size_t>(512, t.names.size() - i);
    out.push_back(boot_record(B_names, uint32_t(n), &t.names[i], n * sizeof(Cap_entry)));
  }
  if (!t.aux.empty())
    out.push_back(boot_record(B_aux, uint32_t(t.aux.size() / 2), t.aux.data(), t.aux.size() * 8));
  std::string a;
  for (const std::string &s : args) a.append(s.c_str(), s.size()).push_back('\0');
  if (sizeof(Boot_hdr) + uint64_t(a.size()) > Boot_max_msg) return false;
  out.push_back(boot_record(B_args, uint32_t(args.size()), a.data(), a.size()));
  out.push_back(boot_record(B_end, 0, nullptr, 0));
  return true;
}

// ---------------------------------------------------------------------------
// Spawner: every task is started by one long-lived thread, so that the
// kernel's parent-death signal (bound to the thread that made the child)
// ends the tasks exactly when this process ends.
//
// The child is a vfork-style clone: it shares this process's memory and
// runs on a stack of the spawner's own until its exec, while the spawner
// waits, so that no page table of a large process is copied for a program
// that replaces it at once. Until the exec it makes raw system calls only
// (no allocation, no lock, nothing a sanitizer intercepts), with every
// signal blocked and every caught signal set back to its default action,
// so that no handler of this process runs in the child.
// ---------------------------------------------------------------------------

struct Spawn_req {
  const char *path;
  char **argv;
  char **envp;
  int boot_fd;
  int exe_fd;
  pid_t parent = 0;
  sigset_t mask{};  // the spawner's own signal mask, the child's after exec
  pid_t pid = -1;
  bool done = false;
  // A prepared start (task_prepare): the spawner keeps what the request
  // needs and files the process itself; nobody waits for the request.
  struct Prepared_out *prepared = nullptr;
};

// The kernel's form of a signal action, for the raw calls of the child.
struct Kernel_sigaction {
  __sighandler_t handler;
  unsigned long flags;
  void *restorer;
  uint64_t mask;
};

constexpr int Max_signal = 64;
constexpr size_t Child_stack_size = 64 * 1024;  // the child's calls up to the exec

__attribute__((no_sanitize("address", "undefined"))) long raw(long n, long a = 0, long b = 0,
                                                              long c = 0, long d = 0, long e = 0) {
  return ::syscall(n, a, b, c, d, e);
}

// The child of the spawner, up to its exec.
__attribute__((no_sanitize("address", "undefined"))) int spawn_child(void *arg) {
  auto *r = static_cast<Spawn_req *>(arg);
  // (1) No handler of the parent's: every caught signal back to default.
  for (int sig = 1; sig <= Max_signal; ++sig) {
    Kernel_sigaction old{};
    if (raw(SYS_rt_sigaction, sig, 0, long(&old), 8) != 0) continue;
    if (old.handler == SIG_DFL || old.handler == SIG_IGN) continue;
    Kernel_sigaction dfl{};
    dfl.handler = SIG_DFL;
    raw(SYS_rt_sigaction, sig, long(&dfl), 0, 8);
  }
  // (2) Ends with this process; started too late for that: not at all.
  raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (raw(SYS_getppid) != r->parent) raw(SYS_exit_group, 127);
  // (3) Only the start-up channel and the program go with the exec.
  raw(SYS_close_range, 3, long(~0U), 4 /* CLOSE_RANGE_CLOEXEC */);
  raw(SYS_fcntl, r->boot_fd, F_SETFD, 0);
  raw(SYS_rt_sigprocmask, SIG_SETMASK, long(&r->mask), 0, 8);
  if (r->exe_fd >= 0)
    raw(SYS_execveat, r->exe_fd, long(""), long(r->argv), long(r->envp), AT_EMPTY_PATH);
  else
    raw(SYS_execve, long(r->path), long(r->argv), long(r->envp));
  Boot_exit be{{B_exit, 1}, 127};
  raw(SYS_write, r->boot_fd, long(&be), long(sizeof(be)));
  raw(SYS_exit_group, 127);
  return 127;
}

pid_t clone_child(Spawn_req &r) {
  alignas(16) static char stack[Child_stack_size];  // the spawner's only: one child at a time
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &r.mask);
  pid_t pid = ::clone(spawn_child, stack + sizeof(stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &r);
  pthread_sigmask(SIG_SETMASK, &r.mask, nullptr);
  return pid;
}

struct Spawner {
  std::mutex lock;  // guards queue and every request's result
  std::condition_variable cv;
  std::deque<Spawn_req *> queue;
  bool running = false;
};

Spawner &spawner() {
  static auto *s = new Spawner;
  return *s;
}

void prepared_done(Spawn_req *r);

void spawner_loop() {
  Spawner &s = spawner();
  pid_t self = ::getpid();
  for (;;) {
    Spawn_req *r;
    {
      std::unique_lock l(s.lock);
      s.cv.wait(l, [&] { return !s.queue.empty(); });
      r = s.queue.front();
      s.queue.pop_front();
    }
    r->parent = self;
    pid_t pid = clone_child(*r);
    if (r->prepared) {
      r->pid = pid;
      prepared_done(r);
      continue;
    }
    std::lock_guard l(s.lock);
    r->pid = pid;
    r->done = true;
    s.cv.notify_all();
  }
}

void spawn_async(Spawn_req *r) {
  Spawner &s = spawner();
  std::lock_guard l(s.lock);
  if (!s.running) {
    std::thread(spawner_loop).detach();
    s.running = true;
  }
  s.queue.push_back(r);
  s.cv.notify_all();
}

pid_t spawn(Spawn_req &r) {
  spawn_async(&r);
  Spawner &s = spawner();
  std::unique_lock l(s.lock);
  s.cv.wait(l, [&] { return r.done; });
  return r.pid;
}

// What a program's process needs from the environment of this process.
struct Exec_args {
  std::vector<std::string> args, env;
  std::vector<char *> cargv, cenv;

  Exec_args(const std::vector<std::string> &argv, int boot_fd) : args(argv) {
    for (char **e = environ; e && *e; ++e)
      if (strncmp(*e, "KERN_BOOT_FD=", 13) != 0) env.emplace_back(*e);
    env.push_back("KERN_BOOT_FD=" + std::to_string(boot_fd));
    for (auto &a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto &e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
  }
};

// ---------------------------------------------------------------------------
// Prepared processes: a program started ahead of its task, waiting in its
// start-up for the data of the task that takes it.
// ---------------------------------------------------------------------------

// A program by the identity of its file. A program started by path also
// by its arguments: its process was made with them (main sees them), while
// a program of a dataspace is made with its name only and its task finds
// its arguments in the start-up data.
struct Prog_key {
  uint64_t dev = 0, ino = 0;
  std::string args;  // by path: the arguments, each ended by a NUL
  bool operator<(const Prog_key &o) const {
    return std::tie(dev, ino, args) < std::tie(o.dev, o.ino, o.args);
  }
};

bool prog_key(int fd, Prog_key &k) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  k = {uint64_t(st.st_dev), uint64_t(st.st_ino), {}};
  return true;
}

bool prog_key(const std::string &path, const std::vector<std::string> &argv, Prog_key &k) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  k = {uint64_t(st.st_dev), uint64_t(st.st_ino), {}};
  for (const std::string &a : argv) k.args.append(a.c_str(), a.size()).push_back('\0');
  return true;
}

struct Waiting_proc {
  pid_t pid = 0;
  Fd pidfd;
  Fd boot;  // parent's end of its start-up channel
};

// A prepare in flight: what its request points to until the spawner ran it.
struct Prepared_out {
  Prog_key key;
  Exec_args exec;
  std::string path;  // what the exec runs when there is no `exe`
  Fd exe;          // the program, until the exec
  Fd mine, theirs; // the start-up channel
  Spawn_req req{};
  Prepared_out(const Prog_key &k, const std::vector<std::string> &argv, Fd prog, Fd m, Fd t)
      : key(k), exec(argv, t.get()), exe(std::move(prog)), mine(std::move(m)), theirs(std::move(t)) {}
};

struct Prepared_set {
  std::mutex lock;  // guards ready and pending
  std::condition_variable cv;
  std::map<Prog_key, std::deque<Waiting_proc>> ready;
  std::map<Prog_key, unsigned> pending;  // prepares the spawner has not run yet
};

Prepared_set &prepared() {
  static auto *p = new Prepared_set;
  return *p;
}

// On the spawner's thread, after the clone of a prepare.
void prepared_done(Spawn_req *r) {
  std::unique_ptr<Prepared_out> out(r->prepared);
  Prepared_set &p = prepared();
  Waiting_proc w;
  if (r->pid > 0) {
    w.pid = r->pid;
    w.pidfd = Fd(sys_pidfd_open(r->pid));
    w.boot = std::move(out->mine);
  }
  std::lock_guard l(p.lock);
  if (w.pidfd) p.ready[out->key].push_back(std::move(w));
  if (--p.pending[out->key] == 0) p.pending.erase(out->key);
  p.cv.notify_all();
}

// A waiting process of the program `key`, if one is or is about to be.
bool take_waiting(const Prog_key &key, Waiting_proc &out) {
  Prepared_set &p = prepared();
  std::unique_lock l(p.lock);
  p.cv.wait(l, [&] { return p.ready.count(key) || !p.pending.count(key); });
  auto it = p.ready.find(key);
  if (it == p.ready.end()) return false;
  out = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) p.ready.erase(it);  // only programs with a process waiting have an entry
  return true;
}

// A waiting process that did not take its start-up data: gone.
void discard(Waiting_proc &w) {
  if (!w.pidfd) return;
  sys_pidfd_send_signal(w.pidfd.get(), SIGKILL);
  siginfo_t si{};
  ::waitid(P_PIDFD, id_t(w.pidfd.get()), &si, WEXITED);
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface
// ---------------------------------------------------------------------------

Kobj_ptr make_task_obj() {
  auto t = std::make_shared<Task_obj>();
  t->owner = true;
  return t;
}

long create_task(Cap_idx slot) {
  boot();
  cap_set(slot, make_task_obj(), Rights::All);
  return 0;
}

long task_map(Cap_idx task, Cap_idx src, Cap_idx dst_index, uint8_t rights) {
  Utcb *u = utcb();
  u->mr[0] = Task_op::Map;
  u->mr[1] = (dst_index & Item::Base_mask) | Item::Map | (rights & Rights::Obj_all);
  u->mr[2] = Fpage::obj(src, uint8_t(rights & Rights::Basic));
  Msg_tag t = ipc_call(task, Msg_tag(Proto::Task, 1, 1));
  return t.has_error() ? ipc_error_result(u->error) : long(t.label);
}

long task_set_names(Cap_idx task, const std::vector<Cap_entry> &names) {
  auto t = task_of(task);
  if (!t) return Err::Inval;
  std::lock_guard l(t->lock);
  t->names = names;
  return 0;
}

long task_set_aux(Cap_idx task, uint64_t type, uint64_t value) {
  auto t = task_of(task);
  if (!t) return Err::Inval;
  std::lock_guard l(t->lock);
  t->aux.push_back(type);
  t->aux.push_back(value);
  return 0;
}

namespace {

// The program's descriptor, or -1 for a start by path; false when
// program_ds names no whole dataspace.
bool program_fd(Cap_idx program_ds, Kobj_ptr &keep, int &fd) {
  fd = -1;
  if (cap_is_invalid(program_ds)) return true;
  keep = cap_get(program_ds);
  if (!keep || keep->type() != Obj_type::Dataspace || static_cast<Ds_obj &>(*keep).fd_off != 0)
    return false;
  fd = static_cast<Ds_obj &>(*keep).fd.get();
  return true;
}

}  // namespace

namespace {

// A process of the program `key` started ahead of its task, from `exe`
// (or, without one, from `path`) with `argv`.
long prepare(const Prog_key &key, const std::string &path, const std::vector<std::string> &argv, Fd exe) {
  Prepared_set &p = prepared();
  {
    std::lock_guard l(p.lock);
    if (p.ready.count(key) || p.pending.count(key)) return 0;  // one waits already
    ++p.pending[key];
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    std::lock_guard l(p.lock);
    if (--p.pending[key] == 0) p.pending.erase(key);
    p.cv.notify_all();
    return Err::Nomem;
  }
  auto *out = new Prepared_out(key, argv, std::move(exe), Fd(sv[0]), Fd(sv[1]));
  out->path = path;
  out->req.path = out->path.c_str();
  out->req.argv = out->exec.cargv.data();
  out->req.envp = out->exec.cenv.data();
  out->req.boot_fd = out->theirs.get();
  out->req.exe_fd = out->exe ? out->exe.get() : -1;
  out->req.prepared = out;
  fflush(nullptr);
  spawn_async(&out->req);
  return 0;
}

}  // namespace

long task_prepare(Cap_idx program_ds, const std::string &name) {
  boot();
  Kobj_ptr keep;
  int fd;
  Prog_key key;
  if (cap_is_invalid(program_ds) || !program_fd(program_ds, keep, fd) || !prog_key(fd, key))
    return Err::Inval;
  Fd exe(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!exe) return Err::Nomem;
  return prepare(key, name, {name}, std::move(exe));
}

long task_prepare_path(const std::string &path, const std::vector<std::string> &argv) {
  boot();
  Prog_key key;
  if (argv.empty() || !prog_key(path, argv, key)) return Err::Inval;
  return prepare(key, path, argv, Fd());
}

long task_start(Cap_idx task, const std::string &program, const std::vector<std::string> &argv,
                Cap_idx program_ds) {
  auto t = task_of(task);
  if (!t) return Err::Inval;
  Kobj_ptr dso;
  int exe_fd;
  if (!program_fd(program_ds, dso, exe_fd)) return Err::Inval;
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{program} : argv;

  std::unique_lock l(t->lock);
  if (t->child) return Err::Exist;
  std::vector<Boot_out> msgs;
  if (!build_boot(*t, args, msgs)) return Err::Inval;
  auto rec = std::make_shared<Child_rec>();
  if (auto p = t->caps.find(Std_slot::Parent); p != t->caps.end()) {
    rec->parent = p->second.obj;
    rec->parent_rights = p->second.rights;
  }

  // (1) A process of the program that waits already takes the start-up
  // data, if it is still there to take it.
  Prog_key key;
  Waiting_proc w;
  bool known = exe_fd >= 0 ? prog_key(exe_fd, key) : prog_key(program, args, key);
  if (known && take_waiting(key, w)) {
    bool sent = true;
    for (const Boot_out &m : msgs)
      if (!(sent = send_boot(w.boot.get(), m))) break;
    if (sent) {
      rec->pid = w.pid;
      rec->pidfd = std::move(w.pidfd);
      rec->boot = std::move(w.boot);
      t->child = rec;
      l.unlock();
      watch(rec);
      return 0;
    }
    discard(w);
  }

  // (2) Otherwise a process of its own, started now.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return Err::Nomem;
  Fd mine(sv[0]), theirs(sv[1]);
  // Everything the child needs is made before the clone: after it only
  // raw system calls run until the exec.
  Exec_args exec(args, theirs.get());
  fflush(nullptr);
  Spawn_req req{program.c_str(), exec.cargv.data(), exec.cenv.data(), theirs.get(), exe_fd};
  pid_t pid = spawn(req);
  if (pid < 0) return Err::Nomem;
  theirs.reset();
  rec->pid = pid;
  rec->pidfd = Fd(sys_pidfd_open(pid));
  rec->boot = Fd(mine.release());
  t->child = rec;
  l.unlock();

  for (const Boot_out &m : msgs)
    if (!send_boot(rec->boot.get(), m)) break;  // the child ended early; the watcher reports it
  watch(rec);
  return 0;
}

long task_kill(Cap_idx task) {
  auto t = task_of(task);
  if (!t) return Err::Inval;
  t->kill();
  return 0;
}

int task_pid(Cap_idx task) {
  auto t = task_of(task);
  if (!t) return 0;
  std::lock_guard l(t->lock);
  return t->child ? t->child->pid : 0;
}

void task_exit(long value) {
  fflush(nullptr);
  int fd = boot_channel();
  if (fd >= 0) {
    Boot_exit be{{B_exit, 1}, value};
    (void)!::send(fd, &be, sizeof(be), MSG_NOSIGNAL);
  }
  ::_exit(int(value & 0xFF));
}

}  // namespace kern
