// alloc_ese_dyn_cap and free_ese_dyn_cap on "ese_register".
#include <cstring>

#include "ese_capgrant.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "wy_log.h"

namespace {

kern::Cap_idx register_gate() {
  kern::Cap_idx gate = kern::get_cap("ese_register");
  // Two separate tests: the index itself may be the invalid one, or it may be a proper index whose
  // slot holds no capability.
  if (kern::cap_is_invalid(gate) || !kern::cap_valid(gate)) {
    WY_LOG_ERR("get cap ese_register failed\n");
    return kern::Cap_invalid;
  }
  return gate;
}

// {opcode, the UUID as two words} on "ese_register"; the label, or -2000
// minus the IPC error code.
long call(kern::Cap_idx gate, uint64_t opcode, const TEE_UUID *uuid) {
  kern::Utcb *u = kern::utcb();
  u->mr[0] = opcode;
  // The 16-byte UUID fills mr[1] and mr[2], which with the opcode makes the three words announced
  // in the tag.
  memcpy(&u->mr[1], uuid, sizeof(TEE_UUID));
  kern::Msg_tag t = kern::ipc_call(gate, kern::Msg_tag(0, Ese_register_words));
  // The error bit is tested first, so a failed IPC is never reported as the server's label.
  return t.has_error() ? kern::ipc_error_result(u->error) : long(t.label);
}

}  // namespace

extern "C" int alloc_ese_dyn_cap(const TEE_UUID *uuid, uint64_t slot) {
  kern::Cap_idx gate = register_gate();
  if (kern::cap_is_invalid(gate)) return -1;
  kern::Utcb *u = kern::utcb();
  // The receive setup belongs to the thread's UTCB, so it is saved here and put back after the
  // call, whether that succeeded or not; otherwise a later IPC could still name this caller's
  // slot.
  kern::Rcv_bufs saved = u->rcv;
  u->rcv = kern::Rcv_bufs{};
  u->rcv.caps[0] = slot;
  u->rcv.ncaps = 1;
  long r = call(gate, ESE_REGISTER_CAPABILITY, uuid);
  u->rcv = saved;
  if (r != 0) WY_LOG_ERR("call server failed\n");
  return int(r);
}

extern "C" void free_ese_dyn_cap(const TEE_UUID *uuid) {
  kern::Cap_idx gate = register_gate();
  if (kern::cap_is_invalid(gate)) return;
  // With no return value, this log line is the only sign that the server refused or the IPC
  // failed.
  if (call(gate, ESE_UNREGISTER_CAPABILITY, uuid) != 0) WY_LOG_ERR("call server failed\n");
}
