// Scripted peers of the TA-to-TA client (see ta_client_fakes.h).
#include "ta_client_fakes.h"

#include <semaphore.h>

#include <cstring>
#include <thread>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kta_loader_protocol.h"
#include "kta_manager_protocol.h"

namespace Client_test {

namespace Pt = Kta_param_type;

// The length is passed explicitly because the UUID's raw bytes may contain zeros, which would
// otherwise cut the key short.
std::string key(const TEE_UUID &u) { return std::string(reinterpret_cast<const char *>(&u), sizeof(u)); }

namespace {

// True when `sem` has no token now (taken by someone); the probe gives back
// what it took.
bool taken(kern::Cap_idx sem) {
  // A semaphore that was never handed out counts as free.
  if (kern::cap_is_invalid(sem)) return false;
  if (kern::sem_down(sem, kern::Timeout_zero) != 0) return true;
  kern::sem_up(sem);
  return false;
}

}  // namespace

// Derived constructors call this from their bodies, when their members already exist, so dispatch
// cannot meet an unbuilt lock or map. The detached thread keeps using `this` without end, so a
// peer must never be destroyed.
void Fake_peer::start() {
  sem_t ready;
  sem_init(&ready, 0, 0);
  std::thread([this, &ready] {
    kern::Registry registry;
    gate_ = registry.register_obj(this);
    sem_post(&ready);
    for (;;) registry.loop();
  }).detach();
  // sem_wait can be interrupted by a signal. Returning early would expose an unset gate_ and
  // destroy a semaphore the thread has yet to post.
  while (sem_wait(&ready) != 0) {
  }
  sem_destroy(&ready);
}

// ---------------------------------------------------------------------------
// "ta_mutex"
// ---------------------------------------------------------------------------

void Fake_mutex::answer(const TEE_UUID &uuid, int64_t label) {
  std::lock_guard l(lock_);
  labels_[key(uuid)] = label;
}

kern::Cap_idx Fake_mutex::sem(const TEE_UUID &uuid) {
  std::lock_guard l(lock_);
  auto it = sems_.find(key(uuid));
  return it == sems_.end() ? kern::Cap_invalid : it->second;
}

// sem() has released lock_ before the probe starts. The manager and the target call this with
// their own locks held, which cannot deadlock because this class never calls back into them.
bool Fake_mutex::held(const TEE_UUID &uuid) { return taken(sem(uuid)); }

int Fake_mutex::requests(const TEE_UUID &uuid) {
  std::lock_guard l(lock_);
  return requests_[key(uuid)];
}

kern::Msg_tag Fake_mutex::dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) {
  if (ios.get<uint32_t>() != KTA_MUTEX_FIND_ALLOC) return kern::Msg_tag(kern::Err::Nosys);
  TEE_UUID uuid;
  ios.get_record(&uuid, sizeof(uuid));
  std::lock_guard l(lock_);
  // Counted before the refusal check, so refused requests show up in requests() too. A UUID
  // without a scripted label reads as 0 and goes on to its semaphore.
  ++requests_[key(uuid)];
  if (int64_t label = labels_[key(uuid)]) return kern::Msg_tag(label);
  auto it = sems_.find(key(uuid));
  if (it == sems_.end()) {
    kern::Cap_idx sem = kern::cap_alloc();
    // One initial token makes the semaphore free. Later requests for the same UUID find this
    // entry, so all openers contend on the same semaphore.
    kern::create_semaphore(sem, 1);
    it = sems_.emplace(key(uuid), sem).first;
  }
  ios.reset_out();
  ios.put_cap(it->second, kern::Rights::RWS);
  return ios.tag(0);
}

// ---------------------------------------------------------------------------
// "ta_manager"
// ---------------------------------------------------------------------------

void Fake_manager::refuse(const TEE_UUID &target, int64_t label, unsigned words, uint64_t word0) {
  std::lock_guard l(lock_);
  refusals_[key(target)] = {label, words, word0};
}

void Fake_manager::add_driver(uint32_t id, const TEE_UUID &uuid) {
  std::lock_guard l(lock_);
  drivers_[id] = uuid;
}

std::vector<Mgr_event> Fake_manager::events() {
  std::lock_guard l(lock_);
  return events_;
}

void Fake_manager::clear() {
  std::lock_guard l(lock_);
  // Only the record is emptied; refusals, drivers, open bridges and the id counter carry over to
  // the next test.
  events_.clear();
}

