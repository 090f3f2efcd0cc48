// Requests of wYmap to the root pager.
#include "sigma0_map.h"

#include "kern/ipc.h"

namespace wymap {

namespace {

// The post-map blocks go up to 1 GiB: a 2 GiB block goes as two.
constexpr unsigned Post_map_max_order = 30;

// The send phase was canceled or aborted (codes 6 and 14): the request did
// not reach sigma0 and is sent again.
bool send_phase_canceled(uint64_t code) {
  return (code & ~uint64_t{8}) == kern::Ipc_err::Snd_canceled;
}

// One request with the retry rule: 0, or Sigma0_ipc_failed / Sigma0_not_mapped.
long sigma0_request(const Sigma0_call &s0, uint64_t word, uint64_t fpage, uint64_t window) {
  for (;;) {
    Sigma0_answer a = s0(word, fpage, window);
    if (a.ipc_error != 0) {
      if (send_phase_canceled(a.ipc_error)) continue;
      return Sigma0_ipc_failed;
    }
    return a.items ? 0 : Sigma0_not_mapped;
  }
}

}  // namespace

uint64_t sigma0_map_req_id(bool cached, bool nonsecure) {
  if (nonsecure) return cached ? SIGMA0_REQ_NS_CACHED : SIGMA0_REQ_NS;
  return cached ? SIGMA0_REQ_IOMEM_CACHED : SIGMA0_REQ_IOMEM;
}

Sigma0_call sigma0_ipc(kern::Cap_idx sigma0) {
  return [sigma0](uint64_t word, uint64_t fpage, uint64_t window) {
    kern::Utcb *u = kern::utcb();
    u->mr[0] = word;
    u->mr[1] = fpage;
    u->rcv.ncaps = 0;
    u->rcv.mem_window = window;
    kern::Msg_tag t = kern::ipc_call(sigma0, kern::Msg_tag(kern::Proto::Sigma0, 2));
    u->rcv.mem_window = 0;
    if (t.has_error()) return Sigma0_answer{u->error ? u->error : kern::Ipc_err::Gone, 0};
    // An item counts when the layer delivered it.
    unsigned items = 0;
    for (unsigned i = 0; i < t.items; ++i)
      if (u->mr[t.words + 2 * i] & kern::Item::Received) ++items;
    return Sigma0_answer{0, items};
  };
}

long sigma0_map_phys(const Sigma0_call &s0, uint64_t pa, uint64_t region, uint64_t size,
                     bool cached, bool nonsecure) {
  // (1) 2 MiB pages where the range and the region allow them.
  const uint64_t large = uint64_t{1} << Large_page_order;
  unsigned order = (pa % large == 0 && size % large == 0 && region % large == 0)
                       ? Large_page_order
                       : Page_order;
  const uint64_t page = uint64_t{1} << order;
  // (2) Whole pages only: a block below 4 KiB always ends here.
  if (pa % page || region % page || size % page || size == 0) return Sigma0_misaligned;
  // (3) and (4): page by page, each into the matching page of the region.
  const uint64_t word = sigma0_req_word(sigma0_map_req_id(cached, nonsecure));
  for (uint64_t off = 0; off < size; off += page) {
    long r = sigma0_request(s0, word, kern::Fpage::mem(pa + off, order, kern::Mem_rights::RWX),
                            kern::Fpage::mem(region + off, order, kern::Mem_rights::RWX));
    if (r < 0) return r;
  }
  return 0;
}

unsigned post_map_block_order(uint64_t remaining) {
  for (unsigned k = Post_map_max_order; k > Page_order; --k) {
    uint64_t b = uint64_t{1} << k;
    if (b <= remaining && remaining % b == 0) return k;
  }
  return Page_order;
}

long sigma0_post_map(const Sigma0_call &s0, uint64_t pa, uint64_t size) {
  const uint64_t word = sigma0_req_word(SIGMA0_REQ_POST_MAP);
  while (size) {
    unsigned k = post_map_block_order(size);
    uint64_t b = uint64_t{1} << k;
    long r = sigma0_request(s0, word, kern::Fpage::mem(pa, k, kern::Mem_rights::RWX), 0);
    if (r < 0) return r;
    pa += b;
    size = size > b ? size - b : 0;
  }
  return 0;
}

}  // namespace wymap
