/*
 * Registers memory with the sysmem service and loads programs out of it. Pa_arena hands out
 * physical ranges, Sysmem turns them into handles, and Loader combines both to create, start and
 * unload a program. Sysmem opens its session on one port and then sends the memory requests under
 * that session on a second. Loader::create has to come before start, which uses the handles and
 * sizes create stored in the Ha_load. Arenas only move forward, so a range is not given back when
 * a later step fails.
 */
#include "fw_sysmem.h"

#include <cstring>

namespace fwc {

uint64_t Pa_arena::take(uint64_t len, uint64_t align) {
  // Rounds the address, not the offset, up to align, a power of two: base 0x1000, next 0x10 and
  // align 0x1000 give 0x2000, offset 0x1000.
  uint64_t at = (base + next + align - 1) & ~(align - 1);
  // at < base catches a wrapped sum, and comparing len with the room left avoids another. 0 means
  // failure and leaves next as it was.
  if (len == 0 || at < base || at - base > size || len > size - (at - base)) return 0;
  next = at - base + len;
  return at;
}

Pa_arena chunk_arena() {
  // Starts past the kernel's part of the carve-out, and the size shrinks by the same amount.
  return {Chunk_carveout_pa + Chunk_kernel_part, Chunk_carveout_size - Chunk_kernel_part, 0};
}

Pa_arena dram_arena(Nw &nw) {
  // Called for its effect: it fills in the address and size read below. Without DRAM the size
  // stays 0 and each take fails.
  nw.dram();
  return {nw.dram_pa(), nw.dram_size(), 0};
}

shm_pa_entry pa_entry(uint64_t pa, uint32_t pages) { return {uint32_t(pa >> 32), uint32_t(pa), pages}; }

// --- Sysmem ------------------------------------------------------------------------------

std::unique_ptr<Sysmem> Sysmem::open(Nw &nw, uint32_t ms) {
  auto s = std::make_unique<Sysmem>();
  s->ms_ = ms;
  s->sys_ = nw.connect(SYSMEM_SYS_PORT);
  if (!s->sys_ || !s->sys_->wait_ready(ms)) return nullptr;
  // The session comes before the memory port because call() stamps it on the requests sent there.
  s->session_ = s->create_session();
  if (s->session_ == 0) return nullptr;
  s->mem_ = nw.connect(SYSMEM_MEM_PORT);
  if (!s->mem_ || !s->mem_->wait_ready(ms)) return nullptr;
  return s;
}

int Sysmem::call(vq_msg *m, bool keep_session) {
  // keep_session lets a caller send a session of its own choosing.
  if (!keep_session) m->session = session_;
  return mem_->call(*m, m, ms_);
}

int Sysmem::call_sys(vq_msg *m) { return sys_->call(*m, m, ms_); }

uint32_t Sysmem::create_session(const std::string &port) {
  vq_msg m = request(0, TZCMD_SYS_SESSION_CREATE, SYSMEM_TYPES_SESSION_CREATE);
  // Names are cut to 32 bytes. A result of 0 means no session.
  const size_t n = port.size() < 32 ? port.size() : 32;
  memcpy(m.payload, port.data(), n);
  m.params[0].mem.size = uint32_t(n);
  m.payload_size = uint32_t(n);
  if (call_sys(&m) < int(VQ_MSG_HEADER)) return 0;
  return m.params[1].value.a;
}

uint32_t Sysmem::close_session() { return close_session(session_); }

uint32_t Sysmem::close_session(uint32_t session) {
  vq_msg m = request(session_, TZCMD_SYS_SESSION_CLOSE, SYSMEM_TYPES_ONE_VALUE);
  m.params[0].value.a = session;
  // Preset to the error value, so an answer that leaves b alone reads as a failure.
  m.params[0].value.b = 0xFFFFFFFF;
  if (call_sys(&m) < int(VQ_MSG_HEADER)) return 0xFFFFFFFF;
  return m.params[0].value.b;
}

uint32_t Sysmem::register_entries(uint32_t command, const std::vector<shm_pa_entry> &entries, uint32_t num_of_pa,
                                  uint32_t region_id, std::vector<vq_msg> *replies) {
  auto send = [&](vq_msg &m) {
    if (call(&m) < int(VQ_MSG_HEADER)) return false;
    if (replies) replies->push_back(m);
    return true;
  };
  // Rounds 0, 1, ...: the entries spread over the three lists of each.
  size_t at = 0;
  uint32_t round = 0;
  // Runs at least once, so an empty list still sends round 0 with three empty lists.
  do {
    vq_msg m = request(session_, command, SYSMEM_TYPES_ROUND);
    size_t n = entries.size() - at < SYSMEM_ROUND_ENTRIES ? entries.size() - at : SYSMEM_ROUND_ENTRIES;
    size_t off = 0;
    for (int p = 0; p < 3; ++p) {
      // Ten entries split as (10+2)/3 = 4, then (6+1)/2 = 3, then 3.
      size_t take = (n + (2 - p)) / (3 - p);  // an even spread of what is left
      memcpy(m.payload + off, entries.data() + at, take * sizeof(shm_pa_entry));
      m.params[p].mem.size = uint32_t(take * sizeof(shm_pa_entry));
      off += take * sizeof(shm_pa_entry);
      at += take;
      n -= take;
    }
    m.payload_size = uint32_t(off);
    m.params[3].value.a = round++;
    // The caller's count goes out unchanged in each round. register_range passes pages here, not
    // entries: one entry may cover many pages.
    m.params[3].value.b = num_of_pa;
    if (!send(m)) return 0;
  } while (at < entries.size());
  // Round -99.
  vq_msg last = request(session_, command, SYSMEM_TYPES_ROUND);
  last.params[3].value.a = SYSMEM_ROUND_LAST;
  last.params[3].value.b = region_id;
  if (!send(last)) return 0;
  // The call has overwritten last with the reply, so this is the service's value, no longer the
  // round number.
  return last.params[3].value.a;
}

uint32_t Sysmem::register_range(uint32_t command, uint64_t pa, uint64_t size, uint32_t region_id) {
  const uint32_t pages = uint32_t((size + SYSMEM_PAGE - 1) / SYSMEM_PAGE);
  return register_entries(command, {pa_entry(pa, pages)}, pages, region_id);
}

uint32_t Sysmem::alloc_chunk_mem(uint32_t region, uint32_t size, uint32_t align, bool zero) {
  vq_msg m = request(session_, zero ? TZCMD_MEM_SECUREMULTICHUNKMEM_ZALLOC : TZCMD_MEM_SECUREMULTICHUNKMEM_ALLOC,
                     SYSMEM_TYPES_ALLOC);
  m.params[0].value.a = align;
  m.params[1].value = {size, region};
  if (call(&m) < int(VQ_MSG_HEADER)) return 0;
  return m.params[2].value.a;
}

uint32_t Sysmem::chunk_memory(Pa_arena &chunk, uint32_t size, uint64_t region_bytes) {
  // Rounds up to 64 KiB: 0x12345 becomes 0x20000. A region_bytes of 0 means the region is sized
  // from the chunk itself.
  const uint64_t span = ((region_bytes ? region_bytes : size) + 0xFFFF) & ~uint64_t(0xFFFF);
  const uint64_t pa = chunk.take(span);
  // A failed step yields 0 and skips the later ones, so the caller has a single value to test.
  const uint32_t region = pa ? register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, pa, span) : 0;
  return region ? alloc_chunk_mem(region, size) : 0;
}

