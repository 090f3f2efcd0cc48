// "sst_key" and "sst_inf" (protocols in sst_inf_protocol.h), each on a
// server thread of its own. Both only read the boot parameters, which
// `initialize` completed before their threads exist.
#pragma once

#include "kern/registry.h"
#include "sst_boot_params.h"

// "sst_key": SST_KEY_WRITE_LOG_KEY writes the enciphered log key to
// SST_LOG_KEY_FILE through the gateway's file service (the gateway asks
// for it when the normal world sets up that service). When the log key
// could not be enciphered the file is left as it is and the answer is -1:
// 256 zero bytes would pass for a key that nobody can decipher.
class sst_key_manager : public kern::Server_object {
 public:
  explicit sst_key_manager(const Sst_boot_params &p) : p_(p) {}
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  long op_sst_write_log_key();
  const Sst_boot_params &p_;
};

// "sst_inf": the PSN, the unique id, the chip id, the root-of-trust
// information and the device parameter records.
class sst_inf_manager : public kern::Server_object {
 public:
  explicit sst_inf_manager(const Sst_boot_params &p) : p_(p) {}
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  const Sst_boot_params &p_;
};

// start() of each service, over the program's block: 0 or -1.
int sst_key_start();
int sst_inf_start();
