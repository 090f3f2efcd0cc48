// hyp_standin: the hypervisor stand-in as a program.
//
//   hyp_standin --module <elf> --socket <path> --memory <PA:SIZE[:PATH|:fd:N]>...
//               [--s2-kernel LO-HI]... [--s2-lk LO-HI]... [--s1 LO-HI]...
//               [--fail FUNCTION[:call=N][:range=LO-HI][:error=E]]...
//               [--ddr-reserve-mode N] [--api-cnt N] [--log <file>]
//
// Loads the module, enters it, then serves hypercalls on the socket until
// SIGTERM or SIGINT, when it prints the three models and what each lost since
// the start, and ends with status 0.
// The captured log (the module's lines, the dumps and the stand-in's own
// lines, which begin with "[hyp]") goes to the log file or standard output.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hyp/hypervisor.h"

namespace {

void usage() {
  fprintf(stderr,
          "usage: hyp_standin --module <elf> --socket <path> --memory <PA:SIZE[:PATH|:fd:N]>...\n"
          "                   [--s2-kernel LO-HI]... [--s2-lk LO-HI]... [--s1 LO-HI]...\n"
          "                   [--fail FUNCTION[:call=N][:range=LO-HI][:error=E]]...\n"
          "                   [--ddr-reserve-mode N] [--api-cnt N] [--log <file>]\n");
}

void write_line(int fd, const std::string &line) {
  std::string s = line + "\n";
  // One write per line, so that lines stay whole.
  (void)!::write(fd, s.data(), s.size());
}

bool add_range(std::optional<std::vector<hyp::Range>> *set, const char *text, std::string *err) {
  hyp::Range r;
  if (!hyp::parse_range(text, &r, err)) return false;
  if (!*set) set->emplace();
  (*set)->push_back(r);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  hyp::Config cfg;
  std::string module, socket, log_path, err;
  bool ok = true;
  for (int i = 1; i < argc && ok; ++i) {
    std::string a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!v) {
      ok = false;
      break;
    }
    ++i;
    if (a == "--module") {
      module = v;
    } else if (a == "--socket") {
      socket = v;
    } else if (a == "--log") {
      log_path = v;
    } else if (a == "--memory") {
      hyp::Phys_region_spec s;
      ok = hyp::parse_phys_region(v, &s, &err);
      cfg.memory.push_back(s);
    } else if (a == "--s2-kernel") {
      ok = add_range(&cfg.s2_kernel, v, &err);
    } else if (a == "--s2-lk") {
      ok = add_range(&cfg.s2_lk, v, &err);
    } else if (a == "--s1") {
      ok = add_range(&cfg.s1, v, &err);
    } else if (a == "--fail") {
      hyp::Fault f;
      ok = hyp::parse_fault(v, &f, &err);
      cfg.faults.push_back(f);
    } else if (a == "--ddr-reserve-mode") {
      cfg.ddr_reserve_mode = uint32_t(strtoul(v, nullptr, 0));
    } else if (a == "--api-cnt") {
      cfg.api_cnt = uint32_t(strtoul(v, nullptr, 0));
    } else {
      ok = false;
    }
  }
  if (!ok || module.empty() || socket.empty() || cfg.memory.empty()) {
    if (!err.empty()) fprintf(stderr, "hyp_standin: %s\n", err.c_str());
    usage();
    return 2;
  }

  int log_fd = STDOUT_FILENO;
  if (!log_path.empty()) {
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      fprintf(stderr, "hyp_standin: %s: %s\n", log_path.c_str(), strerror(errno));
      return 1;
    }
  }
  cfg.log_sink = [log_fd](const std::string &line) { write_line(log_fd, line); };

  // The stop signals are taken by sigwait below, so no thread sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<hyp::Hypervisor> h = hyp::Hypervisor::create(std::move(cfg), &err);
  int entry = 0;
  if (!h || !h->load(module, &entry, &err)) {
    fprintf(stderr, "hyp_standin: %s\n", err.c_str());
    return 1;
  }
  if (!h->serve(socket, &err)) {
    fprintf(stderr, "hyp_standin: %s\n", err.c_str());
    return 1;
  }
  h->log_line("[hyp] serving hypercalls on " + socket);

  int sig = 0;
  sigwait(&stop, &sig);
  for (const std::string &l : h->model_lines()) h->log_line("[hyp] " + l);
  for (const std::string &l : h->removed_lines()) h->log_line("[hyp] " + l);
  h->log_line("[hyp] stopped");
  return 0;
}
