// The hypervisor beside the kernel, over the normal world's DRAM, and the
// board's reserved memory that the normal world asks it to unmap.
//
//   hypervisor PROGRAM MODULE [OPTIONS...]
//       PROGRAM (the hypervisor stand-in, hyp_standin) loading MODULE (the
//       unmap module's image), both relative to the directory of the
//       programs; OPTIONS go to PROGRAM as they are (faults, models).
//   reserved NAME REGION|AREA [keep]
//   reserved NAME PA SIZE [keep]
//       one block of the board's reserved memory, in table order: a whole
//       region of the physical map, a named area, or PA SIZE inside one
//       region; "keep" marks a block that must stay mapped.
//
// (1) Reserved memory is what a board's device tree lists for the normal
//     world's boot code, which hands it to the hypervisor's unmap module
//     (0x84000001). fwkernel plays the board: it answers the table on the
//     control socket ("reserved-memory"), where the normal world's client
//     reads it.
// (2) Start, after the physical map and the kernel's objects exist:
//     PROGRAM --module MODULE --socket DIR/hyp --memory PA:SIZE:fd:3, the
//     normal world's DRAM as descriptor 3, so that a table the normal world
//     writes there is what the module reads. The three models (the kernel
//     VM's and the "lk" VM's stage 2, the hypervisor's stage 1) start as the
//     whole physical map, as the identity map of the normal world is before
//     the module removes the reserved blocks. The hypervisor's standard
//     output and error are its log, kept here ("hyp-log") and printed as
//     "[hypervisor] LINE". fwkernel goes on once it serves hypercalls.
// (3) Stop ("hyp-stop", or the kernel's shutdown): SIGTERM; the hypervisor
//     prints its models and what they lost and ends, which is seen as the
//     end of its log (the programs' reaper collects the process). It dies
//     with the kernel (PR_SET_PDEATHSIG).
#include "hypervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

extern char **environ;

namespace fwk::kern {

namespace {

// reserved_t carries a NUL-terminated name of at most 128 bytes.
constexpr size_t Max_name = 127;
// Reserved-memory nodes of a device tree: far more than a board lists, and
// few enough that the normal world's table stays in one page run.
constexpr size_t Max_blocks = 64;
// Real time for the hypervisor to load its module and serve, and to end.
constexpr auto Start_limit = std::chrono::seconds(10);
constexpr auto Stop_limit = std::chrono::seconds(10);
constexpr char Serving[] = "[hyp] serving hypercalls on ";

struct Reserved_spec {
  std::string name, what;  // what: a region or area; empty for PA SIZE
  uint64_t pa = 0, size = 0;
  bool keep = false;
};

struct Reserved_block {
  std::string name;
  uint64_t pa, size;
  bool keep;
};

// Guarded by Kernel::mu once the hypervisor runs.
struct Hyp {
  std::vector<Reserved_spec> specs;
  std::vector<Reserved_block> blocks;  // resolved at start
  std::string program, module;
  std::vector<std::string> options;
  pid_t pid = -1;
  bool serving = false, ended = false;
  std::vector<std::string> log;
};

Hyp &hyp() {
  static Hyp *h = new Hyp;
  return *h;
}

std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string bin_path(const Kernel &k, const std::string &p) { return p[0] == '/' ? p : k.bin_dir + "/" + p; }

// --- (1) reserved memory -----------------------------------------------------------------

bool parse_reserved(const std::vector<std::string> &a, std::string *err) {
  static const char usage[] = "reserved NAME REGION|AREA [keep], or reserved NAME PA SIZE [keep]";
  Reserved_spec s;
  size_t used = 3;
  // The table on the control socket is split at blanks.
  if (a.size() < 3 || a[1].empty() || a[1].size() > Max_name ||
      !std::all_of(a[1].begin(), a[1].end(), [](char c) { return isgraph((unsigned char)c); })) {
    *err = usage;
    return false;
  }
  s.name = a[1];
  if (parse_u64(a[2], &s.pa)) {
    if (a.size() < 4 || !parse_u64(a[3], &s.size) || s.size == 0) {
      *err = usage;
      return false;
    }
    used = 4;
  } else {
    s.what = a[2];
  }
  if (a.size() > used) s.keep = a[used] == "keep";
  if (a.size() > used + 1 || (a.size() > used && !s.keep)) {
    *err = usage;
    return false;
  }
  if (hyp().specs.size() == Max_blocks) {
    *err = "more than " + std::to_string(Max_blocks) + " reserved blocks";
    return false;
  }
  hyp().specs.push_back(s);
  return true;
}

bool resolve_reserved(Kernel &k, std::string *err) {
  Hyp &h = hyp();
  for (const Reserved_spec &s : h.specs) {
    Reserved_block b{s.name, s.pa, s.size, s.keep};
    if (s.what.empty()) {
      if (s.pa + s.size < s.pa || !k.region_of(s.pa, s.size)) {
        *err = "reserved " + s.name + ": " + hex(s.pa) + " " + hex(s.size) + " lies in no region";
        return false;
      }
    } else if (Region *r = k.region_named(s.what)) {
      b.pa = r->pa;
      b.size = r->size;
    } else if (auto a = k.areas.find(s.what); a != k.areas.end() && !k.mem[a->second].runs.empty()) {
      b.pa = k.mem[a->second].runs[0].pa;
      b.size = k.mem[a->second].size;
    } else {
      *err = "reserved " + s.name + ": no region or area " + s.what;
      return false;
    }
    h.blocks.push_back(b);
  }
  return true;
}

// --- (2) the hypervisor's log ----------------------------------------------------------------

void keep_line(Kernel &k, Hyp &h, std::string line) {
  if (k.echo_logs) {
    fprintf(stdout, "[hypervisor] %s\n", line.c_str());
    fflush(stdout);
  }
  if (line.rfind(Serving, 0) == 0) h.serving = true;
  h.log.push_back(std::move(line));
  if (h.log.size() > Program::Max_log) h.log.erase(h.log.begin(), h.log.begin() + Program::Max_log / 2);
}

void read_hyp_log(Fd pipe) {
  Kernel &k = kernel();
  Hyp &h = hyp();
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    std::lock_guard l(k.mu);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      keep_line(k, h, pending.substr(0, nl));
    k.cv.notify_all();
  }
  std::lock_guard l(k.mu);
  if (!pending.empty()) keep_line(k, h, pending);
  // (3) Its log ends with the process.
  h.ended = true;
  k.klog("the hypervisor ended");
  k.cv.notify_all();
}

// --- (2) start -----------------------------------------------------------------------------

bool spawn_hypervisor(Kernel &k, Hyp &h, const Region &dram, std::string *err) {
  std::vector<std::string> args = {h.program, "--module", h.module, "--socket", k.dir + "/hyp",
                                   "--memory", hex(dram.pa) + ":" + hex(dram.size) + ":fd:3"};
  for (const auto &r : k.regions)
    for (const char *model : {"--s2-kernel", "--s2-lk", "--s1"}) {
      args.push_back(model);
      args.push_back(hex(r->pa) + "-" + hex(r->pa + r->size));
    }
  args.insert(args.end(), h.options.begin(), h.options.end());
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    *err = "no descriptors for the hypervisor";
    return false;
  }
  Fd rd(p[0]), wr(p[1]);
  // Above the three the child takes, so that each dup2 clears close-on-exec.
  Fd log_w(::fcntl(wr.get(), F_DUPFD_CLOEXEC, 10)), mem(::fcntl(dram.fd.get(), F_DUPFD_CLOEXEC, 10));
  if (!log_w.ok() || !mem.ok()) {
    *err = "no descriptors for the hypervisor";
    return false;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);
    if (::dup2(log_w.get(), 1) < 0 || ::dup2(log_w.get(), 2) < 0 || ::dup2(mem.get(), 3) < 0) _exit(127);
    ::execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  if (pid < 0) {
    *err = "cannot start the hypervisor";
    return false;
  }
  h.pid = pid;
  std::thread(read_hyp_log, std::move(rd)).detach();
  return true;
}

}  // namespace

