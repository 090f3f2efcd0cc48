/*
 * Answers registration and image requests in place of three real servers. Each dispatch() copies
 * the request out of the message registers, records it under lock_, then clears the output stream
 * and builds the reply from what the test has set. Refused requests are recorded too. Capabilities
 * put in a reply stay in members, because the reply leaves only after dispatch() has returned.
 */
#include "reg_servers.h"

#include <cstring>

#include "ese_capgrant.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "sst_register_protocol.h"
#include "secmgr_ipc.h"

namespace kern::test {

namespace {

// The request in the registers as a record of its own.
Reg_event event_of(Msg_tag tag, const void *uuid_at) {
  Utcb *u = utcb();
  Reg_event e{};
  e.op = uint32_t(u->mr[0]);
  memcpy(&e.uuid, uuid_at, sizeof(e.uuid));
  e.words.assign(u->mr, u->mr + tag.words);
  e.items = tag.items;
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------
// "sst_register"
// ---------------------------------------------------------------------------

void Fake_sst::answer(uint64_t kind, int64_t label) {
  std::lock_guard l(lock_);
  answers_[kind] = label;
}

std::vector<Reg_event> Fake_sst::events() {
  std::lock_guard l(lock_);
  return events_;
}

void Fake_sst::buffer_demand(Rcv_bufs &b) const {
  b.caps[0] = rcv_;
  b.ncaps = 1;
}

Msg_tag Fake_sst::dispatch(uint64_t, Msg_tag tag, Ipc_stream &ios) {
  Utcb *u = utcb();
  // The UUID follows the 32-bit op directly: its 16 bytes are bytes 4 to 19 of the registers and
  // end inside mr[2], so the kind starts cleanly at mr[3].
  Reg_event e = event_of(tag, reinterpret_cast<const uint8_t *>(u->mr) + 4);
  e.kind = tag.words >= 4 ? u->mr[3] : 0;
  e.rpmb_size = tag.words >= 5 ? u->mr[4] : 0;
  // Type and rights must be read before the slot is freed. The fresh slot is the one
  // buffer_demand() names from then on, so a capability from this request can't pass for one sent
  // with the next.
  e.cap_type = cap_type(rcv_);
  e.cap_rights = cap_rights(rcv_);
  e.service_cap = tag.items == 1 && cap_valid(rcv_);
  cap_free(rcv_);
  rcv_ = cap_alloc();
  std::lock_guard l(lock_);
  events_.push_back(e);
  ios.reset_out();
  const bool reg = e.op == SST_MANAGER_REGISTER_CLIENT;
  int64_t label = all_;
  // A per-kind entry wins even when it is 0: after answer_all(-2) and answer(1, 0), registering
  // kind 1 still yields a gate, while other kinds and unregistrations get -2.
  if (reg && answers_.count(e.kind)) label = answers_[e.kind];
  if (!reg || label != 0) return ios.tag(label);
  Cap_idx g = cap_alloc();
  create_gate(g);
  given_.push_back(g);
  ios.put_cap(g, Rights::RWS, Rights::Obj_all);
  return ios.tag(0);
}

// ---------------------------------------------------------------------------
// "ese_register"
// ---------------------------------------------------------------------------

std::vector<Reg_event> Fake_ese::events() {
  std::lock_guard l(lock_);
  return events_;
}

Msg_tag Fake_ese::dispatch(uint64_t, Msg_tag tag, Ipc_stream &ios) {
  Utcb *u = utcb();
  Reg_event e = event_of(tag, &u->mr[1]);
  // The key is the raw 16 bytes; the explicit length keeps UUIDs with zero bytes whole.
  const std::string key(reinterpret_cast<const char *>(&u->mr[1]), 16);
  std::lock_guard l(lock_);
  events_.push_back(e);
  ios.reset_out();
  if (e.op == ESE_UNREGISTER_CAPABILITY) {
    // A refused unregistration leaves the gate in the map, so the next accepted registration of
    // that UUID hands out the same one. Unregistering an unknown UUID is answered 0.
    if (free_label_ != 0) return ios.tag(free_label_);
    if (gates_.count(key)) cap_free(gates_[key]);
    gates_.erase(key);
    return ios.tag(0);
  }
  if (label_ != 0) return ios.tag(label_);
  if (!gates_.count(key)) {
    gates_[key] = cap_alloc();
    create_gate(gates_[key]);
  }
  ios.put_cap(gates_[key], Rights::RWS, Rights::Obj_c);
  return ios.tag(0);
}

// ---------------------------------------------------------------------------
// "VSD"
// ---------------------------------------------------------------------------

void Fake_vsd::add(const std::string &name, const std::vector<uint8_t> &image) {
  std::lock_guard l(lock_);
  images_[name] = image;
}

std::vector<std::string> Fake_vsd::asked() {
  std::lock_guard l(lock_);
  std::vector<std::string> names;
  for (const Query &q : queries_) names.push_back(q.name);
  return names;
}

std::vector<Fake_vsd::Query> Fake_vsd::queries() {
  std::lock_guard l(lock_);
  return queries_;
}

Msg_tag Fake_vsd::dispatch(uint64_t, Msg_tag tag, Ipc_stream &ios) {
  Utcb *u = utcb();
  // The extra byte keeps the name terminated when the field is full. A query that is too short
  // leaves the name empty but is still recorded.
  char name[Vsd_field_size + 1] = {};
  if (tag.words >= Vsd_query_words) memcpy(name, &u->mr[8], Vsd_field_size);
  std::lock_guard l(lock_);
  queries_.push_back({tag.label, std::vector<uint64_t>(u->mr, u->mr + tag.words), name});
  ios.reset_out();
  auto it = images_.find(name);
  if (tag.label != Proto::Namespace || it == images_.end()) return ios.tag(Err::Noent);
  // Refused queries have returned by now, so only a successful one replaces the dataspace held for
  // the previous reply.
  if (!cap_is_invalid(last_)) cap_drop(last_);
  last_ = bytes_ds(it->second);
  ios.put_cap(last_, Rights::RW);
  return ios.tag(0);
}

}  // namespace kern::test
