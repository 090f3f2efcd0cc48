// Start-up of every task: a root task makes a fresh system, a task started
// by another task reads what its parent gave it from the start-up channel.
#include "boot_wire.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal.h"
#include "kern/boot.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "kern/stream.h"
#include "kern/task.h"

namespace kern {

namespace {

std::once_flag g_once;
std::atomic<bool> g_booted{false};
bool g_child = false;
int g_boot_fd = -1;

// Boot runs before the ordinary static constructors of this library, so
// its state is built at first use.
std::mutex g_rom_lock;  // guards rom_str()
std::string &rom_str() {
  static auto *s = new std::string;
  return *s;
}

std::vector<uint64_t> &aux_vec() {
  static auto *v = new std::vector<uint64_t>{0, 0};
  return *v;
}
Kern_aux g_aux{};

void install_std_locals() {
  for (auto [slot, t] : {std::pair{Std_slot::Task, Obj_type::Own_task},
                         std::pair{Std_slot::Factory, Obj_type::Factory},
                         std::pair{Std_slot::Mem_alloc, Obj_type::Mem_alloc},
                         std::pair{Std_slot::Rm, Obj_type::Region_map},
                         std::pair{Std_slot::Log, Obj_type::Log},
                         std::pair{Std_slot::Scheduler, Obj_type::Scheduler}}) {
    if (!cap_get(cap_from_slot(slot))) cap_set(cap_from_slot(slot), make_local(t), Rights::All);
  }
}

void set_aux_kip(Cap_idx kip_cap) {
  g_aux.kip_ds = kip_cap;
  auto &v = aux_vec();
  v.clear();
  v.push_back(Aux_l4re);
  v.push_back(reinterpret_cast<uint64_t>(&g_aux));
  v.push_back(0);
  v.push_back(0);
}

// A dataspace capability for the kernel info page (for the aux vector).
Cap_idx kip_ds_cap() {
  auto d = std::make_shared<Ds_obj>();
  d->fd = Fd(::fcntl(kip_fd(), F_DUPFD_CLOEXEC, 0));
  d->size = 4096;
  Cap_idx idx = cap_install(d, Rights::R);
  return idx;
}

// The build's ROM directory beside the running program's bin/, if there.
std::string rom_beside_program() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  std::string exe(buf, size_t(n));
  std::string bin = exe.substr(0, exe.rfind('/'));
  std::string rom = bin.substr(0, bin.rfind('/')) + "/rom";
  struct stat st{};
  return ::stat(rom.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? rom : "";
}

void root_boot() {
  kip_create();
  if (const char *s = getenv("WY_TIME_SCALE")) set_time_scale(atof(s));
  const char *r = getenv("WY_ROM_DIR");
  rom_str() = r ? r : rom_beside_program();
  // The default physical map: normal-world memory and the secure pool that
  // contiguous dataspaces come from. Boots and tests may add regions.
  phys_add_region({"nw_dram", 0x80000000ULL, 256ULL << 20, Phys_kind::Normal_world});
  phys_add_region({"secure_pool", 0x40000000ULL, 64ULL << 20, Phys_kind::Secure});
  Kern_state *s = kern_state_raw();
  s->pool_base = 0x40000000ULL;
  s->pool_pages = (64ULL << 20) / 4096;
  install_std_locals();
  set_aux_kip(kip_ds_cap());
}

bool recv_boot(int fd, std::vector<uint8_t> &buf, std::vector<int> &fds) {
  buf.resize(Boot_max_msg);
  fds.assign(Boot_max_fds, -1);
  iovec iov{buf.data(), buf.size()};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int) * Boot_max_fds)];
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof(ctl);
  ssize_t r;
  do r = ::recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  buf.resize(size_t(r));
  unsigned n = 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    unsigned k = unsigned((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (unsigned i = 0; i < k && n < Boot_max_fds; ++i)
      memcpy(&fds[n++], CMSG_DATA(c) + i * sizeof(int), sizeof(int));
  }
  fds.resize(n);
  return true;
}

