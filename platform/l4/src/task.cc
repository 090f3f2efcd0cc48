// Tasks: each one a process, started with the capabilities its maker mapped
// into it; its end reported as the parent protocol's exit signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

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

std::vector<Boot_out> build_boot(Task_obj &t, Fd_list &keep) {
  std::vector<Boot_out> out;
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
  (void)keep;

  for (size_t i = 0; i < t.names.size(); i += 512) {
    size_t n = std::min<size_t>(512, t.names.size() - i);
    out.push_back(boot_record(B_names, uint32_t(n), &t.names[i], n * sizeof(Cap_entry)));
  }
  if (!t.aux.empty())
    out.push_back(boot_record(B_aux, uint32_t(t.aux.size() / 2), t.aux.data(), t.aux.size() * 8));
  out.push_back(boot_record(B_end, 0, nullptr, 0));
  return out;
}

// ---------------------------------------------------------------------------
// Spawner: every task is forked by one long-lived thread, so that the
// kernel's parent-death signal (bound to the forking thread) ends the tasks
// exactly when this process ends.
// ---------------------------------------------------------------------------

struct Spawn_req {
  const char *path;
  char **argv;
  char **envp;
  int boot_fd;
  int exe_fd;
  pid_t pid = -1;
  bool done = false;
};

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
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != self) ::_exit(127);
      ::syscall(SYS_close_range, 3, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
      ::fcntl(r->boot_fd, F_SETFD, 0);
      if (r->exe_fd >= 0) {
        ::fcntl(r->exe_fd, F_SETFD, 0);
        ::fexecve(r->exe_fd, r->argv, r->envp);
      } else {
        ::execve(r->path, r->argv, r->envp);
      }
      Boot_exit be{{B_exit, 1}, 127};
      (void)!::write(r->boot_fd, &be, sizeof(be));
      ::_exit(127);
    }
    std::lock_guard l(s.lock);
    r->pid = pid;
    r->done = true;
    s.cv.notify_all();
  }
}

pid_t spawn(Spawn_req &r) {
  Spawner &s = spawner();
  std::unique_lock l(s.lock);
  if (!s.running) {
    std::thread(spawner_loop).detach();
    s.running = true;
  }
  s.queue.push_back(&r);
  s.cv.notify_all();
  s.cv.wait(l, [&] { return r.done; });
  return r.pid;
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

long task_start(Cap_idx task, const std::string &program, const std::vector<std::string> &argv,
                Cap_idx program_ds) {
  auto t = task_of(task);
  if (!t) return Err::Inval;
  int exe_fd = -1;
  Kobj_ptr dso;
  if (!cap_is_invalid(program_ds)) {
    dso = cap_get(program_ds);
    if (!dso || dso->type() != Obj_type::Dataspace || static_cast<Ds_obj &>(*dso).fd_off != 0)
      return Err::Inval;
    exe_fd = static_cast<Ds_obj &>(*dso).fd.get();
  }

  std::unique_lock l(t->lock);
  if (t->child) return Err::Exist;
  Fd_list keep;
  std::vector<Boot_out> msgs = build_boot(*t, keep);
  auto rec = std::make_shared<Child_rec>();
  if (auto p = t->caps.find(Std_slot::Parent); p != t->caps.end()) {
    rec->parent = p->second.obj;
    rec->parent_rights = p->second.rights;
  }

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return Err::Nomem;
  Fd mine(sv[0]), theirs(sv[1]);

  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls run.
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{program} : argv;
  std::vector<char *> cargv;
  for (auto &a : args) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e)
    if (strncmp(*e, "KERN_BOOT_FD=", 13) != 0) env.emplace_back(*e);
  env.push_back("KERN_BOOT_FD=" + std::to_string(theirs.get()));
  std::vector<char *> cenv;
  for (auto &e : env) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);
  const char *path = program.c_str();
  int boot_fd = theirs.get();

  fflush(nullptr);
  Spawn_req req{path, cargv.data(), cenv.data(), boot_fd, exe_fd};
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
