// nw_make_boot_values <file>: writes the boot values of a running TEE with
// a random device secret and RPMB key. A file that is already there and
// reads well is kept, as a device keeps its secret: the derived keys of
// what a running system stored stay the same across builds.
#include <cstdio>
#include <string>

#include "nw/boot_values_file.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: nw_make_boot_values <file>\n");
    return 2;
  }
  nw::Boot_values v = nw::Boot_values::defaults();
  std::string err;
  if (nw::read_boot_values(argv[1], v, err)) return 0;
  if (!nw::random_boot_values(v)) {
    fprintf(stderr, "nw_make_boot_values: no random bytes\n");
    return 1;
  }
  if (!nw::write_boot_values(argv[1], v)) {
    fprintf(stderr, "nw_make_boot_values: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