uint32_t Sysmem::one_value(uint32_t command, uint32_t value) {
  vq_msg m = request(session_, command, SYSMEM_TYPES_ONE_VALUE);
  m.params[0].value = {value, 0xFFFFFFFF};
  if (call(&m) < int(VQ_MSG_HEADER)) return 0xFFFFFFFF;
  return m.params[0].value.b;
}

// --- Loader -------------------------------------------------------------------------------

bool Loader::connect() {
  dl_ = nw_.connect(DL_PORT);
  return dl_ && dl_->wait_ready(ms_);
}

int Loader::call(vq_msg *m) { return dl_->call(*m, m, ms_); }

bool Loader::create(const std::vector<uint8_t> &container, const std::string &name, Ha_load *out, vq_msg *reply,
                    uint32_t chunk_bytes, uint32_t length) {
  *out = {};
  // (1) The container in the normal world's DRAM, registered as shared
  // memory; a chunk region and chunk memory to load it into.
  const uint64_t bytes = container.empty() ? SYSMEM_PAGE : container.size();
  const uint64_t pa = dram_.take(bytes);
  uint8_t *dram = nw_.dram();
  if (!pa || !dram) return false;
  memcpy(dram + (pa - nw_.dram_pa()), container.data(), container.size());
  out->shm = mem_.register_range(TZCMD_MEM_SHAREDMEM_REG, pa, bytes);
  const uint32_t chm_bytes = chunk_bytes ? chunk_bytes : uint32_t(bytes);
  const uint64_t region_bytes = (uint64_t(chm_bytes) + SYSMEM_PAGE - 1) / SYSMEM_PAGE * SYSMEM_PAGE;
  const uint64_t cpa = chunk_.take(region_bytes);
  if (!out->shm || !cpa) return false;
  out->region = mem_.register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, cpa, region_bytes);
  out->image_chm = out->region ? mem_.alloc_chunk_mem(out->region, chm_bytes) : 0;
  if (!out->image_chm) return false;
  // (2)
  out->length = length ? length : uint32_t(container.size());
  vq_msg m = request(mem_.session(), TZCMD_DL_CREATE_HA, DL_TYPES_HA);
  m.params[0].value = {out->shm, out->image_chm};
  // b goes out as Unset and comes back as the program's handle; still Unset means it was not
  // created.
  m.params[1].value = {out->length, Unset};
  const size_t n = name.size();
  memcpy(m.payload, name.data(), n < VQ_MAX_PAYLOAD ? n : VQ_MAX_PAYLOAD);
  m.params[2].mem.size = uint32_t(n);
  m.payload_size = uint32_t(n);
  m.params[3].value = {Unset, Unset};
  if (call(&m) < int(VQ_MSG_HEADER)) return false;
  // Copied before the handle is tested, so a caller can examine a refusal too.
  if (reply) *reply = m;
  if (m.params[1].value.b == Unset) return false;
  out->ha = m.params[1].value.b;
  out->stack_size = m.params[3].value.a;
  out->heap_size = m.params[3].value.b;
  return true;
}

