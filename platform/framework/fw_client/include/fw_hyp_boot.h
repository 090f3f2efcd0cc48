// The normal world's start on the hypervisor: its boot code reads the
// board's reserved memory, writes it as tables into its own DRAM and asks
// the hypervisor's unmap module to remove the blocks from its stage-2 map.
//
// The hypervisor runs beside the framework kernel (configuration keyword
// "hypervisor") over the same normal-world DRAM, so a table written here
// through the client's mapping is what the module reads at its physical
// address. Hypercalls go to the hypervisor's socket, DIR/hyp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fw_client.h"
#include "hyp/hvc.h"

namespace fwc {

// One block of the board's reserved memory.
struct Reserved_block {
  std::string name;
  uint64_t pa = 0, size = 0;
  uint32_t mapping = 0;  // non-zero: the block stays mapped
};

// The board's reserved memory as the framework kernel in `dir` describes it
// (control command "reserved-memory"), in table order. False with the
// reason when it cannot be read.
bool read_reserved_memory(const std::string &dir, std::vector<Reserved_block> *out, std::string *err);

// Where the boot code writes its tables: the last 64 KiB of the normal
// world's DRAM, the reserved blocks at its start, the protection regions
// 32 KiB further.
constexpr uint64_t Boot_tables_size = 0x10000;
constexpr uint64_t Boot_emi_offset = 0x8000;

struct Hyp_call {
  hyp::Hvc_request req{};
  hyp::Hvc_answer answer{};
};

struct Hyp_boot {
  Hyp_call mblock, query, emi;
};

// The hypercalls the normal world issues at start, in this order, on one
// connection to the hypervisor at `socket`:
//   (1) 0x84000001 with the blocks as `reserved_t` entries (x6 = `dump`);
//   (2) 0x84000002 on the same table for the middle of the first block;
//   (3) 0x84000003 with the blocks that do not stay mapped as enabled
//       `unmap_region` entries, numbered from 0 (x6 = `dump`); the module
//       runs one unmap request only, so it answers {1, 0x84000001}.
// False with the reason when the DRAM, room for a table or the hypervisor
// cannot be reached; every answer is in `out`.
bool hyp_boot(Nw &nw, const std::string &socket, const std::vector<Reserved_block> &blocks, uint64_t dump,
              Hyp_boot *out, std::string *err);

}  // namespace fwc