void register_hypervisor(Kernel &k) {
  k.config_keys["hypervisor"] = [&k](const std::vector<std::string> &a, std::string *err) {
    Hyp &h = hyp();
    if (a.size() < 3 || !h.program.empty()) {
      *err = a.size() < 3 ? "hypervisor PROGRAM MODULE [OPTIONS...]" : "a second hypervisor";
      return false;
    }
    h.program = bin_path(k, a[1]);
    h.module = bin_path(k, a[2]);
    h.options.assign(a.begin() + 3, a.end());
    return true;
  };
  k.config_keys["reserved"] = [](const std::vector<std::string> &a, std::string *err) {
    return parse_reserved(a, err);
  };

  // NAME PA SIZE MAPPING, one block a line, in table order.
  k.ctl_cmds["reserved-memory"] = [&k](const std::vector<std::string> &, std::vector<Fd> *) {
    std::lock_guard l(k.mu);
    std::string s;
    for (const Reserved_block &b : hyp().blocks)
      s += b.name + " " + hex(b.pa) + " " + hex(b.size) + (b.keep ? " 1\n" : " 0\n");
    return s;
  };
  k.ctl_cmds["hyp-log"] = [&k](const std::vector<std::string> &, std::vector<Fd> *) {
    std::lock_guard l(k.mu);
    std::string s;
    for (const std::string &line : hyp().log) s += line + "\n";
    return s;
  };
  k.ctl_cmds["hyp-stop"] = [&k](const std::vector<std::string> &, std::vector<Fd> *) {
    if (hyp().program.empty()) return std::string("error: no hypervisor");
    stop_hypervisor(k);
    std::lock_guard l(k.mu);
    return std::string(hyp().ended ? "stopped" : "error: the hypervisor does not end");
  };
}

bool start_hypervisor(Kernel &k, std::string *err) {
  Hyp &h = hyp();
  std::unique_lock l(k.mu);
  if (!resolve_reserved(k, err)) return false;
  if (h.program.empty()) return true;
  const Region *dram = nullptr;
  for (const auto &r : k.regions)
    if (r->kind == Region_kind::Normal && !dram) dram = r.get();
  if (!dram) {
    *err = "the hypervisor needs the normal world's DRAM";
    return false;
  }
  if (!spawn_hypervisor(k, h, *dram, err)) return false;
  k.cv.wait_for(l, Start_limit, [&] { return h.serving || h.ended; });
  if (!h.serving) {
    *err = "the hypervisor did not start";
    for (const std::string &line : h.log) *err += "\n  " + line;
    if (!h.ended) ::kill(h.pid, SIGKILL);
    return false;
  }
  k.klog("the hypervisor (pid %d) serves hypercalls on %s/hyp", int(h.pid), k.dir.c_str());
  return true;
}

void stop_hypervisor(Kernel &k) {
  Hyp &h = hyp();
  std::unique_lock l(k.mu);
  if (h.pid <= 0 || h.ended) return;
  ::kill(h.pid, SIGTERM);
  if (!k.cv.wait_for(l, Stop_limit, [&] { return h.ended; })) ::kill(h.pid, SIGKILL);
}

}  // namespace fwk::kern
