// Kta_shared_buffer to TEE_Param and back (numbered as in ta_param.h).
#include "ta_param.h"

#include <cstring>

#include "kta_control.h"
#include "kta_runtime.h"

namespace Pt = Kta_param_type;

static_assert(sizeof(TEE_Param) == sizeof(Kta_buffer_slot));
static_assert(offsetof(TEE_Param, memref.size) == offsetof(Kta_buffer_slot, memref.size));

// Zero asks for the default. The cap comes before the rounding to whole 4096-byte pages, so 4096
// stays 4096 and 4097 becomes 8192.
uint64_t kta_buffer_size(uint32_t ipc_buf_size) {
  uint64_t size = ipc_buf_size ? ipc_buf_size : Kta_buffer_default;
  if (size > Kta_buffer_max) size = Kta_buffer_max;
  return (size + 4095) & ~uint64_t{4095};
}

uint32_t ta_params_from_buffer(uint8_t *base, uint64_t size, Ta_params &out) {
  // Types, offsets and sizes are all taken from this private copy, so a later write to the shared
  // buffer cannot change a value between its check and its use.
  Kta_shared_buffer h;  // (1)
  memcpy(&h, base, sizeof(h));
  out.types = h.paramTypes;
  for (unsigned i = 0; i < Pt::Count; ++i) {
    memcpy(&out.p[i], &h.params[i], sizeof(TEE_Param));
    if (!Pt::is_memref(Pt::get(out.types, i))) continue;
    uint64_t off = h.params[i].memref.offset;  // (2)
    uint32_t n = h.params[i].memref.size;
    // The order matters: once off <= size holds, size - off cannot wrap, whereas off + n could.
    // With size 4096 and off 4000, n = 96 passes and 97 is refused.
    if (off < Kta_buffer_data_offset || off > size || n > size - off)
      return TEE_ERROR_BAD_PARAMETERS;  // (2A)
    out.p[i].memref.buffer = base + off;
    out.p[i].memref.size = n;
  }
  return TEE_SUCCESS;
}

void ta_params_to_buffer(uint8_t *base, const Ta_params &in, TEE_Result result) {
  // Directions come from in.types, not from the buffer, and a memory reference's offset stays as
  // the caller wrote it.
  auto *slots = reinterpret_cast<Kta_buffer_slot *>(base);  // (4)
  for (unsigned i = 0; i < Pt::Count; ++i) {
    uint32_t t = Pt::get(in.types, i);
    if (t == Pt::Value_output || t == Pt::Value_inout)
      memcpy(&slots[i], &in.p[i], sizeof(Kta_buffer_slot));
    else if (Pt::is_memref(t))
      memcpy(&slots[i].memref.size, &in.p[i].memref.size, sizeof(uint32_t));
  }
  ta_params_set_result(base, result);
}

void ta_params_set_result(uint8_t *base, TEE_Result result) {
  memcpy(base + offsetof(Kta_shared_buffer, result), &result, sizeof(result));  // (5)
}
