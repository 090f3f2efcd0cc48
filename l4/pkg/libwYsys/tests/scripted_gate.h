// Test fixture: a gate served by a thread of this process that records each
// message (label, words, received capability types) and answers as the test
// scripts it: a label and words per request label, or no answer at all.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"

namespace test {

class Scripted_gate {
 public:
  struct Msg {
    int64_t label;
    unsigned words, items;
    uint64_t gate_label;
    std::vector<uint64_t> w;
  };
  // The script fills the answer's registers and returns its tag, or
  // `silent` for no answer.
  struct Answer {
    bool silent = false;
    kern::Msg_tag tag{0};
  };
  using Script = std::function<Answer(const Msg &, kern::Utcb *)>;

  explicit Scripted_gate(Script script = nullptr) : script_(std::move(script)) {
    gate_ = kern::cap_alloc();
    kern::create_gate(gate_);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(lock_);
    cv_.wait(l, [&] { return !kern::cap_is_invalid(self_); });
  }
  ~Scripted_gate() {
    stop_ = true;
    kern::ipc_send(self_, kern::Msg_tag(0), kern::Timeout_never);
    thread_.join();
    kern::cap_free(gate_);
  }
  kern::Cap_idx gate() const { return gate_; }
  std::vector<Msg> msgs() {
    std::lock_guard l(lock_);
    return msgs_;
  }
  bool wait_msgs(size_t n, int ms = 10000) {
    std::unique_lock l(lock_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return msgs_.size() >= n; });
  }

 private:
  void serve() {
    kern::gate_bind(gate_, kern::thread_self(), 0x40);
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
      if (t.has_error() || label == 0) continue;
      Msg m{t.label, t.words, t.items, label, {}};
      for (unsigned i = 0; i < t.words + 2u * t.items; ++i) m.w.push_back(u->mr[i]);
      Answer a = script_ ? script_(m, u) : Answer{};
      {
        std::lock_guard l(lock_);
        msgs_.push_back(m);
      }
      cv_.notify_all();
      if (!a.silent) kern::ipc_reply(a.tag);
    }
  }

  Script script_;
  kern::Cap_idx gate_;
  std::thread thread_;
  std::mutex lock_;  // guards msgs_, self_
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
  kern::Cap_idx self_ = kern::Cap_invalid;
  std::atomic<bool> stop_{false};
};

}  // namespace test
