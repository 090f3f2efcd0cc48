// Scripted registration servers: the storage server's "sst_register", the
// eSE server's "ese_register" and the security manager's "VSD", each a
// server object on a gate and a thread of its own, recording what it
// received and answering what it is told. Used by the tests of their
// client libraries and of the TA loader's launch.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kern/caps.h"
#include "kern/registry.h"
#include "tee_uuid.h"
#include "test_support.h"

namespace kern::test {

// One request as "sst_register" or "ese_register" received it.
struct Reg_event {
  uint32_t op;                  // 0 register, 1 unregister
  TEE_UUID uuid;
  uint64_t kind;                // storage kind (0 for eSE)
  uint64_t rpmb_size;
  std::vector<uint64_t> words;  // as received
  unsigned items;
  Obj_type cap_type;            // of the capability that came with it
  uint8_t cap_rights;
  bool service_cap;             // a capability came with it
};

// "sst_register": a registration is answered with a fresh per-client gate
// (all rights), an unregistration with 0, unless told otherwise.
class Fake_sst : public Server_object {
 public:
  Cap_idx gate() const { return serving_.gate(); }
  // Registrations of `kind` are answered `label` (0: the fresh gate).
  void answer(uint64_t kind, int64_t label);
  // Every request is answered `label` (0: a registration gets the fresh
  // gate); an answer per kind still wins for registrations.
  void answer_all(int64_t label) { all_ = label; }
  std::vector<Reg_event> events();

  void buffer_demand(Rcv_bufs &b) const override;
  Msg_tag dispatch(uint64_t rights, Msg_tag tag, Ipc_stream &ios) override;

 private:
  Cap_idx rcv_ = cap_alloc();
  std::atomic<int64_t> all_{0};
  std::mutex lock_;  // guards the fields below
  std::map<uint64_t, int64_t> answers_;
  std::vector<Reg_event> events_;
  std::vector<Cap_idx> given_;  // kept: a reply is sent after dispatch returns
  Serving serving_{this};       // last: served once the rest is made
};

// "ese_register": one gate per UUID, as the eSE server keeps it (sent with
// the one object right 0x20), freed for every holder at its
// unregistration.
class Fake_ese : public Server_object {
 public:
  Cap_idx gate() const { return serving_.gate(); }
  // Registrations are answered `label` (0: the UUID's gate).
  void answer(int64_t label) { label_ = label; }
  // Unregistrations are answered `label` (default 0).
  void answer_free(int64_t label) { free_label_ = label; }
  std::vector<Reg_event> events();

  Msg_tag dispatch(uint64_t rights, Msg_tag tag, Ipc_stream &ios) override;

 private:
  std::atomic<int64_t> label_{0}, free_label_{0};
  std::mutex lock_;  // guards events_ and gates_
  std::vector<Reg_event> events_;
  std::map<std::string, Cap_idx> gates_;
  Serving serving_{this};
};

// "VSD": a query for the 32 hex digits of a TA whose image was added is
// answered with that image in a dataspace of its own (released at the next
// answer, as the security manager does); any other query with -2.
class Fake_vsd : public Server_object {
 public:
  struct Query {
    int64_t label;
    std::vector<uint64_t> words;
    std::string name;  // the UUID field, up to its first NUL
  };
  Cap_idx gate() const { return serving_.gate(); }
  void add(const std::string &name, const std::vector<uint8_t> &image);
  std::vector<std::string> asked();
  std::vector<Query> queries();

  Msg_tag dispatch(uint64_t rights, Msg_tag tag, Ipc_stream &ios) override;

 private:
  std::mutex lock_;  // guards the fields below
  std::map<std::string, std::vector<uint8_t>> images_;
  std::vector<Query> queries_;
  Cap_idx last_ = Cap_invalid;
  Serving serving_{this};
};

}  // namespace kern::test
