// Requests of wYmap to the root pager "sigma0": map a physical range into a
// region of the server's own address space, and announce a finished mapping
// (post-map).
#pragma once

#include <cstdint>
#include <functional>

#include "kern/types.h"

namespace wymap {

// Request ids; the request word is the sigma0 request prefix plus the id.
constexpr uint64_t SIGMA0_REQ_PREFIX = ~uint64_t{0xFF};
constexpr uint64_t SIGMA0_REQ_IOMEM_CACHED = 0x80;  // secure, cached
constexpr uint64_t SIGMA0_REQ_IOMEM = 0x70;         // secure, uncached
constexpr uint64_t SIGMA0_REQ_NS_CACHED = 0x50;     // non-secure, cached
constexpr uint64_t SIGMA0_REQ_NS = 0x40;            // non-secure, uncached
constexpr uint64_t SIGMA0_REQ_POST_MAP = 0xE0;

constexpr uint64_t sigma0_req_word(uint64_t id) { return SIGMA0_REQ_PREFIX | id; }
uint64_t sigma0_map_req_id(bool cached, bool nonsecure);

// What one sigma0 exchange answered: the IPC error code (0 when the call
// went through) and how many items the reply carried.
struct Sigma0_answer {
  uint64_t ipc_error = 0;
  unsigned items = 0;
};

// One sigma0 exchange: request word, physical flexpage, receive window (0
// for none). The server's own form calls the "sigma0" capability; tests
// script it.
using Sigma0_call = std::function<Sigma0_answer(uint64_t word, uint64_t fpage, uint64_t window)>;
Sigma0_call sigma0_ipc(kern::Cap_idx sigma0);

// Results of the two operations below.
constexpr long Sigma0_misaligned = -1;  // range, region or size not a multiple of the page
constexpr long Sigma0_ipc_failed = -2;
constexpr long Sigma0_not_mapped = -3;  // the answer carried no map item

// Largest page sigma0 is asked for: 2 MiB (order 21); otherwise 4 KiB pages.
constexpr unsigned Large_page_order = 21;
constexpr unsigned Page_order = 12;

// Maps [pa, pa + size) page by page into the region at `region`.
long sigma0_map_phys(const Sigma0_call &s0, uint64_t pa, uint64_t region, uint64_t size,
                     bool cached, bool nonsecure);

// Sends SIGMA0_REQ_POST_MAP over [pa, pa + size) in blocks of order 12 to
// 30 (see post_map_block_order).
long sigma0_post_map(const Sigma0_call &s0, uint64_t pa, uint64_t size);

// Order of the next post-map block for `remaining` bytes: the largest k of
// 12..30 with 2^k <= remaining that divides it, 12 when none larger does.
unsigned post_map_block_order(uint64_t remaining);

}  // namespace wymap