// A process whose start-up data has not come shows as waiting until it
// comes (a prepared process waits here for its task).
class Waiting_name {
 public:
  explicit Waiting_name(int fd) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 0) != 0) return;
    waiting_ = ::prctl(PR_GET_NAME, name_) == 0 && ::prctl(PR_SET_NAME, Waiting_comm) == 0;
  }
  ~Waiting_name() {
    if (waiting_) ::prctl(PR_SET_NAME, name_);
  }
  Waiting_name(const Waiting_name &) = delete;
  Waiting_name &operator=(const Waiting_name &) = delete;

 private:
  char name_[17] = {};
  bool waiting_ = false;
};

std::vector<std::string> &start_args() {
  static auto *v = new std::vector<std::string>;
  return *v;
}
bool g_have_args = false;

void child_boot(int fd) {
  g_child = true;
  g_boot_fd = fd;
  std::vector<uint8_t> buf;
  std::vector<int> fds;
  std::vector<Cap_entry> names;
  bool have_kip = false;
  std::vector<uint64_t> extra_aux;
  // The capability table (its standard slots' chunk) is made before the
  // data is waited for: a prepared process makes it while it waits, not
  // while its task starts.
  (void)cap_get(cap_from_slot(Std_slot::Task));
  Waiting_name waiting(fd);
  for (;;) {
    if (!recv_boot(fd, buf, fds)) {
      report("start-up channel closed before the end of the start-up data");
      ::_exit(127);
    }
    Boot_hdr h;
    memcpy(&h, buf.data(), sizeof(h));
    const uint8_t *p = buf.data() + sizeof(h);
    if (h.type == B_end) break;
    switch (h.type) {
      case B_settings: {
        Boot_settings s;
        memcpy(&s, p, sizeof(s));
        set_time_scale(s.time_scale);
        rom_str().assign(s.rom_dir, strnlen(s.rom_dir, sizeof(s.rom_dir)));
        if (!fds.empty()) {
          kip_adopt(fds[0]);
          have_kip = true;
        }
        break;
      }
      case B_phys:
        for (uint32_t i = 0; i < h.count && i < fds.size(); ++i) {
          Phys_wire w;
          memcpy(&w, p + i * sizeof(w), sizeof(w));
          phys_import(w, fds[i]);
        }
        break;
      case B_caps: {
        unsigned fdpos = 0;
        for (uint32_t i = 0; i < h.count; ++i) {
          Boot_cap bc;
          memcpy(&bc, p + i * sizeof(bc), sizeof(bc));
          const int *f = fds.data() + fdpos;
          fdpos += bc.cap.nfds;
          if (fdpos > fds.size()) break;
          Cap_idx idx = cap_from_slot(bc.slot);
          if (bc.cap.type == uint8_t(Obj_type::Empty)) {
            cap_make_empty(idx);
            continue;
          }
          Kobj_ptr o = unmarshal(bc.cap, f);
          if (o) cap_set(idx, o, bc.cap.rights);
          else cap_make_empty(idx);
        }
        break;
      }
      case B_names:
        for (uint32_t i = 0; i < h.count; ++i) {
          Cap_entry e;
          memcpy(&e, p + i * sizeof(e), sizeof(e));
          names.push_back(e);
        }
        break;
      case B_aux:
        for (uint32_t i = 0; i < h.count; ++i) {
          uint64_t kv[2];
          memcpy(kv, p + i * 16, 16);
          extra_aux.push_back(kv[0]);
          extra_aux.push_back(kv[1]);
        }
        break;
      case B_args: {
        // `count` strings, each ended by its NUL, within the record.
        const char *a = reinterpret_cast<const char *>(p), *end = a + (buf.size() - sizeof(h));
        for (uint32_t i = 0; i < h.count && a < end; ++i) {
          size_t n = strnlen(a, size_t(end - a));
          start_args().emplace_back(a, n);
          a += n + 1;
        }
        g_have_args = true;
        break;
      }
      default:
        for (int f : fds) ::close(f);
    }
  }
  if (!have_kip) {
    report("start-up data lacks the kernel info page");
    ::_exit(127);
  }
  names_install(names);
  install_std_locals();
  set_aux_kip(kip_ds_cap());
  auto &v = aux_vec();
  v.resize(v.size() - 2);
  for (uint64_t x : extra_aux) v.push_back(x);
  v.push_back(0);
  v.push_back(0);
}

