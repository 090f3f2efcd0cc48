// The memory-map service: one object per service thread, bound to
// "wymap_map" or "wymap_map_ns".
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "kern/registry.h"
#include "map_request.h"
#include "sigma0_map.h"

namespace wymap {

// The two services. Every ordinary TA holds "wymap_map_ns", so that one
// maps normal-world memory only.
constexpr const char *Service_secure = "wymap_map";
constexpr const char *Service_nonsecure = "wymap_map_ns";

class TZ_memory_server : public kern::Server_object {
 public:
  // `nonsecure_only`: the service of "wymap_map_ns".
  TZ_memory_server(Sigma0_call sigma0, bool nonsecure_only)
      : sigma0_(std::move(sigma0)), nonsecure_only_(nonsecure_only) {}

  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

  // Regions granted and not yet freed (tests).
  size_t granted_regions() const { return granted_.size(); }

 private:
  kern::Msg_tag map_block(const map_request &req, kern::Ipc_stream &ios);
  kern::Msg_tag free_region(const map_request &req);
  long check_range(uint64_t pa, uint64_t size, uint64_t attr) const;

  Sigma0_call sigma0_;
  bool nonsecure_only_;
  // Regions this service reserved and granted, by address, with their
  // order. Only this object's service thread touches it.
  std::map<uint64_t, unsigned> granted_;
};

// Service thread of one name: registers a TZ_memory_server on the gate of
// that name and serves it for ever. `arg` is the name.
void *TZ_memory_thread(void *arg);

}  // namespace wymap
