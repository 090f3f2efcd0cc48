// The TEE's benchmarks run from build/ with no setup: the build's ROM
// directory is ./rom unless WY_ROM_DIR names another.
#include <climits>
#include <cstdlib>

#include "bench_main.h"
#include "kern/boot.h"

namespace bench {

void setup() {
  char rom[PATH_MAX];
  if (kern::rom_dir().empty() && realpath("rom", rom)) kern::set_rom_dir(rom);
}

}  // namespace bench
