// Reading a TA's manifest Ta_cfg out of its image: the ELF header check and
// the auxiliary records of every L4_AUX program header.
//
// An auxiliary record: u64 type, u64 length (of the whole record, these 16
// bytes included); a record of type 0 (or of length 0) ends the sequence.
// Each record of type 0xE0 replaces the manifest read so far: 88 bytes when
// its cfg_version is 2, else 80 (cap_mask then reads as 0), cleared first
// and copied only when that many bytes lie inside the segment.
#pragma once

#include <cstdint>

#include "kern/types.h"
#include "program_mem.h"
#include "ta_cfg.h"

namespace KtaLoader {

// Walks the records of one segment of `len` bytes into `cfg`.
void scan_aux_records(const uint8_t *seg, uint64_t len, Ta_cfg &cfg);

// The manifest of `image`, all zero when it has none. Maps only the header
// page, a program header table outside it and each L4_AUX segment, and
// unmaps them again. Raises Runtime_error -22 "not an ELF binary" for an
// image of another kind, class, byte order or machine, and the mapping's
// error when a part of the image cannot be mapped.
Ta_cfg read_manifest(Ldr::Program_mem &mem, kern::Cap_idx image);

}  // namespace KtaLoader
