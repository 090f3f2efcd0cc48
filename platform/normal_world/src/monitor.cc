#include "nw/monitor.h"

#include <sched.h>

#include <chrono>
#include <utility>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "nw/log.h"
#include "smc_ids.h"

namespace nw {

namespace {
constexpr uint64_t Gate_label = 0x5C0;
}

Monitor::Monitor() {
  gate_ = kern::cap_alloc();
  kern::create_gate(gate_);
  thread_ = std::thread([this] { serve(); });
  // serve() publishes self_ after binding the gate. Waiting for it here means the gate is bound
  // and the destructor has a thread to send to.
  std::unique_lock l(lock_);
  cv_.wait(l, [&] { return !kern::cap_is_invalid(self_); });
}

Monitor::~Monitor() {
  // Set before the wake-ups below, so that the serving thread finds it true when it leaves the
  // silence wait or ipc_wait.
  stop_ = true;
  release_silence();
  {
    std::vector<Held> held;
    {
      std::lock_guard l(lock_);
      held = take_held();
    }
    answer(held);
  }
  // An empty message brings serve() out of ipc_wait to its test of stop_. The gate is freed only
  // after the join, as the thread waits on it until then.
  kern::ipc_send(self_, kern::Msg_tag(0), kern::Timeout_never);
  thread_.join();
  kern::cap_free(gate_);
}

void Monitor::set_handler(uint64_t id, Handler h) {
  std::lock_guard l(lock_);
  handlers_[id] = std::move(h);
}

void Monitor::after_reply(std::function<void()> job) { after_.push_back(std::move(job)); }

void Monitor::set_call_hook(std::function<void()> hook) {
  std::lock_guard l(lock_);
  call_hook_ = std::move(hook);
}

// Faults are used up in the order they were injected. A new one also re-arms silence, undoing an
// earlier release_silence().
void Monitor::inject(uint64_t id, Fault f, unsigned times) {
  std::lock_guard l(lock_);
  faults_.push_back({id, {f, times}});
  silence_released_ = false;
}

void Monitor::release_silence() {
  std::lock_guard l(lock_);
  silence_released_ = true;
  cv_.notify_all();
}

std::vector<Monitor::Call> Monitor::calls() const {
  std::lock_guard l(lock_);
  return std::vector<Call>(calls_.begin(), calls_.end());
}

size_t Monitor::count(uint64_t id) const {
  std::lock_guard l(lock_);
  auto it = totals_.find(id);
  return it == totals_.end() ? 0 : it->second;
}

// True once the total reaches n, false after ms milliseconds. The id must have been recorded at
// least once, even for n = 0.
bool Monitor::wait_count(uint64_t id, size_t n, int ms) const {
  std::unique_lock l(lock_);
  return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
    auto it = totals_.find(id);
    return it != totals_.end() && it->second >= n;
  });
}

void Monitor::record(const Call &c) {
  std::lock_guard l(lock_);
  // Only the history is bounded; totals_ goes on counting calls that have dropped out of it.
  if (calls_.size() == Call_history) calls_.pop_front();
  calls_.push_back(c);
  ++totals_[c.w[0]];
}

void Monitor::hold_idle_calls(uint64_t id) {
  std::lock_guard l(lock_);
  hold_ids_.insert(id);
}

// The caller holds lock_. The list is moved out so that answer() can send the replies after the
// lock is released.
std::vector<Monitor::Held> Monitor::take_held() { return std::exchange(held_, {}); }

void Monitor::answer(std::vector<Held> &held) {
  for (Held &h : held) kern::ipc_reply_to(h.reply, kern::Msg_tag(0, 4), h.words.data());
}

void Monitor::enter_secure_world() {
  std::vector<Held> held;
  {
    std::lock_guard l(lock_);
    if (held_.empty()) return;
    held = take_held();
  }
  answer(held);
}

size_t Monitor::held() const {
  std::lock_guard l(lock_);
  return held_.size();
}