kern::Msg_tag Fake_manager::dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) {
  Mgr_event e{};
  e.op = ios.get<uint32_t>();
  std::lock_guard l(lock_);
  if (e.op == KTA_MGR_CLOSE_BRIDGE) {
    e.bridge = ios.get<uint64_t>();
    auto it = open_.find(e.bridge);
    // An id that is not open, such as one closed twice, is still recorded and answered 0, but with
    // a zeroed target.
    if (it != open_.end()) {
      e.target = it->second;
      open_.erase(it);
    }
    e.uuid_sem_held = mutex_.held(e.target);
    events_.push_back(e);
    return kern::Msg_tag(0);
  }
  if (e.op == KTA_MGR_QUERY_DRIVER_UUID) {
    e.driver_id = ios.get<uint32_t>();
    events_.push_back(e);
    auto d = drivers_.find(e.driver_id);
    if (d == drivers_.end()) return kern::Msg_tag(kern::Err::Noent);
    ios.reset_out();
    ios.put_record(&d->second, sizeof(d->second));
    return ios.tag(0);
  }
  if (e.op != KTA_MGR_OPEN_BRIDGE) return kern::Msg_tag(kern::Err::Nosys);
  ios.get_record(&e.source, sizeof(e.source));
  ios.get_record(&e.target, sizeof(e.target));
  e.uuid_sem_held = mutex_.held(e.target);
  events_.push_back(e);
  ios.reset_out();
  auto r = refusals_.find(key(e.target));
  // A refused open is already recorded, but returns before an id is taken: its event keeps bridge
  // 0 and the target keeps its current UUID.
  if (r != refusals_.end()) {
    if (r->second.words) ios.put<uint64_t>(r->second.word0);
    return ios.tag(r->second.label);
  }
  uint64_t id = next_++;
  open_[id] = e.target;
  events_.back().bridge = id;
  // This must precede the reply, since the client's next request goes to the target, which checks
  // the semaphore of the UUID set here. One target plays every UUID, so the latest open decides.
  target_.serve_as(e.target);
  ios.put<uint64_t>(id);
  ios.put_cap(target_.gate(), kern::Rights::RW);
  return ios.tag(0);
}

// ---------------------------------------------------------------------------
// The target TA
// ---------------------------------------------------------------------------

void Fake_target::serve_as(const TEE_UUID &uuid) {
  std::lock_guard l(lock_);
  uuid_ = uuid;
}

void Fake_target::script(uint32_t op, int64_t label, uint32_t result) {
  std::lock_guard l(lock_);
  script_[op] = {label, result};
}

void Fake_target::reset() {
  // The buffer, its semaphore, the UUID and the context counter survive, so a client that still
  // has the buffer attached keeps working and contexts do not repeat.
  std::lock_guard l(lock_);
  script_.clear();
  events_.clear();
  commands_.clear();
  on_invoke_ = nullptr;
  shm_label_ = 0;
  grow_slot_ = -1;
}

void Fake_target::command_answer(uint32_t op, uint32_t command, uint32_t result, uint32_t a) {
  std::lock_guard l(lock_);
  // The op fills the high half of the key and the command the low half: op 2 with command 5 gives
  // 0x200000005.
  commands_[uint64_t(op) << 32 | command] = {result, a};
}

void Fake_target::on_invoke(std::function<void(uint32_t)> hook) {
  std::lock_guard l(lock_);
  on_invoke_ = std::move(hook);
}

std::vector<Ta_event> Fake_target::events() {
  std::lock_guard l(lock_);
  return events_;
}

std::vector<uint32_t> Fake_target::ops() {
  std::vector<uint32_t> v;
  // events() takes lock_ and returns a copy, so this method must not hold the non-recursive lock
  // itself.
  for (const Ta_event &e : events()) v.push_back(e.op);
  return v;
}

void Fake_target::shm_answer(int64_t label) {
  std::lock_guard l(lock_);
  shm_label_ = label;
}

void Fake_target::grow(unsigned i, uint32_t by) {
  std::lock_guard l(lock_);
  grow_slot_ = int(i);
  grow_by_ = by;
}

