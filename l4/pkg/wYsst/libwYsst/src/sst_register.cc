// sst_register_client and sst_unregister_client on "sst_register".
#include <cstdio>
#include <cstring>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "sst_register_protocol.h"
#include "wy_sst.h"

namespace {

// "sst_register" from the program's table, or Cap_invalid.
kern::Cap_idx register_gate() {
  kern::Cap_idx gate = kern::get_cap("sst_register");
  // Both kinds of missing gate become Cap_invalid, so callers need a single test.
  if (kern::cap_is_invalid(gate) || !kern::cap_valid(gate)) {
    printf("failed to get 'sst_register' capability\n");
    return kern::Cap_invalid;
  }
  return gate;
}

}  // namespace

// Returns -1 without the register gate, -2 for a bad receive slot and -3 for a bad service gate or
// a failed call. The arguments are checked before anything is sent.
extern "C" int sst_register_client(TEE_UUID uuid, uint64_t kind, uint64_t rpmb_size,
                                   uint64_t service_cap, uint64_t rcv_slot) {
  kern::Cap_idx gate = register_gate();
  if (kern::cap_is_invalid(gate)) return -1;
  // Just the index is tested: the slot is there to be filled by the reply, so it need not hold a
  // capability yet.
  if (kern::cap_is_invalid(rcv_slot)) {
    printf("failed to alloc capability\n");
    return -2;
  }
  if (kern::cap_is_invalid(service_cap) || !kern::cap_valid(service_cap)) {
    printf("failed to register client\n");
    return -3;
  }
  // (1) The request and the service gate, (2) the call.
  sst_register_request req{};
  req.op = SST_MANAGER_REGISTER_CLIENT;
  req.uuid = uuid;
  req.kind = kind;
  req.rpmb_size = rpmb_size;
  kern::Utcb *u = kern::utcb();
  // The UTCB is the thread's message buffer, so no other IPC may come between filling it and the
  // call.
  memcpy(u->mr, &req, sizeof(req));
  // The item sits right behind the request words; its position and the word count in the tag below
  // must stay the same.
  kern::put_cap_item(Sst_register_words, service_cap, kern::Rights::RW);
  kern::Msg_tag t;
  {
    // The slot is open for this call alone.
    kern::Rcv_scope rcv({rcv_slot});
    t = kern::ipc_call(gate, kern::Msg_tag(Sst_register_protocol, Sst_register_words, 1));
  }
  // (3) The per-client gate is in the slot now.
  if (t.has_error() || t.label < 0) {
    printf("failed to register client\n");
    return -3;
  }
  return 0;
}

// Needs neither a service gate nor a slot: the uuid and kind identify the registration. There is
// no -2 here.
extern "C" int sst_unregister_client(TEE_UUID uuid, uint64_t kind) {
  kern::Cap_idx gate = register_gate();
  if (kern::cap_is_invalid(gate)) return -1;
  sst_unregister_request req{};
  req.op = SST_MANAGER_UNREGISTER_CLIENT;
  req.uuid = uuid;
  req.kind = kind;
  kern::Utcb *u = kern::utcb();
  memcpy(u->mr, &req, sizeof(req));
  kern::Msg_tag t = kern::ipc_call(gate, kern::Msg_tag(Sst_register_protocol, Sst_unregister_words));
  if (t.has_error() || t.label < 0) {
    printf("failed to unregister client\n");
    return -3;
  }
  return 0;
}
