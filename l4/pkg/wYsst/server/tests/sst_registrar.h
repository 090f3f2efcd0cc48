// The storage manager of the tests: served on a thread of its own as
// "sst_register" over a boot-parameter block of the tests' choosing.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "sst_boot_params.h"
#include "sst_env.h"
#include "sst_register_protocol.h"
#include "sst_storage_manager.h"

namespace ssttest {

// A block as a completed initialize leaves it, with the default root key.
inline Sst_boot_params valid_block() {
  Sst_boot_params p{};
  uint32_t len = 32;
  EXPECT_EQ(sst_derive_key("device-secret-01", 16, "kestron", 7, p.sst_root_key, &len), 0);
  p.valid = 1;
  return p;
}

// The storage manager served on a thread of its own as "sst_register", and
// a service gate for the clients it registers.
struct Registrar {
  Sst_boot_params boot;
  Served<sst_storage_manager> mgr;
  kern::Cap_idx service = kern::cap_alloc();

  explicit Registrar(const Sst_boot_params &b) : boot(b), mgr(boot) {
    set_name("sst_register", mgr.gate());
    kern::create_gate(service);
  }
  // The raw request, so that every field can be chosen; the reply label,
  // and the gate (in `slot`) when one came.
  int64_t raw_register(const TEE_UUID &u, uint64_t kind, uint64_t size, kern::Cap_idx slot,
                       bool with_item = true, unsigned words = Sst_register_words) {
    sst_register_request req{};
    req.op = SST_MANAGER_REGISTER_CLIENT;
    req.uuid = u;
    req.kind = kind;
    req.rpmb_size = size;
    kern::Utcb *ut = kern::utcb();
    memcpy(ut->mr, &req, sizeof(req));
    if (with_item) kern::put_cap_item(words, service, kern::Rights::RW);
    kern::Rcv_scope rcv({slot});
    kern::Msg_tag t = kern::ipc_call(mgr.gate(), kern::Msg_tag(Sst_register_protocol, words, with_item));
    EXPECT_FALSE(t.has_error());
    return t.label;
  }
  int64_t raw_unregister(const TEE_UUID &u, uint64_t kind, unsigned words = Sst_unregister_words) {
    sst_unregister_request req{};
    req.op = SST_MANAGER_UNREGISTER_CLIENT;
    req.uuid = u;
    req.kind = kind;
    memcpy(kern::utcb()->mr, &req, sizeof(req));
    return kern::ipc_call(mgr.gate(), kern::Msg_tag(Sst_register_protocol, words)).label;
  }
};

}  // namespace ssttest
