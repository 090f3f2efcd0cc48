// ned_init: the init stand-in program. ned_init [--exit-with <program>]
// [--rom <dir>] <description>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "init.h"
#include "kern/boot.h"
#include "kern/task.h"

int main(int argc, char **argv) {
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
  long v = sys.serve(exit_with);
  return int(v & 0xFF);
}
