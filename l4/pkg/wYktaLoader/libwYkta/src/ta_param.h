// The TA side of the parameter exchange through Kta_shared_buffer: the four
// slots become the TEE_Param array of one entry-point call, and what the
// entry point leaves goes back into the slots.
//
//   (1) the header (slots, paramTypes) is copied out of the buffer once;
//   (2) each memory reference is checked against the data area (0x48 to
//       the buffer's end, without overflow) and its offset becomes an
//       address inside the buffer; (2A) one that lies outside refuses the
//       call with TEE_ERROR_BAD_PARAMETERS before the entry point runs;
//   (3) the entry point runs on the local array;
//   (4) value outputs and inouts go back whole, memory references as their
//       32-bit size only; (5) the result word at 0x44.
#pragma once

#include <cstdint>

#include "tee_internal_api.h"

struct Ta_params {
  uint32_t types = 0;  // paramTypes as the buffer held them at (1)
  TEE_Param p[TEE_NUM_PARAMS] = {};
};

// (1), (2): 0, or TEE_ERROR_BAD_PARAMETERS when a memory reference does not
// lie inside the data area of the `size`-byte buffer at `base`.
uint32_t ta_params_from_buffer(uint8_t *base, uint64_t size, Ta_params &out);

// (4), (5): writes back by the types read at (1).
void ta_params_to_buffer(uint8_t *base, const Ta_params &in, TEE_Result result);

// (5) alone, for a call refused at (2A).
void ta_params_set_result(uint8_t *base, TEE_Result result);
