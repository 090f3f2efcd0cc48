// Scripted stand-ins of "sst_register", "ese_register" and "VSD".
#include "fake_servers.h"

#include <cstring>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "ta_image_builder.h"

namespace kta_test {

Fake_server::Fake_server() = default;

// Returns once the new thread has stored the gate in gate_, so a caller can use gate() as soon as
// the constructor is done. The registry lives on the serving thread's stack and registration
// happens there, before its loop starts.
void Fake_server::start() {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  th_ = std::thread([&] {
    kern::Registry r;
    {
      std::lock_guard l(m);
      gate_ = r.register_obj(this);
      ready = true;
    }
    cv.notify_one();
    r.loop();
  });
  std::unique_lock l(m);
  // The predicate covers the case where the thread signalled before this wait began.
  cv.wait(l, [&] { return ready; });
}

// The loop is not told to end, so a join could block for good; detaching also keeps the
// destruction of a joinable std::thread from terminating the process.
Fake_server::~Fake_server() {
  kern::cap_free(gate_);
  th_.detach();
}

// ---------------------------------------------------------------------------

void Fake_sst::answer(uint64_t kind, int64_t label) {
  std::lock_guard l(lock_);
  answers_[kind] = label;
}

std::vector<Reg_event> Fake_sst::events() {
  std::lock_guard l(lock_);
  return events_;
}

// Offers one slot, the same for each request, so dispatch has to empty it before the next message
// comes.
void Fake_sst::buffer_demand(kern::Rcv_bufs &b) const {
  b.caps[0] = rcv_;
  b.ncaps = 1;
}

kern::Msg_tag Fake_sst::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  kern::Utcb *u = kern::utcb();
  Reg_event e{};
  e.op = uint32_t(u->mr[0]);
  // The UUID starts at byte 4, straight after the 32-bit op; Fake_ese takes it from message word 1
  // instead.
  memcpy(&e.uuid, reinterpret_cast<const uint8_t *>(u->mr) + 4, sizeof(e.uuid));
  e.kind = u->mr[3];
  // Word 4 counts only when the message has at least five words; otherwise it could be left over
  // from an earlier message.
  e.rpmb_size = tag.words >= 5 ? u->mr[4] : 0;
  // Must be read before the free below, which empties the slot so that the next request's check
  // cannot see this capability.
  e.service_cap = tag.items == 1 && kern::cap_valid(rcv_);
  kern::cap_free(rcv_);
  std::lock_guard l(lock_);
  events_.push_back(e);
  ios.reset_out();
  // Only registrations follow the script: an unregister is answered 0 without a gate, and count()
  // keeps the lookup from adding an entry.
  int64_t label = e.op == 0 && answers_.count(e.kind) ? answers_[e.kind] : 0;
  if (e.op != 0 || label != 0) return ios.tag(label);
  kern::Cap_idx g = kern::cap_alloc();
  kern::create_gate(g);
  given_.push_back(g);  // the reply is sent after dispatch returns
  ios.put_cap(g, kern::Rights::RWS, kern::Rights::Obj_all);
  return ios.tag(0);
}

// ---------------------------------------------------------------------------

std::vector<Reg_event> Fake_ese::events() {
  std::lock_guard l(lock_);
  return events_;
}

kern::Msg_tag Fake_ese::dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) {
  kern::Utcb *u = kern::utcb();
  Reg_event e{};
  e.op = uint32_t(u->mr[0]);
  memcpy(&e.uuid, &u->mr[1], sizeof(e.uuid));
  std::lock_guard l(lock_);
  events_.push_back(e);
  ios.reset_out();
  // A label set by answer() affects registrations only; an unregister gets 0 and no gate.
  if (e.op != 0 || label_ != 0) return ios.tag(e.op != 0 ? 0 : label_.load());
  kern::Cap_idx g = kern::cap_alloc();
  kern::create_gate(g);
  given_.push_back(g);
  ios.put_cap(g, kern::Rights::RWS, kern::Rights::Obj_c);
  return ios.tag(0);
}

// ---------------------------------------------------------------------------

void Fake_vsd::add(const std::string &name, const std::vector<uint8_t> &image) {
  std::lock_guard l(lock_);
  images_[name] = image;
}

std::vector<std::string> Fake_vsd::asked() {
  std::lock_guard l(lock_);
  return asked_;
}

kern::Msg_tag Fake_vsd::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  kern::Utcb *u = kern::utcb();
  char uuid[41] = {};
  // The name fills words 8 to 12, hence the minimum of 13 words. The 41st byte stays 0 and ends
  // the string; a shorter message is recorded as an empty name.
  if (tag.words >= 13) memcpy(uuid, &u->mr[8], 40);
  std::lock_guard l(lock_);
  asked_.push_back(uuid);
  ios.reset_out();
  auto it = images_.find(uuid);
  if (tag.label != kern::Proto::Namespace || it == images_.end()) return ios.tag(kern::Err::Noent);
  // The capability of the previous answer is dropped only now, because a reply leaves after
  // dispatch has returned and still needs it.
  if (!kern::cap_is_invalid(last_)) kern::cap_drop(last_);
  last_ = image_ds(it->second);
  ios.put_cap(last_, kern::Rights::RW);
  return ios.tag(0);
}

}  // namespace kta_test
