// libwYsst: the way into the storage server for everything that is not the
// storage server itself. Every function is one IPC call on a gate that the
// library finds by name in the calling program's capability table at every
// call; the library keeps no state.
//
// Registration (the TA loader for every TA it launches, the security
// manager for itself) writes its failures as lines to the standard output.
#pragma once

#include <cstdint>

#include "tee_uuid.h"

// Storage client kinds.
constexpr uint64_t SST_KIND_RPMB = 0;  // found by the client as "sst_rpmb"
constexpr uint64_t SST_KIND_VFS = 1;   // found by the client as "sst_vfs"

extern "C" {

// Registers `uuid` as a storage client of `kind` on "sst_register", sending
// the client's service gate `service_cap` (read and write rights); the
// per-client gate arrives in `rcv_slot`. Returns 0; -1 when "sst_register"
// is missing, -2 when `rcv_slot` is invalid, -3 when `service_cap` is
// invalid, the call fails or the server answers a negative label.
int sst_register_client(TEE_UUID uuid, uint64_t kind, uint64_t rpmb_size, uint64_t service_cap,
                        uint64_t rcv_slot);

// Ends the registration of `uuid` for `kind`. Returns 0; -1 when
// "sst_register" is missing, -3 when the call fails or is answered with a
// negative label.
int sst_unregister_client(TEE_UUID uuid, uint64_t kind);

}  // extern "C"
