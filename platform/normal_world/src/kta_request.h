// A client request as the TEE reads it from the pool: the Kta_msg_arg
// message (kta_msg.h) with its parameters, followed by the bytes of every
// memory reference, each at an 8-aligned place inside the same block.
//
//   +0   Kta_msg_arg header (ret pre-filled: a request that no handler
//        took comes back untouched)
//   +32  params: an open's two meta parameters (attr 0x101: the TA's UUID
//        in a and b; the client's UUID in a and b, its login in c), then
//        the request's own
//   ...  memory reference buffers, in parameter order (a reference to
//        the client's slice of the pool has none: its address is there)
//
// A request comes from a client the driver does not trust: it is checked
// and laid out once (kta_msg_layout), and writing and reading back touch
// only the bytes of that layout, all inside the block.
#pragma once

#include <cstdint>

#include "nw/tee_request.h"

namespace nw {

// Where the parts of one request's block lie.
struct Kta_msg_layout {
  uint64_t size = 0;       // bytes of the block
  uint64_t buffer[4] = {};  // offset of each memory reference's buffer
};

// Checks `r` against a pool of `pool_size` bytes and lays its block out.
// Tee_result::Success; Bad_parameters for more than four parameters, a type
// the pool does not carry, a memory reference larger than the pool, an
// input or in-out reference whose bytes are not exactly its size, or an
// output reference that carries bytes; Out_of_memory for a block larger
// than the pool. Sizes are summed in 64 bits and cannot wrap.
uint32_t kta_msg_layout(const Tee_request &r, uint64_t pool_size, Kta_msg_layout &out);
// Writes `r` into the block at `msg` (whose pool address is `pa`), as laid
// out by kta_msg_layout for the same request.
void kta_msg_write(const Tee_request &r, const Kta_msg_layout &l, uint8_t *msg, uint64_t pa);
// Takes the results (ret, origin, session, output values and bytes) back
// from the block. Only what `r` sent is read back, and no more bytes of a
// memory reference than its buffer holds.
void kta_msg_read(Tee_request &r, const Kta_msg_layout &l, const uint8_t *msg);

}  // namespace nw
