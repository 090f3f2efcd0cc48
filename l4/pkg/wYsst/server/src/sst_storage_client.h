// One storage client of the server: a TA (or the security manager) by UUID
// and kind, with an IPC gate of its own bound to the main thread, its keys,
// its RPMB region descriptor and its open files; and the mapping of the
// client's buffers through its Usermap_dataspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "kern/registry.h"
#include "rpmb_info.h"
#include "sst_inf_protocol.h"
#include "tee_uuid.h"


// What a file client keeps of an open normal-world file.
struct Sst_open_file {
  uint32_t flags;
  uint32_t mode;
  uint64_t nonce;
};

// A string argument of the per-client protocol: a u64 length and that many
// bytes in the message, copied into 504 bytes (a longer one is cut).
struct Sst_string {
  static constexpr size_t Max = 504;
  char s[Max + 1];  // NUL-terminated copy
  size_t len;
};
// Reads the next string from `ios`; false (and an empty string) when the
// message ends before the bytes its length claims (the caller answers
// -1001).
bool sst_get_string(kern::Ipc_stream &ios, Sst_string &out);

class sst_storage_client : public kern::Server_object {
 public:
  // Takes over `service_cap` (the client's service gate) and `rcv_slot`.
  sst_storage_client(const TEE_UUID &uuid, uint32_t kind, kern::Cap_idx service_cap,
                     kern::Cap_idx rcv_slot);
  // Frees the service capability's and the receive slot's slots. The
  // normal-world files of its open-file table are closed by the
  // unregistration (sst_vfs_close_files), not here.
  ~sst_storage_client() override;
  sst_storage_client(const sst_storage_client &) = delete;
  sst_storage_client &operator=(const sst_storage_client &) = delete;

  // The per-client protocol (label 70): word 0 the operation 0 to 29.
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

  const TEE_UUID &uuid() const { return uuid_; }
  uint32_t kind() const { return kind_; }
  kern::Cap_idx service_cap() const { return service_cap_; }
  // The service gate's slot stays with whoever gave it (a refused
  // registration keeps it as the registry's receive slot).
  void release_service_cap() { service_cap_ = kern::Cap_invalid; }
  kern::Cap_idx rcv_slot() const { return rcv_slot_; }
  kern::Cap_idx gate() const { return gate_; }
  void set_gate(kern::Cap_idx g) { gate_ = g; }

  // The RPMB region descriptor, or null when it was not filled (a file
  // client, an RPMB size of 0, or a failed T_GET_RPMB_VIR_FLAG): the RPMB
  // operations then refuse before any set-up, so nothing is written to the
  // device for this client. rpmb_info itself stays zeroed (block count 0:
  // every block access is out of range).
  rpmb_info *rpmb() { return rpmb_filled_ ? &rpmb_ : nullptr; }
  void fill_rpmb(const rpmb_info &info) {
    rpmb_ = info;
    rpmb_filled_ = true;
  }

  std::map<uint32_t, Sst_open_file> &files() { return files_; }
  uint8_t sst_client_key[32] = {};
  uint32_t sst_client_key_len = 32;

 private:
  TEE_UUID uuid_;
  uint32_t kind_;
  kern::Cap_idx service_cap_;
  kern::Cap_idx rcv_slot_;
  kern::Cap_idx gate_ = kern::Cap_invalid;  // until bound
  rpmb_info rpmb_ = {};
  bool rpmb_filled_ = false;
  std::map<uint32_t, Sst_open_file> files_;
};

// An operation of the per-client protocol: the result is the reply.
using Sst_client_op = kern::Msg_tag (*)(sst_storage_client &c, kern::Msg_tag tag, kern::Ipc_stream &ios);
constexpr uint32_t Sst_client_ops = 30;
// The table the client's dispatch runs; an empty entry answers -38.
extern Sst_client_op sst_client_op_table[Sst_client_ops];

// --- the client's buffers -------------------------------------------------------------

// Maps the client's pages that hold [addr, addr + len) into the server;
// *out is the server address of addr. access 0 means 0x83; bit 1 asks for a
// writable mapping. 0 or -1. A length of 0 maps nothing (*out null, 0); a
// range that wraps past the end of the address space is refused.
int map_user_buffer(sst_storage_client &c, void **out, uint64_t addr, uint64_t len, uint32_t access);
// Removes the mapping that holds p (null: nothing was mapped). 0 or -1.
int unmap_user_buffer(sst_storage_client &c, void *p);

// The dataspace range that covers [addr, addr + len): whole pages from
// addr rounded down. False for len 0 or a range whose end, rounded up to
// its page, passes the end of the address space.
bool user_range(uint64_t addr, uint64_t len, uint64_t *offset, uint64_t *size);