namespace {

// The host runs the calling thread `tid` under its idle policy.
bool at_idle_policy(uint64_t tid) {
  // Zero has to be excluded first: sched_getscheduler(0) would report on the serving thread
  // itself.
  return tid != 0 && ::sched_getscheduler(pid_t(tid)) == SCHED_IDLE;
}

}  // namespace

// The caller holds lock_. The first entry for this id or for Any_id wins, and goes away after its
// last use: with {5, twice} before {Any_id, once}, three calls of id 5 take the first entry twice,
// then the second.
bool Monitor::take_fault(uint64_t id, Fault *f) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->first != id && it->first != Any_id) continue;
    *f = it->second.first;
    if (--it->second.second == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void Monitor::serve() {
  kern::gate_bind(gate_, kern::thread_self(), Gate_label);
  {
    std::lock_guard l(lock_);
    self_ = kern::thread_self();
  }
  cv_.notify_all();

  kern::Utcb *u = kern::utcb();
  for (;;) {
    uint64_t label;
    kern::Msg_tag t = kern::ipc_wait(&label);
    if (stop_) return;
    if (t.has_error() || label == 0) continue;  // a direct send: only the stop

    // (1) The call, as sent; words that did not come read as 0.
    Call c{};
    // Words and sender are copied out first, because the same message registers carry the reply
    // further down.
    for (unsigned i = 0; i < 8 && i < t.words; ++i) c.w[i] = u->mr[i];
    uint64_t id = c.w[0];
    uint64_t sender = u->sender;

    // (2) Its answer.
    Handler h;
    std::function<void()> hook;
    Fault f{};
    bool faulty;
    {
      // Handler and hook are copied so that they run without lock_ and may themselves call methods
      // that take it.
      std::lock_guard l(lock_);
      auto it = handlers_.find(id);
      if (it != handlers_.end()) h = it->second;
      hook = call_hook_;
      faulty = take_fault(id, &f);
    }
    if (hook) hook();
    Reply r{Unknown_call, 0, 0, 0};
    if (t.label != SMC_CALL_LABEL) {
      log("monitor: call with protocol label %lld, not an SMC\n", (long long)t.label);
    } else if (h) {
      r = h(c);
    } else {
      log("monitor: unknown SMC function id 0x%llx\n", (unsigned long long)id);
    }
    // Recorded after the handler but before the reply, so wait_count() can return while the caller
    // still waits for its answer.
    record(c);
    cv_.notify_all();

    // (3) Answer, unless told otherwise: an idle yield waits for the normal
    // world to enter the secure world.
    kern::Msg_tag reply(0, 4);
    bool hold;
    {
      std::lock_guard l(lock_);
      // A call with an injected fault is not held, otherwise the fault would not show in its
      // reply.
      hold = !faulty && !stop_ && t.label == SMC_CALL_LABEL && hold_ids_.count(id);
    }
    if (hold && at_idle_policy(sender)) {
      {
        std::lock_guard l(lock_);
        held_.push_back({kern::ipc_take_reply(), r});
      }
      run_after_reply();
      continue;
    }
    // Silence blocks the serving thread itself, so other calls wait too. Once released, the normal
    // reply goes out.
    if (faulty && f == Fault::Silence) {
      std::unique_lock l(lock_);
      cv_.wait(l, [&] { return silence_released_ || stop_.load(); });
    } else if (faulty && f == Fault::Bad_label) {
      reply = kern::Msg_tag(-22, 4);
    } else if (faulty && f == Fault::Short_reply) {
      reply = kern::Msg_tag(0, 3);
    }
    for (unsigned i = 0; i < 4; ++i) u->mr[i] = r[i];
    kern::ipc_reply(reply);
    run_after_reply();
  }
}

void Monitor::run_after_reply() {
  // The list is emptied before the jobs run, so a job may queue another; that one waits for the
  // next answered or held call.
  std::vector<std::function<void()>> jobs = std::exchange(after_, {});
  for (auto &job : jobs) job();
}

}  // namespace nw
