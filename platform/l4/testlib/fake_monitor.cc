/*
 * Plays a secure monitor by giving serve() to a Scripted_gate as its script. The gate's thread
 * picks the answer by the call's first word, runs the hook, records the call and fills the reply.
 * Tests set answers and read the record under lock_.
 */
#include "fake_monitor.h"

#include <chrono>

#include "kern/ipc.h"
#include "test_support.h"

namespace kern::test {

Fake_monitor::Fake_monitor()
    : gate_([this](const Scripted_gate::Msg &m, Utcb *u) { return serve(m, u); }, "arm_smc") {}

// gate_ is declared last and so destroyed first: its thread is joined while the members serve()
// uses still exist.
Fake_monitor::~Fake_monitor() = default;

void Fake_monitor::answer(uint64_t id, Answer a) {
  std::lock_guard l(lock_);
  answers_[id] = a;
}

void Fake_monitor::on_call(std::function<void(const Call &)> hook) {
  std::lock_guard l(lock_);
  hook_ = std::move(hook);
}

std::vector<Fake_monitor::Call> Fake_monitor::calls() {
  std::lock_guard l(lock_);
  return calls_;
}

size_t Fake_monitor::count(uint64_t id) {
  std::lock_guard l(lock_);
  size_t n = 0;
  for (const Call &c : calls_) n += c.w[0] == id;
  return n;
}

bool Fake_monitor::wait_count(uint64_t id, size_t n, int ms) {
  std::unique_lock l(lock_);
  return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
    size_t k = 0;
    for (const Call &c : calls_) k += c.w[0] == id;
    return k >= n;
  });
}

// On the gate's thread, while the caller waits in its call.
Scripted_gate::Answer Fake_monitor::serve(const Scripted_gate::Msg &m, Utcb *u) {
  Call c{m.label, unsigned(m.words.size()), {}};
  for (unsigned i = 0; i < 8 && i < m.words.size(); ++i) c.w[i] = m.words[i];
  Answer a;
  std::function<void(const Call &)> hook;
  {
    // Answer and hook are copied out so that the hook runs unlocked and may call answer() or
    // calls(). An answer it sets counts from the next call.
    std::lock_guard l(lock_);
    auto it = answers_.find(c.w[0]);
    if (it != answers_.end()) a = it->second;
    hook = hook_;
  }
  if (hook) hook(c);
  {
    std::lock_guard l(lock_);
    // Recorded after the hook but before the reply, so a caller that has returned finds its call
    // here.
    calls_.push_back(c);
  }
  cv_.notify_all();
  for (unsigned i = 0; i < 4; ++i) u->mr[i] = a.w[i];
  return {false, Msg_tag(a.label, a.words)};
}

}  // namespace kern::test
