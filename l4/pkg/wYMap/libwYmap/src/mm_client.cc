// Client side of the memory-map protocol: reserve, then per block
// MAP_OP_MAP (the pages arrive in our window) and MAP_OP_FREE (the server
// lets go of its emptied region).
#include "mm_client.h"

#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "map_request.h"
#include "mm_layout.h"
#include "wy_log.h"

namespace wymap {

namespace {

// One request; the reply replaces the registers.
kern::Msg_tag send_request(kern::Cap_idx server, const map_request &req, uint64_t window) {
  kern::Utcb *u = kern::utcb();
  map_request_store(req, u->mr);
  u->rcv.ncaps = 0;
  u->rcv.mem_window = window;
  kern::Msg_tag t = kern::ipc_call(server, kern::Msg_tag(0, Map_request_words));
  u->rcv.mem_window = 0;
  return t;
}

// A failed IPC counts as -2000 minus its code, a nonzero label as itself.
long request_result(kern::Msg_tag t) {
  if (t.has_error()) return kern::ipc_error_result(kern::utcb()->error);
  return long(t.label);
}

// True when the last reply carried a memory item that landed in our window.
bool block_received(kern::Msg_tag t) {
  const kern::Utcb *u = kern::utcb();
  return t.items >= 1 && (u->mr[t.words] & kern::Item::Received) &&
         kern::Fpage::is_mem(u->mr[t.words + 1]);
}

// One block: its pages land at `dest`.
long do_map(const char *name, uint64_t pa, uint64_t attr, unsigned order, uint64_t dest) {
  // (1) The server's gate, looked up afresh for every block.
  kern::Cap_idx server = kern::get_cap(name);
  if (kern::cap_is_invalid(server) || !kern::cap_valid(server)) {
    WY_LOG_ERR("do_map: fail to get server cap[%s]\n\n", name);
    return -1;
  }
  // (2) MAP_OP_MAP with a receive window of the block's order.
  kern::Msg_tag t = send_request(server, {MAP_OP_MAP, 0, pa, attr, order},
                                 kern::Fpage::mem(dest, order, kern::Mem_rights::RW));
  if (long r = request_result(t)) return r;
  if (t.words < 1) return kern::Short_reply;
  const uint64_t server_region = kern::utcb()->mr[0];
  const bool received = block_received(t);
  // (3) MAP_OP_FREE: the server's region is empty now.
  t = send_request(server, {MAP_OP_FREE, 0, server_region, order, order}, 0);
  if (long r = request_result(t)) return r;
  // A reply that granted nothing into our window is no mapping.
  return received ? 0 : kern::Short_reply;
}

void unmap_blocks(uint64_t region, unsigned order, uint64_t count) {
  const uint64_t b = uint64_t{1} << order;
  for (uint64_t i = 0; i < count; ++i)
    kern::rm_unmap(kern::Fpage::mem(region + i * b, order, kern::Mem_rights::RWX));
}

}  // namespace

int map_region(const char *server, uint64_t pa, uint32_t size, uint64_t attr, Mm_mapping &m) {
  // (1) The address and size the caller may name.
  if (pa > Mm_pa_max) {
    WY_LOG_ERR("Input physical addr is invalid[0x%llx]\n\n", (unsigned long long)pa);
    return -1;
  }
  if (size == 0) {
    WY_LOG_ERR("Input size is invalid[0x%x]\n\n", size);
    return -1;
  }
  // (2), (3) The blocks that cover the range.
  const Mm_blocks cover = mm_cover(pa, size);
  const uint64_t b = uint64_t{1} << cover.order;

  // (4) One region for all of them, aligned to a block.
  void *area = nullptr;
  long r = kern::rm_reserve_area(&area, cover.length, kern::Rm_flags::Search, cover.order);
  if (r < 0) {
    WY_LOG_ERR("reserve area failed! err=%ld\n\n", r);
    return -2;
  }
  const uint64_t region = reinterpret_cast<uint64_t>(area);

  // (5) Block by block, in address order.
  for (uint64_t i = 0; i < cover.count; ++i) {
    r = do_map(server, cover.start + i * b, attr, cover.order, region + i * b);
    if (r != 0) {
      // (6) Nothing stays behind: the blocks so far, the failing one too
      // (its pages may have arrived), and the region.
      WY_LOG_ERR("do_map failed. err=%ld\n\n", r);
      unmap_blocks(region, cover.order, i + 1);
      WY_LOG_ERR("map memory failed! err=%ld\n\n", r);
      kern::rm_free_area(area);
      return -3;
    }
  }

  // (7) The record of the mapping.
  m.pa = pa;
  m.size = size;
  m.va = region + (pa - cover.start);
  m.attr = attr;
  m.order = cover.order;
  m.start = cover.start;
  m.region = region;
  m.blocks = cover.count;
  return 0;
}

void unmap_region(const Mm_mapping &m) {
  // A failure of the kernel here is not reported.
  unmap_blocks(m.region, unsigned(m.order), m.blocks);
  kern::rm_free_area(reinterpret_cast<void *>(m.region));
}

}  // namespace wymap
