// fwkernel: the framework kernel stand-in.
//
//   fwkernel --config etc/framework.cfg [--dir DIR] [--bin DIR]
//            [--time-scale S] [--quiet]
//
// DIR (a fresh temporary directory by default) holds the instance's sockets:
// "nw" for the normal world, "ctl" for control. Its path is printed as
// "fwkernel: dir DIR" once the programs have been started. SIGTERM or SIGINT
// ends the kernel and with it every program.
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fwk/clock.h"
#include "hypervisor.h"
#include "kernel.h"

using namespace fwk;
using namespace fwk::kern;

namespace {

// Brings the framework kernel up in a fixed order, then accepts connections until a signal ends
// it. main fills the kernel's tables, reads the configuration, completes the physical map and
// opens both sockets before it makes the kernel's objects and starts the hypervisor and the
// programs. Each step builds on what the earlier ones left in the one Kernel object, and a failure
// ends the process. Afterwards each connection gets a detached thread, and these threads share the
// Kernel under its lock.
volatile sig_atomic_t g_stop = 0;
// Only sets the flag, which is async-signal-safe; the accept loop does the actual shutdown.
void on_signal(int) { g_stop = 1; }

Fd listen_at(const std::string &path, int type) {
  Fd s(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, since strcpy below also needs room for the NUL.
  if (!s.ok() || path.size() >= sizeof a.sun_path) return Fd();
  strcpy(a.sun_path, path.c_str());
  ::unlink(path.c_str());
  if (::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s.get(), 64) != 0) return Fd();
  return s;
}

// The kernel's own objects: the cell-info buffer and the named areas.
bool make_kernel_objects(Kernel &k, std::string *err) {
  if (k.cfg.cellinfo_size) {
    Region *chunk = nullptr;
    // There is no break, so with several chunk regions the last one is used.
    for (auto &r : k.regions)
      if (r->kind == Region_kind::Chunk) chunk = r.get();
    // Rounds up to whole pages: if Page is 4096, 5000 becomes 8192. The region object takes the
    // rounded size, the buffer keeps the configured one.
    uint64_t size = (k.cfg.cellinfo_size + Page - 1) & ~(Page - 1);
    if (!chunk || chunk->size < size) {
      *err = "the cell-info buffer needs a chunk region of its size";
      return false;
    }
    uint32_t rh = k.next_mem++, h = k.next_mem++;
    Mem_obj &region = k.mem[rh];
    region.kind = Mem_obj::Chunk_region;
    region.handle = rh;
    region.size = size;
    region.runs = {{chunk->pa, size}};
    region.unit = uint32_t(Page);
    region.kernel_owned = true;
    // A map insertion leaves references to other elements valid, so region above stays usable.
    Mem_obj &buf = k.mem[h];
    buf.kind = Mem_obj::Chunk_mem;
    buf.handle = h;
    buf.size = k.cfg.cellinfo_size;
    buf.runs = {{chunk->pa, k.cfg.cellinfo_size}};
    buf.parent = rh;
    buf.kernel_owned = true;
    k.cellinfo_handle = h;
  }
  for (const auto &a : k.cfg.areas) {
    Run run;
    if (!k.alloc_secure(a.size, Page, &run)) {
      *err = "no secure memory for area " + a.name;
      return false;
    }
    uint32_t h = k.next_mem++;
    Mem_obj &o = k.mem[h];
    o.kind = Mem_obj::Secure;
    o.handle = h;
    o.size = a.size;
    o.runs = {run};
    o.kernel_owned = true;
    k.zero(o.runs);
    // start_hypervisor looks areas up here when a reserved block names one, so this must run
    // before it.
    k.areas[a.name] = h;
  }
  return true;
}

bool run_start_hooks(Kernel &k, std::string *err) {
  for (auto &hook : k.start_hooks)
    if (!hook(err)) return false;
  return true;
}

std::string self_dir() {
  char b[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", b, sizeof b - 1);
  if (n <= 0) return ".";
  // readlink writes no NUL; the byte held back in the call above makes room for it.
  b[n] = 0;
  std::string s(b);
  return s.substr(0, s.rfind('/'));
}

}  // namespace

int main(int argc, char **argv) {
  Kernel &k = kernel();
  std::string config;
  k.bin_dir = self_dir();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it takes. A trailing option gets an empty string, so a final
    // "--config" ends in the usage message.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--config") config = next();
    else if (a == "--dir") k.dir = next();
    else if (a == "--bin") k.bin_dir = next();
    else if (a == "--time-scale") k.scale = strtod(next().c_str(), nullptr);
    else if (a == "--quiet") k.echo_logs = false;
    else {
      fprintf(stderr, "fwkernel: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (config.empty()) {
    fprintf(stderr, "usage: fwkernel --config FILE [--dir DIR] [--bin DIR] [--time-scale S] [--quiet]\n");
    return 2;
  }
  // Written as a negation so that NaN is caught along with zero and negative values; text that is
  // no number parses as 0 and also gives 1.0.
  if (!(k.scale > 0)) k.scale = 1.0;
  clock::set_scale(k.scale);
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  // Registration comes before load_config because it adds configuration keywords, such as
  // "reserved".
  register_config(k);
  register_sys_family(k);
  register_mm_family(k);
  register_api_family(k);
  register_mem_family(k);
  register_ha_ops(k);
  register_efuse(k);
  register_inspect(k);
  register_ctl(k);
  register_test_ops(k);
  register_hypervisor(k);
  register_gce(k);

  std::string err;
  if (!k.load_config(config, &err)) {
    fprintf(stderr, "fwkernel: %s\n", err.c_str());
    return 1;
  }
  // The physical map: every region below 4 GiB; the normal world's DRAM
  // below 0x7fff8000 (reserved in the sanitizer build) and clear of
  // 0x37c00000 (the hypervisor module's link address), since the
  // hypervisor's stand-in maps it at its own physical addresses.
  struct Default_region {
    const char *name;
    Region_kind kind;
    uint64_t pa, size;
  };
  static const Default_region defaults[] = {{"nw_dram", Region_kind::Normal, 0x28000000, 0x08000000},
                                            {"secure", Region_kind::Secure, 0x40000000, 0x10000000},
                                            {"chunk", Region_kind::Chunk, 0x60000000, 0x08000000}};
  for (const Default_region &d : defaults) {
    bool have_kind = false;
    // A default is added only when no region has its kind: a configured Secure region anywhere
    // suppresses "secure" but not the other two.
    for (auto &r : k.regions) have_kind |= r->kind == d.kind;
    if (!have_kind && !k.add_region(d.name, d.kind, d.pa, d.size, &err)) {
      fprintf(stderr, "fwkernel: %s\n", err.c_str());
      return 1;
    }
  }
  // With rtc_base 1000 and the clock at 40 s the offset is 960, so at 50 s the RTC reads 1010.
  k.rtc_offset = k.cfg.rtc_base - int64_t(clock::now_ns() / 1000000000ull);
  if (k.dir.empty()) {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/fwkernel.XXXXXX";
    if (!mkdtemp(tmpl)) {
      perror("fwkernel: mkdtemp");
      return 1;
    }
    k.dir = tmpl;
  } else {
    ::mkdir(k.dir.c_str(), 0700);
  }
  Fd nw = listen_at(k.dir + "/nw", SOCK_SEQPACKET), ctl = listen_at(k.dir + "/ctl", SOCK_STREAM);
  if (!nw.ok() || !ctl.ok()) {
    fprintf(stderr, "fwkernel: cannot listen in %s\n", k.dir.c_str());
    return 1;
  }
  if (!make_kernel_objects(k, &err) || !run_start_hooks(k, &err) || !start_hypervisor(k, &err) ||
      !k.start_programs(&err)) {
    fprintf(stderr, "fwkernel: %s\n", err.c_str());
    return 1;
  }
  printf("fwkernel: dir %s\n", k.dir.c_str());
  fflush(stdout);

  while (!g_stop) {
    pollfd p[2] = {{nw.get(), POLLIN, 0}, {ctl.get(), POLLIN, 0}};
    // The timeout bounds how long a signal that lands just before poll goes unnoticed. Timeouts
    // and EINTR both return to the g_stop test.
    int r = ::poll(p, 2, 50);
    if (r <= 0) continue;
    if (p[0].revents & POLLIN) {
      Fd c(::accept4(nw.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.ok()) {
        // The null program marks the normal world. The id comes from the shared counter, which
        // starts at 1 because a mutex owner of 0 means free.
        Conn_ctx ctx{nullptr, 0};
        {
          std::lock_guard l(k.mu);
          ctx.id = k.next_conn++;
        }
        std::thread([ctx, c = std::move(c)]() mutable { kernel().serve(ctx, std::move(c)); }).detach();
      }
    }
    if (p[1].revents & POLLIN) {
      Fd c(::accept4(ctl.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.ok()) std::thread([c = std::move(c)]() mutable { serve_ctl(std::move(c)); }).detach();
    }
  }
  {
    // Scoped so that the lock is released before stop_hypervisor, which takes the same
    // non-recursive mutex.
    std::lock_guard l(k.mu);
    for (auto &p : k.programs)
      if (p->alive()) {
        p->stop_requested = true;
        ::kill(p->pid, SIGKILL);
      }
  }
  stop_hypervisor(k);
  ::unlink((k.dir + "/nw").c_str());
  ::unlink((k.dir + "/ctl").c_str());
  k.klog("shut down");
  fflush(stdout);
  // Skips static destructors, which could pull state from under the detached threads. It does not
  // flush stdio either, hence the fflush before it.
  _exit(0);
}