uint32_t Loader::start(Ha_load *h, vq_msg *reply) {
  // (3) One region for both, each part its own chunk memory.
  const uint64_t stack = (uint64_t(h->stack_size) + SYSMEM_PAGE - 1) / SYSMEM_PAGE * SYSMEM_PAGE;
  const uint64_t heap = (uint64_t(h->heap_size) + SYSMEM_PAGE - 1) / SYSMEM_PAGE * SYSMEM_PAGE;
  // One page of stack and two of heap take a single range of three pages.
  const uint64_t cpa = chunk_.take(stack + heap);
  if (cpa) h->stack_region = mem_.register_range(TZCMD_MEM_APPEND_MULTI_CHUNKMEM, cpa, stack + heap);
  if (h->stack_region) {
    h->stack_chm = mem_.alloc_chunk_mem(h->stack_region, uint32_t(stack));
    h->heap_chm = mem_.alloc_chunk_mem(h->stack_region, uint32_t(heap));
  }
  // (4)
  vq_msg m = request(mem_.session(), TZCMD_DL_START_HA, DL_TYPES_HA);
  m.params[0].value = {h->stack_chm, h->heap_chm};
  m.params[1].value = {h->image_chm, h->ha};
  m.params[3].value = {Unset, 0};
  if (call(&m) < int(VQ_MSG_HEADER)) return 0xFFFFFFFF;
  if (reply) *reply = m;
  return m.params[3].value.a;
}

uint32_t Loader::unload(uint32_t ha) {
  vq_msg m = request(mem_.session(), TZCMD_DL_UNLOAD_HA, DL_TYPES_UNLOAD);
  m.params[0].value = {ha, Unset};
  if (call(&m) < int(VQ_MSG_HEADER)) return 0xFFFFFFFF;
  // b was sent as Unset, so an answer that does not fill it in cannot pass for 0.
  return m.params[0].value.b;
}

}  // namespace fwc
