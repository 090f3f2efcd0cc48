// Starting programs, reading their manifests, collecting their log lines
// and seeing their end.
//
// (1) Manifest: section ".trusty_app.manifest" of the program's ELF file,
//     uuid_t then u32 pairs {key, value}. Keys 2 (heap) and 1 (stack) are
//     honoured as minimums; the others are logged.
// (2) Start: a heap region of secure memory at the start of the program's
//     mapping window, a boot connection, the log pipe as standard output and
//     error; posix_spawn from one long-lived thread.
// (3) End: exit, panic (the program said so before it exited) or a signal.
//     Its ports go (pending clients see a hang-up), its descriptors close
//     with the process (its channels' peers see a hang-up), its IRQ lines,
//     sync objects, threads and mappings are dropped.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "../common/wire.h"
#include "fwk/clock.h"
#include "kernel.h"

extern char **environ;

namespace fwk::kern {

namespace {

// --- (1) manifest ------------------------------------------------------------------------

bool read_manifest(const std::string &path, std::vector<uint8_t> *out, std::string *err) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *err = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < sizeof(Elf64_Ehdr) || memcmp(b.data(), ELFMAG, SELFMAG) != 0 || b[EI_CLASS] != ELFCLASS64) {
    *err = path + " is not a 64-bit ELF file";
    return false;
  }
  Elf64_Ehdr eh;
  memcpy(&eh, b.data(), sizeof eh);
  // The section table and the index of the name section are checked before the lambda below reads
  // headers by plain offset.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) ||
      !inside(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr), b.size()) || eh.e_shstrndx >= eh.e_shnum) {
    *err = path + ": bad section headers";
    return false;
  }
  auto sh = [&](unsigned i) {
    Elf64_Shdr s;
    memcpy(&s, b.data() + eh.e_shoff + uint64_t(i) * sizeof s, sizeof s);
    return s;
  };
  Elf64_Shdr strs = sh(eh.e_shstrndx);
  if (!inside(strs.sh_offset, strs.sh_size, b.size())) {
    *err = path + ": bad section names";
    return false;
  }
  static const char want[] = ".trusty_app.manifest";
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr s = sh(i);
    // The size of want counts its terminating zero, 21 bytes in all, so a section whose name
    // merely begins with this text does not match.
    if (!inside(s.sh_name, sizeof want, strs.sh_size)) continue;
    if (memcmp(b.data() + strs.sh_offset + s.sh_name, want, sizeof want) != 0) continue;
    // A matching section without bytes in the file ends the search and is reported like a missing
    // one.
    if (s.sh_type == SHT_NOBITS || !inside(s.sh_offset, s.sh_size, b.size())) break;
    out->assign(b.begin() + long(s.sh_offset), b.begin() + long(s.sh_offset + s.sh_size));
    return true;
  }
  *err = path + " has no manifest section";
  return false;
}

}  // namespace

// Splits the section into the uuid and its pairs without interpreting any key. The pairs are
// cleared only once the size has been accepted, so a failed read leaves them as they were.
bool read_program_manifest(const std::string &path, uuid_t *uuid, std::vector<std::pair<uint32_t, uint32_t>> *pairs,
                           std::string *err) {
  std::vector<uint8_t> m;
  if (!read_manifest(path, &m, err)) return false;
  // What follows the uuid must be whole pairs of 8 bytes: 24 bytes make three pairs, 20 are
  // refused, and none at all is accepted.
  if (m.size() < sizeof(uuid_t) || (m.size() - sizeof(uuid_t)) % 8) {
    *err = path + ": manifest of " + std::to_string(m.size()) + " bytes";
    return false;
  }
  memcpy(uuid, m.data(), sizeof *uuid);
  pairs->clear();
  for (size_t off = sizeof(uuid_t); off < m.size(); off += 8) {
    uint32_t key, val;
    memcpy(&key, m.data() + off, 4);
    memcpy(&val, m.data() + off + 4, 4);
    pairs->push_back({key, val});
  }
  return true;
}

