// The last step of a TA image build: the program header that carries the
// TA's manifest.
//
// A TA image is a host ELF shared object that exports its manifest record
// Ta_cfg as the data symbol _ta_cfg. The launch finds the record through a
// program header of type 0x60000014 (L4_AUX) whose contents is a sequence of
// auxiliary records; ta_image_add_manifest adds that header over the bytes of
// _ta_cfg, so the header and the symbol are one record:
//   - the header table is copied to the end of the file with one more entry
//     (a header table need not lie in a loaded segment; the host's dynamic
//     loader reads it from the file), or an L4_AUX header already present is
//     rewritten in place;
//   - the header covers exactly the record's length (80 bytes, 88 for
//     cfg_version 2) at the symbol's file offset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Ldr {

// Adds (or rewrites) the L4_AUX header of the TA image in `elf`. Returns ""
// on success, else what is wrong with the image; `elf` is then unchanged.
std::string ta_image_add_manifest(std::vector<uint8_t> &elf);

}  // namespace Ldr
