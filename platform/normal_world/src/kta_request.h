// A client request as the TEE reads it from the pool: the Kta_msg_arg
// message (kta_msg.h) with its parameters, followed by the bytes of every
// memory reference, each at an 8-aligned place inside the same block.
//
//   +0   Kta_msg_arg header (ret pre-filled: a request that no handler
//        took comes back untouched)
//   +32  params: an open's two meta parameters (attr 0x101: the TA's UUID
//        in a and b; the client's UUID in a and b, its login in c), then
//        the request's own
//   ...  memory reference buffers, in parameter order
#pragma once

#include <cstdint>

#include "nw/tee_request.h"

namespace nw {

// Bytes the block of `r` needs.
uint64_t kta_msg_size(const Tee_request &r);
// Writes `r` into the block at `msg`, whose pool address is `pa`.
void kta_msg_write(const Tee_request &r, uint8_t *msg, uint64_t pa);
// Takes the results (ret, origin, session, output values and bytes) back
// from the block. Only what `r` sent is read back, and no more bytes of a
// memory reference than its buffer holds.
void kta_msg_read(Tee_request &r, const uint8_t *msg);

}  // namespace nw
