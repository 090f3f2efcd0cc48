// The TA runtime's side of its parameter buffer, which its callers write:
// the slots become TEE_Param records whose memory references must lie in
// the data area; an entry point then touches every byte of them, and the
// results go back into the slots. The buffer is exactly its size.
#include <cstring>
#include <vector>

#include "ta_param.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A buffer is at least its header (the runtime's are whole pages).
  std::vector<uint8_t> buffer(data, data + size);
  if (buffer.size() < 0x48) buffer.resize(0x48);
  Ta_params p;
  uint32_t r = ta_params_from_buffer(buffer.data(), buffer.size(), p);
  if (r != 0) {
    ta_params_set_result(buffer.data(), r);
    return 0;
  }
  for (unsigned i = 0; i < TEE_NUM_PARAMS; ++i) {
    uint32_t t = (p.types >> (4 * i)) & 0xF;
    if (t < 5 || t > 7) continue;
    auto *b = static_cast<uint8_t *>(p.p[i].memref.buffer);
    for (size_t k = 0; k < p.p[i].memref.size; ++k) b[k] ^= 0x5A;
    p.p[i].memref.size /= 2;
  }
  ta_params_to_buffer(buffer.data(), p, 0);
  return 0;
}
