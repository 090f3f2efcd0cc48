// The checks the hypervisor stand-in makes of a module's ELF image before
// it maps it: an executable for this machine, exactly one loadable segment,
// at the module's address, whose bytes lie in the file; an entry inside
// that segment, executable, equal to the one the manifest names; and a
// manifest in its section, of the expected UUID, with no normal-world entry.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "hyp/hkp_module.h"

namespace hyp {

struct Module_image {
  uint64_t vaddr = 0;   // the segment
  uint64_t memsz = 0;
  uint64_t offset = 0;  // its bytes in the file
  uint64_t filesz = 0;
  uint32_t flags = 0;   // PF_R / PF_W / PF_X
  uint64_t entry = 0;
  hkp_app_manifest_t manifest{};
};

// The largest segment the stand-in maps.
constexpr uint64_t Module_max_size = 16u << 20;

bool check_module_image(const std::vector<uint8_t> &image, uint64_t base, const uuid_t &uuid,
                        Module_image *out, std::string *error);

}  // namespace hyp
