// ned_init: the init stand-in program. ned_init [--exit-with <program>]
// [--rom <dir>] <description>. SIGTERM or SIGINT ends the programs it
// started, then init.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "init.h"
#include "kern/boot.h"
#include "kern/task.h"

namespace {

// SIGTERM and SIGINT: the handler only writes to a pipe that a thread reads.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int sig) {
  char c = char(sig);
  (void)!::write(stop_pipe[1], &c, 1);
}

}  // namespace

int main(int argc, char **argv) {
  if (::pipe2(stop_pipe, O_CLOEXEC) == 0) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  }

  std::string exit_with, file, rom;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--exit-with") && i + 1 < argc) exit_with = argv[++i];
    else if (!strcmp(argv[i], "--rom") && i + 1 < argc) rom = argv[++i];
    else file = argv[i];
  }
  if (file.empty()) {
    fprintf(stderr, "usage: ned_init [--exit-with <program>] [--rom <dir>] <description>\n");
    return 2;
  }
  std::ifstream in(file);
  if (!in) {
    fprintf(stderr, "init: cannot read %s\n", file.c_str());
    return 2;
  }
  kern::init::Description d;
  std::string err;
  if (!kern::init::parse(in, d, err)) {
    fprintf(stderr, "init: %s: %s\n", file.c_str(), err.c_str());
    return 2;
  }
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string bin = n > 0 ? std::string(self, size_t(n)) : std::string(".");
  bin = bin.substr(0, bin.rfind('/'));
  // The ROM file system: --rom, else WY_ROM_DIR, else the build's rom/
  // beside bin/.
  if (rom.empty() && kern::rom_dir().empty()) rom = bin.substr(0, bin.rfind('/')) + "/rom";
  if (!rom.empty()) kern::set_rom_dir(rom);
  kern::init::System sys(d, bin);
  if (sys.boot() < 0) return 1;
  std::thread([&] {
    char c;
    while (::read(stop_pipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    sys.stop();
  }).detach();
  long v = sys.serve(exit_with);
  return v == -1 ? 0 : int(v & 0xFF);
}
