#include "nw/monitor.h"

#include <chrono>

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
  std::unique_lock l(lock_);
  cv_.wait(l, [&] { return !kern::cap_is_invalid(self_); });
}

Monitor::~Monitor() {
  stop_ = true;
  release_silence();
  kern::ipc_send(self_, kern::Msg_tag(0), kern::Timeout_never);
  thread_.join();
  kern::cap_free(gate_);
}

void Monitor::set_handler(uint64_t id, Handler h) {
  std::lock_guard l(lock_);
  handlers_[id] = std::move(h);
}

void Monitor::set_call_hook(std::function<void()> hook) {
  std::lock_guard l(lock_);
  call_hook_ = std::move(hook);
}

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
  return calls_;
}

size_t Monitor::count(uint64_t id) const {
  std::lock_guard l(lock_);
  size_t n = 0;
  for (const Call &c : calls_) n += c.w[0] == id;
  return n;
}

bool Monitor::wait_count(uint64_t id, size_t n, int ms) const {
  std::unique_lock l(lock_);
  return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
    size_t k = 0;
    for (const Call &c : calls_) k += c.w[0] == id;
    return k >= n;
  });
}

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
    for (unsigned i = 0; i < 8 && i < t.words; ++i) c.w[i] = u->mr[i];
    uint64_t id = c.w[0];

    // (2) Its answer.
    Handler h;
    std::function<void()> hook;
    Fault f{};
    bool faulty;
    {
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
    {
      std::lock_guard l(lock_);
      calls_.push_back(c);
    }
    cv_.notify_all();

    // (3) Answer, unless told otherwise.
    kern::Msg_tag reply(0, 4);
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
  }
}

}  // namespace nw