// Value outputs and inouts get a + 1 (or the command's answer); a slot to
// grow is reported larger.
void Fake_target::run_entry(uint32_t op, uint32_t command) {
  // Needs lock_ held, the request's event already pushed, since events_.back() is filled in below,
  // and the buffer made by an earlier GET_SHM.
  auto *slots = reinterpret_cast<Kta_buffer_slot *>(buf_);
  uint32_t types;
  memcpy(&types, buf_ + offsetof(Kta_shared_buffer, paramTypes), 4);
  // The offset is tested first so that the subtraction cannot wrap. The bytes are copied out
  // because the next exchange reuses the buffer.
  if (Pt::is_memref(Pt::get(types, 0)) && slots[0].memref.offset < Buffer_size &&
      slots[0].memref.size <= Buffer_size - slots[0].memref.offset) {
    const uint8_t *ref = buf_ + slots[0].memref.offset;
    events_.back().ref0.assign(ref, ref + slots[0].memref.size);
  }
  auto answer = commands_.find(uint64_t(op) << 32 | command);
  for (unsigned i = 0; i < Pt::Count; ++i) {
    uint32_t t = Pt::get(types, i);
    if (t == Pt::Value_output || t == Pt::Value_inout) {
      uint32_t a;
      memcpy(&a, slots[i].raw, 4);
      // Without a scripted command answer, an incoming 4 goes back as 5.
      a = answer == commands_.end() ? a + 1 : answer->second.second;
      memcpy(slots[i].raw, &a, 4);
    }
  }
  // Only the reported size changes, no data is added: 16 grown by 8 reads 24. Clearing the slot
  // limits this to one call.
  if (grow_slot_ >= 0) {
    slots[grow_slot_].memref.size += grow_by_;
    grow_slot_ = -1;
  }
  auto it = script_.find(op);
  uint32_t result = it == script_.end() ? 0 : it->second.second;
  // A command's own answer outranks the op's script, and with neither the result is 0.
  if (answer != commands_.end()) result = answer->second.first;
  memcpy(buf_ + offsetof(Kta_shared_buffer, result), &result, 4);
}

kern::Msg_tag Fake_target::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  std::lock_guard l(lock_);
  Ta_event e{};
  // A message without words has no op to read and is recorded as KTA_CTRL_QUIT, which the default
  // case then answers with Nosys.
  e.op = tag.words ? ios.get<uint32_t>() : uint32_t(KTA_CTRL_QUIT);
  e.uuid_sem_held = mutex_.held(uuid_);
  // Both semaphores and paramTypes are sampled before the request is acted on, so the event shows
  // the state the caller sent it in.
  e.buffer_held = taken(sem_);
  if (buf_) memcpy(&e.paramTypes, buf_ + offsetof(Kta_shared_buffer, paramTypes), 4);
  auto it = script_.find(e.op);
  int64_t label = it == script_.end() ? 0 : it->second.first;
  ios.reset_out();
  switch (e.op) {
    case KTA_CTRL_GET_SHM:
      events_.push_back(e);
      if (shm_label_) return kern::Msg_tag(shm_label_);
      // Made on the first successful request and kept, so every later agent gets the same buffer
      // and semaphore.
      if (!buf_) {
        ds_ = kern::cap_alloc();
        sem_ = kern::cap_alloc();
        void *p = nullptr;
        kern::ds_alloc(ds_, Buffer_size);
        kern::rm_attach(&p, Buffer_size, kern::Rm_flags::RW | kern::Rm_flags::Search, ds_);
        kern::create_semaphore(sem_, 1);
        buf_ = static_cast<uint8_t *>(p);
      }
      ios.put_cap(ds_, kern::Rights::RWS);
      ios.put_cap(sem_, kern::Rights::RWS);
      return ios.tag(0);
    case KTA_CTRL_OPEN_SESSION: {
      events_.push_back(e);
      // A non-zero label stands for a failed exchange: the entry is not run and the buffer stays
      // untouched.
      if (label) return kern::Msg_tag(label);
      run_entry(e.op);
      uint32_t result;
      memcpy(&result, buf_ + offsetof(Kta_shared_buffer, result), 4);
      // Only a zero result uses up a context: the first success answers 0xC0, a failure 0, the
      // next success 0xC1.
      events_.back().context = result == 0 ? next_context_++ : 0;
      ios.put<uint64_t>(events_.back().context);
      return ios.tag(0);
    }
    case KTA_CTRL_INVOKE_COMMAND:
      e.context = ios.get<uint64_t>();
      e.command = ios.get<uint32_t>();
      ios.get_record(&e.caller, sizeof(e.caller));
      events_.push_back(e);
      // The hook runs with lock_ held, so it must not call this object's locking methods, such as
      // events() or script(), or it deadlocks.
      if (on_invoke_) on_invoke_(e.command);
      if (label) return kern::Msg_tag(label);
      run_entry(e.op, e.command);
      return ios.tag(0);
    case KTA_CTRL_CLOSE_SESSION:
      e.context = ios.get<uint64_t>();
      events_.push_back(e);
      // Just the scripted label matters here; a scripted result is ignored because a close writes
      // nothing to the buffer.
      return ios.tag(label);
    default:
      events_.push_back(e);
      return kern::Msg_tag(kern::Err::Nosys);
  }
}

Peers &peers() {
  static Peers *p = [] {
    // Each constructor returns only once its gate is registered, so the gates named below are
    // valid. The object is never freed because the detached threads go on using it.
    auto *made = new Peers;  // lives as long as the process
    kern::add_name("ta_mutex", made->mutex.gate());
    kern::add_name("ta_manager", made->manager.gate());
    return made;
  }();
  return *p;
}

}  // namespace Client_test