namespace {

bool apply_manifest(Kernel &k, Program &p, std::string *err) {
  if (!read_program_manifest(p.path, &p.uuid, &p.manifest, err)) return false;
  // If a key is repeated, its last value wins, because each assignment replaces the one before.
  for (const auto &[key, val] : p.manifest) {
    if (key == 2) p.heap_min = val;
    else if (key == 1) p.stack_min = val;
    else k.klog("%s: manifest key 0x%x = 0x%x", p.name.c_str(), key, val);
  }
  k.klog("%s: uuid %s, heap 0x%x, stack 0x%x", p.name.c_str(), uuid_text(p.uuid).c_str(), p.heap_min,
         p.stack_min);
  return true;
}

// --- (2) start ---------------------------------------------------------------------------

void read_log(Program *p, Fd pipe) {
  // Runs on its own thread for one program until the pipe ends or fails. The program object must
  // outlive it, and the kernel lock is held only while a finished line is stored, not during
  // reads.
  Kernel &k = kernel();
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Lines are taken in batches: a program that logs on every request then
    // wakes this thread at most a thousand times a second.
    if (size_t(n) < sizeof buf) {
      // The nap lasts one millisecond. A full buffer skips it, because more output is probably
      // waiting and the writer could block on a full pipe.
      timespec nap{0, 1000000};
      ::nanosleep(&nap, nullptr);
    }
    pending.append(buf, size_t(n));
    size_t nl;
    // A read may end in the middle of a line, so the rest stays in pending until its newline
    // arrives.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::lock_guard l(k.mu);
      if (k.echo_logs) {
        fprintf(stdout, "[%s] %s\n", p->name.c_str(), line.c_str());
        fflush(stdout);
      }
      p->log.push_back(std::move(line));
      // A long-running program keeps its most recent lines.
      if (p->log.size() > Program::Max_log) p->log.erase(p->log.begin(), p->log.begin() + Program::Max_log / 2);
      // Wakes whoever waits on the kernel's condition variable, so that a wait for a log line can
      // look again.
      k.cv.notify_all();
    }
  }
  // Output that ended without a newline is kept as a last line.
  if (!pending.empty()) {
    std::lock_guard l(k.mu);
    p->log.push_back(pending);
  }
}

// Copies sit at 10 or above, so the dup2 steps onto 1 to 4 in spawn cannot overwrite a source that
// is still needed. They are close-on-exec, so the program keeps just the low numbers.
int high_dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// Lays out the heap, then the descriptors, environment and arguments, and starts the process last.
// Its callers apply the manifest first, because the heap and stack sizes come from there.
bool spawn(Kernel &k, Program &p, std::string *err) {
  // The larger of the manifest's and the configured minimum is used, rounded up to whole pages.
  uint64_t heap = p.heap_min > k.cfg.heap_min ? p.heap_min : k.cfg.heap_min;
  heap = (heap + Page - 1) & ~(Page - 1);
  if (!k.alloc_secure(heap, Page, &p.heap)) {
    *err = p.name + ": no secure memory for a heap of " + std::to_string(heap);
    return false;
  }
  Region *sec = k.region_of(p.heap.pa, p.heap.len);
  p.heap_va = wire::Window_lo;
  // Later mappings start one unmapped page past the heap, so running off its end faults instead of
  // reaching the next mapping.
  p.next_va = p.heap_va + heap + Page;
  // The heap is recorded like other mappings, which lets va_to_pa resolve heap addresses, for
  // instance when the program prepares a buffer for DMA.
  p.maps[p.heap_va] = Mapping{p.heap_va, heap, {p.heap}, "heap", 3};

  Fd kend, pend;
  int pipefd[2];
  if (!seqpacket_pair(&kend, &pend) || ::pipe2(pipefd, O_CLOEXEC) != 0) {
    *err = "no descriptors";
    return false;
  }
  Fd rd(pipefd[0]), wr(pipefd[1]);
  Fd heapfd(high_dup(sec->fd.get())), bootfd(high_dup(pend.get())), logfd(high_dup(wr.get()));

  std::vector<std::string> env_s;
  // Inherited variables with this prefix are dropped, so settings of the kernel's own environment
  // do not reach the program.
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "HTEE_", 5) != 0) env_s.push_back(*e);
  char tmp[160];
  // The value holds the descriptor number, the heap's offset inside its region, its length and its
  // address, in decimal. The 3 here and the 4 below must match the dup2 targets further down.
  snprintf(tmp, sizeof tmp, "%s=3,%llu,%llu,%llu", wire::Heap_env, (unsigned long long)(p.heap.pa - sec->pa),
           (unsigned long long)heap, (unsigned long long)p.heap_va);
  env_s.push_back(tmp);
  env_s.push_back(std::string(wire::Boot_env) + "=4");
  env_s.push_back(std::string(wire::Stack_env) + "=" + std::to_string(p.stack_min));
  snprintf(tmp, sizeof tmp, "%s=%.17g", clock::Scale_env, k.scale);
  env_s.push_back(tmp);
  // The instance's directory, where stand-in services keep their files.
  env_s.push_back(std::string(wire::Kernel_dir_env) + "=" + k.dir);
  // Pointers are taken only after the last string is added, since growing the vector can move the
  // strings and leave earlier pointers dangling.
  std::vector<char *> envp;
  for (auto &s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {p.path};
  argv_s.insert(argv_s.end(), p.args.begin(), p.args.end());
  std::vector<char *> argv;
  for (auto &s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Each dup2 gives the program a copy without close-on-exec, so 1 to 4 survive the exec while
  // their sources close.
  posix_spawn_file_actions_adddup2(&fa, logfd.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, logfd.get(), 2);
  posix_spawn_file_actions_adddup2(&fa, heapfd.get(), 3);
  posix_spawn_file_actions_adddup2(&fa, bootfd.get(), 4);
  pid_t pid;
  int e = posix_spawn(&pid, p.path.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) {
    *err = "cannot start " + p.path + ": " + strerror(e);
    return false;
  }
  p.pid = pid;
  p.state = Prog_state::Running;
  k.klog("started %s (pid %d)", p.name.c_str(), int(pid));
  // Both threads start only after the process exists, so a failed start leaves none behind. One
  // drains the log pipe, the other answers calls on the boot connection.
  std::thread(read_log, &p, std::move(rd)).detach();
  Conn_ctx ctx{&p, k.next_conn++};
  std::thread([ctx, c = std::move(kend)]() mutable { kernel().serve(ctx, std::move(c)); }).detach();
  return true;
}

// Collects every child of this process and passes the ends of known programs to program_ended
// under the lock.
void reaper() {
  Kernel &k = kernel();
  for (;;) {
    int st = 0;
    pid_t pid = ::waitpid(-1, &st, 0);
    if (pid < 0) {
      // With no children waitpid returns at once, so the 20 ms sleep keeps the loop from spinning.
      // An interrupted wait is simply repeated.
      if (errno == ECHILD) ::usleep(20000);
      continue;
    }
    std::lock_guard l(k.mu);
    // The state is checked as well as the pid, because a record keeps its old pid after its
    // program ended and the system may give that number to a new process.
    for (auto &p : k.programs)
      if (p->pid == pid && p->alive()) k.program_ended(*p, st);
  }
}

}  // namespace

