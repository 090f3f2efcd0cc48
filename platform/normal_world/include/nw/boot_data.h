// What the secure monitor places in secure memory for the storage server
// before the TEE starts, and the answers of the calls that point at it.
//
//   TEE parameter page (Secure_layout::param_page), block at +512:
//     tagged list: {"GAT" header} {0x20 0x53 0x53, 44: RPMB key 32, u32 size,
//     u32 reliable-write count, u32 set-key flag} {"TAG" end}
//     fixed layout: key +44, size +76, reliable-write count +116
//   argument block (arg_page +0): u32 0x434d4254, device records at +68
//     (5 x 32), u32 chip id at +236
//   key block (arg_page +0x800): u32 0x434d4254, device secret +40 (length
//     u32 +92), hardware id +56 (length u32 +88), u32 PSN length +96, PSN +100
//   root of trust: 128 bytes in four chunks of 32 handed out by cursor; the
//     last eight bytes of each chunk are the cursor of the next.
#pragma once

#include <array>
#include <cstdint>

#include "nw/config.h"

namespace nw {

constexpr uint32_t Boot_magic = 0x434d4254;

// Adds the region "monitor_boot" (if the map does not have it) and writes
// the three blocks. False when the region cannot be made.
bool write_boot_data(const Secure_layout &where, const Boot_values &v);

// mem_start for HVN_SIP_TEE_QUERY: the parameter page / 64.
uint64_t tee_query_mem_start(const Secure_layout &where);

// HVN_SIP_GET_ROOT_OF_TRUST_AARCH32: the chunk that `cursor` names, as four
// words (all zero for a cursor that names none).
std::array<uint64_t, 4> root_of_trust_chunk(const Boot_values &v, uint64_t cursor);

}  // namespace nw