void do_boot() {
  const char *e = getenv("KERN_BOOT_FD");
  if (e) {
    int fd = atoi(e);
    unsetenv("KERN_BOOT_FD");
    child_boot(fd);
  } else {
    root_boot();
  }
  g_booted = true;
  // The main thread's capability.
  thread_self();
}

// The descriptor table, grown once while the process has its first thread
// only: a process of several threads that grows it waits for the kernel's
// RCU grace period (tens of milliseconds) at every doubling past 64. What
// the servers hold stays below this; the soft limit caps it.
constexpr rlim_t Descriptor_table = 4096;

void grow_descriptor_table() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = rl.rlim_cur < Descriptor_table ? rl.rlim_cur : Descriptor_table;
  int base = ::open("/", O_PATH | O_CLOEXEC);
  if (base < 0) return;
  int top = want > 64 ? ::fcntl(base, F_DUPFD_CLOEXEC, int(want - 1)) : -1;
  if (top >= 0) ::close(top);
  ::close(base);
}

__attribute__((constructor(200))) void boot_at_start() {
  grow_descriptor_table();
  boot();
}

}  // namespace

void boot() {
  if (g_booted.load(std::memory_order_acquire)) return;
  std::call_once(g_once, do_boot);
}

bool booted() { return g_booted.load(); }
bool started_by_parent() {
  boot();
  return g_child;
}
int boot_channel() { return g_boot_fd; }

std::vector<std::string> task_args(int argc, char **argv) {
  boot();
  if (g_have_args) return start_args();
  std::vector<std::string> v;
  for (int i = 0; i < argc && argv && argv[i]; ++i) v.emplace_back(argv[i]);
  return v;
}

void boot_settings(Boot_settings &s) {
  memset(&s, 0, sizeof(s));
  s.time_scale = time_scale();
  std::string r = rom_dir();
  strncpy(s.rom_dir, r.c_str(), sizeof(s.rom_dir) - 1);
}

void set_rom_dir(const std::string &dir) {
  std::lock_guard l(g_rom_lock);
  rom_str() = dir;
}

std::string rom_dir() {
  std::lock_guard l(g_rom_lock);
  return rom_str();
}

const uint64_t *auxv() {
  boot();
  return aux_vec().data();
}

uint64_t aux_lookup(uint64_t type) {
  const uint64_t *a = auxv();
  uint64_t v = 0;
  for (; a[0] != 0; a += 2)
    if (a[0] == type) v = a[1];
  return v;
}

void report(const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  fprintf(stderr, "[kern %d/%llu] %s\n", int(getpid()), (unsigned long long)gettid_u64(), msg);
}

// ---------------------------------------------------------------------------
// Log encryption (the kernel's task operation 15)
// ---------------------------------------------------------------------------

// With no key handed over the line comes back as it is ("plain" mode).
// With a key, each printable character is shifted within the printable range
// by a key byte and its position; other characters stay. Reversible by
// log_decipher, which tests use.
void log_encipher(const char *in, size_t len, char *out, size_t out_size) {
  if (!out || out_size == 0) return;
  size_t n = len < out_size - 1 ? len : out_size - 1;
  n = strnlen(in, n);
  Kern_state *s = kern_state();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (s->log_key_set && c >= 0x20 && c < 0x7F)
      c = static_cast<unsigned char>(0x20 + (c - 0x20 + s->log_key[i % 32] + i) % 95);
    out[i] = char(c);
  }
  out[n] = '\0';
}

