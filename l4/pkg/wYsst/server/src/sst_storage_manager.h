// "sst_register": registration of storage clients (protocol in
// sst_register_protocol.h). Each registration names a client by UUID and
// kind and gets a fresh gate of its own, bound to the registry's thread
// (the main thread), served by an sst_storage_client.
//
// Registration refuses (beyond the protocol's errors):
//   -13  the boot parameters are not valid: every client key would be
//        derived from a zero root key, so no client is made
//   -22  an RPMB size that does not fit the region descriptor's 32 bits
//   -1   a key digest failed (the client key or the RPMB block key)
// The per-client gate goes back with R W S and no object rights: object
// rights would let the holder receive on the gate.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "kern/registry.h"
#include "sst_boot_params.h"
#include "sst_storage_client.h"

class sst_storage_manager : public kern::Server_object {
 public:
  // Clients are bound to `reg`'s thread; keys come from `boot`.
  sst_storage_manager(kern::Registry &reg, const Sst_boot_params &boot);
  ~sst_storage_manager() override;

  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;
  // The slot the client's service gate arrives in.
  void buffer_demand(kern::Rcv_bufs &bufs) const override;

  // The client of `uuid` and `kind`, or null (tests).
  sst_storage_client *find(const TEE_UUID &uuid, uint64_t kind);
  bool rpmb_state_published() const { return rpmb_published_; }

 private:
  kern::Msg_tag register_client(kern::Msg_tag tag, kern::Ipc_stream &ios);
  kern::Msg_tag unregister_client(kern::Msg_tag tag, kern::Ipc_stream &ios);
  int derive_client_keys(sst_storage_client &c, bool rpmb_key);
  void query_rpmb_mode(sst_storage_client &c, uint32_t size);
  long bind_client(sst_storage_client &c);

  // Clients by UUID, compared as 16 raw bytes, one table per kind.
  struct Uuid_less {
    bool operator()(const TEE_UUID &a, const TEE_UUID &b) const;
  };
  using Table = std::map<TEE_UUID, std::unique_ptr<sst_storage_client>, Uuid_less>;

  kern::Registry &reg_;
  const Sst_boot_params &boot_;
  std::array<Table, 2> tables_;
  kern::Cap_idx rcv_slot_;
  bool rpmb_published_ = false;  // the RPMB state went to the normal world
};
