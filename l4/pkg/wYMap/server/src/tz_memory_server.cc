// The memory-map service: MAP_OP_MAP reserves a region, has sigma0 map the
// physical block into it and grants the region to the client; MAP_OP_FREE
// frees the emptied region afterwards.
#include "tz_memory_server.h"

#include <cstring>

#include "kern/caps.h"
#include "kern/mem.h"
#include "wy_log.h"

namespace wymap {

namespace {

// Block size and region alignment of a request.
uint64_t block_size(uint64_t order) { return uint64_t{1} << (order & 31); }
unsigned block_order(uint64_t order) { return unsigned(order & 31); }
unsigned region_align(uint64_t order) { return unsigned(order & 0xFF); }

// Removes whatever pages a region still holds from this task.
void unmap_region(uint64_t region, unsigned order) {
  kern::rm_unmap(kern::Fpage::mem(region, order, kern::Mem_rights::RWX));
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

kern::Msg_tag TZ_memory_server::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  // The request is read once, here; the sigma0 calls reuse the registers.
  const map_request req = map_request_load(kern::utcb()->mr, tag.words);
  switch (req.op) {
    case MAP_OP_MAP: return map_block(req, ios);
    case MAP_OP_FREE: return free_region(req);
    default: return kern::Msg_tag(kern::Err::Nosys);
  }
}

// A block the client may have: naturally aligned, inside one region of the
// physical map and, on "wymap_map_ns", normal-world memory asked for as
// non-secure. 0 or the reply label of the refusal: -13, the label of a
// range sigma0 does not map, so that a client sees one answer for every
// range it may not have, whichever check refused it.
long TZ_memory_server::check_range(uint64_t pa, uint64_t size, uint64_t attr) const {
  if (pa & (size - 1)) {
    WY_LOG_ERR("physical addr 0x%llx is not aligned to its block size 0x%llx\n\n",
               (unsigned long long)pa, (unsigned long long)size);
    return kern::Err::Access;
  }
  std::optional<kern::Phys_region> r = kern::phys_find(pa, size);
  if (!r) {
    WY_LOG_ERR("physical range 0x%llx+0x%llx is not in the physical map\n\n",
               (unsigned long long)pa, (unsigned long long)size);
    return kern::Err::Access;
  }
  const bool secure = r->kind != kern::Phys_kind::Normal_world || !(attr & MAP_ATTR_NONSECURE);
  if (nonsecure_only_ && secure) {
    WY_LOG_ERR("secure mapping of 0x%llx+0x%llx refused on %s\n\n", (unsigned long long)pa,
               (unsigned long long)size, Service_nonsecure);
    return kern::Err::Access;
  }
  return 0;
}

kern::Msg_tag TZ_memory_server::map_block(const map_request &req, kern::Ipc_stream &ios) {
  const uint64_t pa = req.addr, attr = req.attr, size = block_size(req.order);
  const unsigned order = block_order(req.order);
  if (long r = check_range(pa, size, attr); r < 0) return kern::Msg_tag(r);

  // (1) A region of the block's size in our own address space.
  void *area = nullptr;
  long r = kern::rm_reserve_area(&area, size, kern::Rm_flags::Search, region_align(req.order));
  if (r < 0) {
    WY_LOG_ERR("reserve area failed! err=%ld\n\n", r);
    return kern::Msg_tag(kern::Err::Nosys);
  }
  const uint64_t region = reinterpret_cast<uint64_t>(area);

  // (2) sigma0 maps the physical pages into it. Pages mapped before a
  // failure leave with the region.
  const bool cached = !(attr & MAP_ATTR_UNCACHED);
  const bool nonsecure = attr & MAP_ATTR_NONSECURE;
  r = sigma0_map_phys(sigma0_, pa, region, size, cached, nonsecure);
  if (r == 0) {
    // (3) Post-map over the whole range.
    r = sigma0_post_map(sigma0_, pa, size);
  }
  if (r < 0) {
    WY_LOG_ERR("map memory failed! err=%ld\n\n", r);
    unmap_region(region, order);
    kern::rm_free_area(area);
    return kern::Msg_tag(kern::Err::Access);
  }

  // (4) Grant the region: the pages leave us for the client's window. Never
  // with the execute right.
  granted_[region] = order;
  const uint8_t rights = uint8_t(attr & (MAP_ATTR_READ | MAP_ATTR_WRITE));
  ios.put<uint64_t>(region);
  ios.put_mem(0, kern::Fpage::mem(region, order, rights), cached, true);
  return ios.tag(0);
}

kern::Msg_tag TZ_memory_server::free_region(const map_request &req) {
  // Only a region this service granted; anything else is answered alike.
  auto it = granted_.find(req.addr);
  if (it != granted_.end()) {
    unmap_region(it->first, it->second);
    kern::rm_free_area(reinterpret_cast<void *>(it->first));
    granted_.erase(it);
  }
  return kern::Msg_tag(0);
}

// ---------------------------------------------------------------------------
// Service thread
// ---------------------------------------------------------------------------

void *TZ_memory_thread(void *arg) {
  const char *name = static_cast<const char *>(arg);
  // (1) A missing "sigma0" leaves the invalid capability: every map fails.
  kern::Cap_idx sigma0 = kern::get_cap("sigma0");
  const bool nonsecure_only = strcmp(name, Service_nonsecure) == 0;
  // (2) The gate of our name, bound to this thread.
  kern::Registry registry;
  TZ_memory_server server(sigma0_ipc(sigma0), nonsecure_only);
  if (kern::cap_is_invalid(registry.register_obj(&server, name)))
    WY_LOG_ERR("Couldn't register TZ_memory service(%s) !!!\n", name);
  // (3) One request at a time, for ever.
  registry.loop();
  return nullptr;
}

}  // namespace wymap
