// One request and its reply on a kernel connection (wire.h), both sides.
#pragma once

#include <cstdint>
#include <vector>

#include "fd.h"
#include "wire.h"

namespace fwk::rpc {

struct Reply {
  int64_t result = 0;
  std::vector<uint8_t> data;
  std::vector<wire::Map> maps;
  std::vector<wire::Unmap> unmaps;
  std::vector<Fd> map_fds;  // the descriptors the maps name, in order
  std::vector<Fd> fds;      // the call's own descriptors
};

// Client side: sends the request with its payload and waits for the reply.
// False when the connection failed (the kernel is gone).
bool call(int sock, wire::Req req, const void *payload, size_t len, Reply *out);

// Kernel side: the next request; false at end of stream or on a broken one.
bool receive(int sock, wire::Req *req, std::vector<uint8_t> *payload);
// Kernel side: the reply. `map_fds` are the descriptors the maps index.
bool answer(int sock, const Reply &rep);

}  // namespace fwk::rpc
