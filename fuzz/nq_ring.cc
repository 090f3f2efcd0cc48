// The gateway's rings of Nq_memory: the normal world writes the header
// (capacity, write_index) and the slots at any time; the TEE reads and
// writes only inside the ring's region. The region is exactly its size, so
// that a step outside it is seen.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "kern/kip.h"
#include "nq_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = (kern::kip_set_log_threshold(7), true);
  (void)quiet;
  wyfuzz::Input in(data, size);
  uint32_t region = 1 + in.get<uint16_t>() % 8192;
  std::vector<uint8_t> mem(region);
  std::vector<uint8_t> init = in.bytes(region);
  if (!init.empty()) memcpy(mem.data(), init.data(), init.size());
  Nq_ring ring(mem.data(), region, "fuzz");
  // Steps: read an entry, write one, or let the normal world change the
  // header words.
  while (in.left()) {
    uint8_t op = in.get<uint8_t>();
    switch (op % 3) {
      case 0: {
        nq_entry e;
        ring.read_next(&e);
        break;
      }
      case 1: {
        nq_entry e = in.get<nq_entry>();
        std::lock_guard l(ring.lock());
        ring.write(e);
        break;
      }
      case 2:
        if (region >= sizeof(nq_header)) {
          auto *h = reinterpret_cast<nq_header *>(mem.data());
          h->capacity = in.get<uint64_t>();
          h->write_index = in.get<uint64_t>();
        }
        break;
    }
  }
  return 0;
}