bool Kernel::start_program(Program &p, std::string *err) {
  if (!apply_manifest(*this, p, err)) return false;
  rlimit rl;
  // A spawned process inherits this limit, and it sizes the main thread's stack. It is only ever
  // raised, and an unlimited one is left alone.
  if (::getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < p.stack_min) {
    rl.rlim_cur = p.stack_min;
    ::setrlimit(RLIMIT_STACK, &rl);
  }
  return spawn(*this, p, err);
}

Program *Kernel::program_named(const std::string &name) {
  for (auto &p : programs)
    if (p->name == name) return p.get();
  return nullptr;
}

bool Kernel::start_programs(std::string *err) {
  // Every stack the manifests ask for: the main thread's comes from the limit.
  uint64_t stack = 0;
  // All manifests are read before anything starts, so one bad manifest means no program runs. The
  // limit belongs to the whole process, so the largest stack asked for applies to all of them.
  for (auto &p : programs) {
    if (!apply_manifest(*this, *p, err)) return false;
    if (p->stack_min > stack) stack = p->stack_min;
  }
  rlimit rl;
  if (::getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < stack) {
    rl.rlim_cur = stack;
    ::setrlimit(RLIMIT_STACK, &rl);
  }
  std::thread(reaper).detach();
  // The lock is held across all the starts. A program that ends at once is therefore not looked up
  // by the reaper until its pid and state are recorded.
  std::lock_guard l(mu);
  for (auto &p : programs)
    if (!spawn(*this, *p, err)) return false;
  return true;
}

// Must run with the kernel lock held, as the reaper does. The order of the tests matters: a
// requested stop also looks like a signal and a panic also ends in an exit or a signal, so those
// two are tested before the plain causes.
void Kernel::program_ended(Program &p, int wstatus) {
  if (p.stop_requested) {
    p.state = Prog_state::Stopped;
    klog("%s stopped", p.name.c_str());
  } else if (!p.panic_text.empty()) {
    p.state = Prog_state::Panicked;
    p.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    klog("%s panicked: %s", p.name.c_str(), p.panic_text.c_str());
  } else if (WIFSIGNALED(wstatus)) {
    p.state = Prog_state::Signalled;
    p.status = WTERMSIG(wstatus);
    klog("%s killed by signal %d", p.name.c_str(), p.status);
  } else {
    p.state = Prog_state::Exited;
    p.status = WEXITSTATUS(wstatus);
    klog("%s exited with %d", p.name.c_str(), p.status);
  }
  // Erasing a port drops the kernel's end of its socket.
  for (auto it = ports.begin(); it != ports.end();) {
    if (it->second.owner == &p) {
      klog("port %s of %s closed", it->first.c_str(), p.name.c_str());
      it = ports.erase(it);
    } else {
      ++it;
    }
  }
  p.irqs.clear();
  p.irq_pending = 0;
  p.syncs.clear();
  p.threads.clear();
  p.maps.clear();
  p.pending_unmaps.clear();
  p.dma.clear();
  // The heap goes back to the free runs only now that the process is gone; clearing the record
  // keeps the same run from being freed twice.
  if (p.heap.len) free_secure(p.heap);
  p.heap = {};
  // The state has already changed, so calls blocked on behalf of this program see that it is no
  // longer alive and return.
  cv.notify_all();
}

// Only sends the signal. The state changes later, when the reaper collects the process, and the
// flag makes that end count as a stop instead of a kill.
void Kernel::stop_program(Program &p) {
  if (!p.alive()) return;
  p.stop_requested = true;
  ::kill(p.pid, SIGKILL);
}

}  // namespace fwk::kern