std::string log_decipher(const std::string &line) {
  Kern_state *s = kern_state();
  std::string o = line;
  if (!s->log_key_set) return o;
  for (size_t i = 0; i < o.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(o[i]);
    if (c >= 0x20 && c < 0x7F) {
      unsigned k = (s->log_key[i % 32] + i) % 95;
      c = static_cast<unsigned char>(0x20 + (c - 0x20 + 95 - k) % 95);
    }
    o[i] = char(c);
  }
  return o;
}

// ---------------------------------------------------------------------------
// ROM namespace and interrupt controller
// ---------------------------------------------------------------------------

long create_rom_ns(Cap_idx slot, const std::string &dir) {
  boot();
  if (!dir.empty()) set_rom_dir(dir);
  cap_set(slot, make_local(Obj_type::Namespace), Rights::All);
  return 0;
}

namespace {

std::mutex g_icu_lock;  // guards icu_lines()
std::map<unsigned, Kobj_ptr> &icu_lines() {
  static auto *m = new std::map<unsigned, Kobj_ptr>;
  return *m;
}

// "icu": op 0 binds {irq number, IRQ object as map item}, op 1 unbinds.
void icu_loop(Cap_idx slot) {
  Utcb *u = utcb();
  uint64_t label;
  Msg_tag t = ipc_wait(&label);
  for (;;) {
    Msg_tag reply(Err::Inval);
    if (!t.has_error()) {
      uint64_t op = t.words >= 1 ? u->mr[0] : ~0ull;
      unsigned num = t.words >= 2 ? unsigned(u->mr[1]) : 0;
      Kobj_ptr irq = cap_get(slot);
      if (op == 0 && irq && irq->type() == Obj_type::Irq) {
        std::lock_guard l(g_icu_lock);
        icu_lines()[num] = irq;
        reply = Msg_tag(0);
      } else if (op == 1) {
        std::lock_guard l(g_icu_lock);
        icu_lines().erase(num);
        reply = Msg_tag(0);
      }
      cap_set(slot, nullptr, 0);
    }
    u->rcv.caps[0] = slot;
    u->rcv.ncaps = 1;
    t = ipc_reply_and_wait(reply, &label);
  }
}

}  // namespace

long create_icu(Cap_idx slot) {
  boot();
  Cap_idx rx = cap_alloc();
  if (cap_is_invalid(rx)) return Err::Nomem;
  std::promise<Cap_idx> ready;
  auto fut = ready.get_future();
  std::thread([rx, &ready] {
    utcb()->rcv.caps[0] = rx;
    utcb()->rcv.ncaps = 1;
    ready.set_value(thread_self());
    icu_loop(rx);
  }).detach();
  Cap_idx th = fut.get();
  return create_gate_bound(slot, th, 0x1C0);
}

namespace {

struct Icu_observers {
  std::mutex lock;  // guards list; held while they run, so that one removed is done
  std::map<long, std::function<void(unsigned)>> list;
  long next = 1;
};

Icu_observers &icu_observers() {
  static auto *o = new Icu_observers;
  return *o;
}

}  // namespace

long icu_raise(unsigned number) {
  Kobj_ptr irq;
  {
    std::lock_guard l(g_icu_lock);
    auto it = icu_lines().find(number);
    if (it == icu_lines().end()) return Err::Noent;
    irq = it->second;
  }
  utcb()->mr[0] = 0;
  send_to(irq, Rights::All, Msg_tag(Proto::Irq, 1), Timeout_zero);
  Icu_observers &o = icu_observers();
  std::lock_guard l(o.lock);
  for (auto &[id, f] : o.list) f(number);
  return 0;
}

long icu_observe(std::function<void(unsigned)> f) {
  Icu_observers &o = icu_observers();
  std::lock_guard l(o.lock);
  long id = o.next++;
  o.list[id] = std::move(f);
  return id;
}

void icu_unobserve(long id) {
  Icu_observers &o = icu_observers();
  std::lock_guard l(o.lock);
  o.list.erase(id);
}

}  // namespace kern
