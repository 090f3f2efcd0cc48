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

// --- queries on "sst_inf" ----------------------------------------------------------
//
// Each returns 0; -1 for invalid arguments ("invalid parameters"); -2 when
// "sst_inf" is missing; -3 when the call fails or the server answers an
// error (-13 while the device's boot parameters are not valid). The texts
// go as lines to the standard output.

// The product serial number: min(its length, *len) bytes; *len = bytes copied.
int wy_pf_info_get_psn(void *buf, uint32_t *len);
// The unique id (hardware id, then the PSN; 54 bytes): min(54, *len mod
// 65536) bytes; *len = bytes copied.
int sst_query_unique_id(void *buf, uint64_t *len);
int sst_query_chip_id(uint32_t *id);
// The root-of-trust information: len must be 128.
int sst_query_rotinfo(void *buf, uint64_t len);
// Device parameter record `index` (0 to 4) in the first 32 bytes of a
// 502-byte answer: min(502, len) bytes; len must be at least 32.
int sst_query_teedev(uint32_t index, void *buf, uint64_t len);
// Record 4, 32 bytes.
int wy_pf_get_dev_para(void *buf);

// The device information record: u32 9, the chip id, the id length n (at
// most 28) and n bytes of the unique id, each whole group of four bytes
// reversed (a last group of one to three bytes as it is).
typedef struct wy_pf_deviceinfo {
  uint32_t tag;  // 9
  uint32_t chip_id;
  uint32_t id_len;
  uint8_t id[28];
} wy_pf_deviceinfo;
// *out: a record from malloc, freed by the caller. 0 or -1.
int wy_pf_info_get_deviceinfo(wy_pf_deviceinfo **out);

}  // extern "C"
