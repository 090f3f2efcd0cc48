// A scripted "ese_client" for libsecelem's tests: a gate served by a
// thread of the test that records every request's words and answers what
// its responder says (by default the transfer dataspace for op 20, the
// result 0 for the rest), with the transfer dataspace as a capability item
// and a select-response page where asked.
#pragma once

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "ese_client_protocol.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/mem.h"
#include "kern/registry.h"
#include "test_support.h"

namespace setest {

using namespace kern;

using Words = std::vector<uint64_t>;
constexpr uint64_t Ds_id = 0x5D5D;

// What the scripted server answers one request with.
struct Answer {
  int64_t label = 0;
  Words words = {0};
  bool ds = false;    // the transfer dataspace as a capability item
  bool page = false;  // its page, read-only, at the request's word 3
};

class Scripted_ese : public kern::Server_object {
 public:
  using Responder = std::function<Answer(const Words &req, uint8_t *ds)>;

  Scripted_ese() {
    ds_alloc(ds_, Ese_proto::Ds_size);
    rm_attach(&ds_addr_, Ese_proto::Ds_size, Rm_flags::RW | Rm_flags::Search, ds_);
    ds_alloc(page_ds_, 4096);
    rm_attach(&page_, 4096, Rm_flags::RW | Rm_flags::Search, page_ds_);
  }
  Cap_idx gate() const { return serving_.gate(); }
  uint8_t *page() { return static_cast<uint8_t *>(page_); }
  void respond(Responder r) {
    std::lock_guard l(lock_);
    respond_ = std::move(r);
  }
  std::vector<Words> requests() {
    std::lock_guard l(lock_);
    return got_;
  }
  // Opcodes of the requests so far.
  Words ops() {
    Words o;
    for (const Words &w : requests()) o.push_back(w.empty() ? ~0ull : w[0]);
    return o;
  }

  Msg_tag dispatch(uint64_t, Msg_tag tag, Ipc_stream &ios) override {
    Utcb *u = utcb();
    Words req(u->mr, u->mr + tag.words);
    Answer a;
    bool scripted;
    {
      std::lock_guard l(lock_);
      got_.push_back(req);
      scripted = bool(respond_);
      if (scripted) a = respond_(req, static_cast<uint8_t *>(ds_addr_));
    }
    if (!req.empty() && req[0] == __OPTT_SE_DATASPACE_OPEN && !scripted) {
      a.words = {Ds_id};
      a.ds = true;
    }
    ios.reset_out();
    for (uint64_t w : a.words) ios.put<uint64_t>(w);
    if (a.ds) ios.put_cap(ds_, Rights::RWS, Rights::Obj_all);
    if (a.page) ios.put_mem(req.size() > 3 ? req[3] : 0, Fpage::mem(reinterpret_cast<uint64_t>(page_), 12, Mem_rights::R));
    return ios.tag(a.label);
  }

 private:
  Cap_idx ds_ = cap_alloc(), page_ds_ = cap_alloc();
  void *ds_addr_ = nullptr, *page_ = nullptr;
  std::mutex lock_;  // guards got_ and respond_
  std::vector<Words> got_;
  Responder respond_;
  kern::test::Serving serving_{this};  // last: served once the rest is made
};

// The answer for the transfer dataspace, then `inner` for the rest.
inline Scripted_ese::Responder with_ds(std::function<Answer(const Words &, uint8_t *)> inner) {
  return [inner](const Words &req, uint8_t *ds) {
    if (req[0] == __OPTT_SE_DATASPACE_OPEN) return Answer{0, {Ds_id}, true};
    if (req[0] == __OPTT_SE_DATESPACE_CLOSE) return Answer{0, {}};
    return inner(req, ds);
  };
}

// A reply's first word: the i32 result and the u32 that follows it.
inline uint64_t word_of(int32_t result, uint32_t next = 0) { return uint64_t(uint32_t(result)) | uint64_t(next) << 32; }

}  // namespace setest
