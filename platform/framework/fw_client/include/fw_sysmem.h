// The normal world's drivers of the system and memory service and of the
// dynamic-loading service, as fw_client plays them:
//
//   Sysmem   a session from the broker "com.halvorn.velquin.srv.sys" first,
//            then the memory commands on "com.halvorn.velquin.srv.mem" with
//            that session: registration rounds of 12-byte page-list entries
//            (shared memory, chunk regions), allocations, releases
//   Loader   the loading sequence on "com.halvorn.velquin.srv.DL": the
//            container registered as shared memory and given chunk memory,
//            CREATE, chunk memory for the stack and heap, START, UNLOAD
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fw_client.h"
#include "vq_dl_proto.h"
#include "vq_sysmem_proto.h"

namespace fwc {

// Physical ranges handed out in order (the normal world's DRAM, the chunk
// carve-out).
struct Pa_arena {
  uint64_t base = 0, size = 0, next = 0;
  // len bytes at `align`; 0 when there is no room.
  uint64_t take(uint64_t len, uint64_t align = 4096);
};

// The chunk carve-out as the platform places it for both worlds (fwkernel's
// default map); its first 2 MiB hold the kernel's own cell-info buffer. The
// normal world names its pages in registrations but never maps them.
constexpr uint64_t Chunk_carveout_pa = 0x60000000;
constexpr uint64_t Chunk_carveout_size = 0x08000000;
constexpr uint64_t Chunk_kernel_part = 0x200000;
Pa_arena chunk_arena();
Pa_arena dram_arena(Nw &nw);

class Sysmem {
 public:
  // Connects to the broker, creates a session for the memory port and
  // connects to it; null when any step fails.
  static std::unique_ptr<Sysmem> open(Nw &nw, uint32_t ms = 10000);
  // The driver goes; its session stays open (closing it releases).
  ~Sysmem() = default;

  uint32_t session() const { return session_; }
  // One request on the memory port, its session this one unless the message
  // names another; the reply in place. The reply's length, or < 0.
  int call(vq_msg *m, bool keep_session = false);
  // One request on the broker.
  int call_sys(vq_msg *m);

  // Every round of a registration of `command` (0, 23, 31): the entries,
  // SYSMEM_ROUND_ENTRIES at most per round over p0, p1 and p2, numOfPA in
  // p3.b of each, then round -99 with the region id. p3.a of the last
  // answer (0 when the registration failed); the answers in *replies.
  uint32_t register_entries(uint32_t command, const std::vector<shm_pa_entry> &entries, uint32_t num_of_pa,
                            uint32_t region_id = 0, std::vector<vq_msg> *replies = nullptr);
  // [pa, pa + size) as one entry, numOfPA its 4 KiB pages.
  uint32_t register_range(uint32_t command, uint64_t pa, uint64_t size, uint32_t region_id = 0);
  // Command 25 (26 when zero): p2.a, the handle of the memory or 0.
  uint32_t alloc_chunk_mem(uint32_t region, uint32_t size, uint32_t align = 0, bool zero = false);
  // A chunk region of the pages of `region_bytes` (rounded up to 64 KiB)
  // taken from `chunk`, and `size` bytes of chunk memory in it: the
  // memory's handle, or 0.
  uint32_t chunk_memory(Pa_arena &chunk, uint32_t size, uint64_t region_bytes = 0);
  // A command of one value (1, 3, 24, 27, 32): the status in p0.b.
  uint32_t one_value(uint32_t command, uint32_t value);
  // TZCMD_SYS_SESSION_CLOSE of this session, or of `session`: p0.b.
  uint32_t close_session();
  uint32_t close_session(uint32_t session);
  // Another session from the same broker.
  uint32_t create_session(const std::string &port = SYSMEM_MEM_PORT);

 private:
  std::unique_ptr<Channel> sys_, mem_;
  uint32_t session_ = 0;
  uint32_t ms_ = 10000;
};

shm_pa_entry pa_entry(uint64_t pa, uint32_t pages);

struct Ha_load {
  uint32_t shm = 0, region = 0, image_chm = 0, length = 0;
  uint32_t ha = 0, stack_size = 0, heap_size = 0;
  uint32_t stack_region = 0, stack_chm = 0, heap_chm = 0;
};

class Loader {
 public:
  // The DRAM and chunk ranges come from the arenas.
  // Each call waits up to ms (system time).
  Loader(Nw &nw, Sysmem &mem, Pa_arena &dram, Pa_arena &chunk, uint32_t ms = 10000)
      : nw_(nw), mem_(mem), dram_(dram), chunk_(chunk), ms_(ms) {}
  bool connect();

  // (1) The container into DRAM, registered; a chunk region and chunk memory
  // of `chunk_bytes` (its length by default). (2) TZCMD_DL_CREATE_HA. The
  // reply in *reply; true when the service answered an HA (p1.b changed from
  // what was sent).
  bool create(const std::vector<uint8_t> &container, const std::string &name, Ha_load *out,
              vq_msg *reply = nullptr, uint32_t chunk_bytes = 0, uint32_t length = 0);
  // (3) Chunk memory for the stack and heap of the sizes answered. (4)
  // TZCMD_DL_START_HA: p3.a of the reply.
  uint32_t start(Ha_load *h, vq_msg *reply = nullptr);
  // (5) TZCMD_DL_UNLOAD_HA: p0.b of the reply.
  uint32_t unload(uint32_t ha);
  int call(vq_msg *m);
  // What CREATE leaves in p1.b when it creates nothing.
  static constexpr uint32_t Unset = 0xA5A5A5A5;

 private:
  Nw &nw_;
  Sysmem &mem_;
  Pa_arena &dram_, &chunk_;
  uint32_t ms_;
  std::unique_ptr<Channel> dl_;
};

}  // namespace fwc
