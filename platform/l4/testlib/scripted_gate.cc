/*
 * Serves a gate on a thread of its own and lets a replaceable script decide each reply. The
 * constructor returns once the thread has bound the gate; after that serve() takes a message, runs
 * the script, records the message and replies. script_ and msgs_ are shared with the test's
 * threads under lock_.
 */
#include "scripted_gate.h"

#include <chrono>

#include "kern/caps.h"
#include "kern/factory.h"
#include "test_support.h"

namespace kern::test {

namespace {
constexpr uint64_t Gate_label = 0x40;
}

Scripted_gate::Scripted_gate(Script script, const char *name)
    : name_(name), script_(std::move(script)) {
  gate_ = cap_alloc();
  create_gate(gate_);
  thread_ = std::thread([this] { serve(); });
  std::unique_lock l(lock_);
  // self_ is set after the bind, so the name is published only for a bound gate, and the
  // destructor has a thread to send to.
  cv_.wait(l, [&] { return !cap_is_invalid(self_); });
  l.unlock();
  if (name_) set_name(name_, gate_);
}

Scripted_gate::~Scripted_gate() {
  if (name_) set_name(name_, Cap_invalid);
  // The flag must be set before the send, or the woken thread would go back to waiting and join()
  // would hang. The gate is freed only once the thread has ended.
  stop_ = true;
  ipc_send(self_, Msg_tag(0), Timeout_never);
  thread_.join();
  cap_free(gate_);
}

void Scripted_gate::script(Script s) {
  std::lock_guard l(lock_);
  script_ = std::move(s);
}

void Scripted_gate::answer(Reply r) {
  script([r](const Msg &, Utcb *u) {
    for (size_t i = 0; i < r.words.size(); ++i) u->mr[i] = r.words[i];
    unsigned items = 0;
    if (!cap_is_invalid(r.cap) || r.with_item) {
      put_cap_item(unsigned(r.words.size()), r.cap, Rights::RWS, Rights::Obj_all);
      items = 1;
    }
    return Answer{false, Msg_tag(r.label, unsigned(r.words.size()), items)};
  });
}

std::vector<Scripted_gate::Msg> Scripted_gate::msgs() {
  std::lock_guard l(lock_);
  return msgs_;
}

bool Scripted_gate::wait_msgs(size_t n, int ms) {
  std::unique_lock l(lock_);
  return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return msgs_.size() >= n; });
}

void Scripted_gate::serve() {
  gate_bind(gate_, thread_self(), Gate_label);
  {
    std::lock_guard l(lock_);
    self_ = thread_self();
  }
  cv_.notify_all();
  Utcb *u = utcb();
  for (;;) {
    uint64_t label;
    Msg_tag t = ipc_wait(&label);
    if (stop_) return;
    if (t.has_error() || label == 0) continue;  // a direct send: only the stop
    // Each item takes two registers behind the plain words: with 3 words and 1 item, mr[0] to
    // mr[2] are words and mr[3] to mr[4] the item. Copied now because the script may write its
    // answer over them.
    Msg m{t.label, t.items, label, std::vector<uint64_t>(u->mr, u->mr + t.words),
          std::vector<uint64_t>(u->mr + t.words, u->mr + t.words + 2 * t.items)};
    Script s;
    {
      std::lock_guard l(lock_);
      // Run from a copy, so that a script can call script() or msgs() without deadlock.
      s = script_;
    }
    Answer a = s ? s(m, u) : Answer{};
    {
      std::lock_guard l(lock_);
      // Recorded before the reply, so a caller that has its answer finds the message in msgs().
      // Silent answers are recorded too.
      msgs_.push_back(std::move(m));
    }
    cv_.notify_all();
    if (!a.silent) ipc_reply(a.tag);
  }
}

}  // namespace kern::test
