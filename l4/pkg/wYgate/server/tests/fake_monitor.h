// Test fixture: a scripted secure monitor on "arm_smc". Records every call
// and answers each function id as the test tells it (default: label 0,
// four zero words). A hook runs on the monitor's thread before each reply,
// while the caller is still inside its call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"

namespace test {

// Puts `cap` (or an empty slot for Cap_invalid) under `name` in this
// task's initial table; a name used before keeps its slot.
inline void set_name(const char *name, kern::Cap_idx cap) {
  kern::Cap_idx idx = kern::get_cap(name);
  if (kern::cap_is_invalid(idx)) {
    idx = kern::cap_alloc();
    kern::add_name(name, idx);
  }
  if (kern::cap_is_invalid(cap))
    kern::cap_make_empty(idx);
  else
    kern::cap_copy(idx, cap);
}

class Fake_monitor {
 public:
  struct Call {
    int64_t label;
    unsigned words;
    uint64_t w[8];
  };
  struct Answer {
    int64_t label = 0;
    unsigned words = 4;
    uint64_t w[4] = {};
  };

  Fake_monitor() {
    gate_ = kern::cap_alloc();
    kern::create_gate(gate_);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(lock_);
    cv_.wait(l, [&] { return !kern::cap_is_invalid(self_); });
    set_name("arm_smc", gate_);
  }
  ~Fake_monitor() {
    stop_ = true;
    kern::ipc_send(self_, kern::Msg_tag(0), kern::Timeout_never);
    thread_.join();
    set_name("arm_smc", kern::Cap_invalid);
    kern::cap_free(gate_);
  }

  void answer(uint64_t id, Answer a) {
    std::lock_guard l(lock_);
    answers_[id] = a;
  }
  void on_call(std::function<void(const Call &)> hook) {
    std::lock_guard l(lock_);
    hook_ = std::move(hook);
  }
  std::vector<Call> calls() {
    std::lock_guard l(lock_);
    return calls_;
  }
  size_t count(uint64_t id) {
    std::lock_guard l(lock_);
    size_t n = 0;
    for (const Call &c : calls_) n += c.w[0] == id;
    return n;
  }
  // Waits (real time, bounded) until `id` has been called n times.
  bool wait_count(uint64_t id, size_t n, int ms = 10000) {
    std::unique_lock l(lock_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      size_t k = 0;
      for (const Call &c : calls_) k += c.w[0] == id;
      return k >= n;
    });
  }

 private:
  void serve() {
    kern::gate_bind(gate_, kern::thread_self(), 0x10);
    {
      std::lock_guard l(lock_);
      self_ = kern::thread_self();
    }
    cv_.notify_all();
    kern::Utcb *u = kern::utcb();
    uint64_t label;
    kern::Msg_tag t = kern::ipc_wait(&label);
    for (;;) {
      if (stop_) return;
      if (t.has_error() || label == 0) {  // a direct send: only the stop
        t = kern::ipc_wait(&label);
        continue;
      }
      Call c{t.label, t.words, {}};
      for (unsigned i = 0; i < 8 && i < t.words; ++i) c.w[i] = u->mr[i];
      Answer a;
      std::function<void(const Call &)> hook;
      {
        std::lock_guard l(lock_);
        auto it = answers_.find(c.w[0]);
        if (it != answers_.end()) a = it->second;
        hook = hook_;
      }
      if (hook) hook(c);
      {
        std::lock_guard l(lock_);
        calls_.push_back(c);
      }
      cv_.notify_all();
      for (unsigned i = 0; i < 4; ++i) u->mr[i] = a.w[i];
      t = kern::ipc_reply_and_wait(kern::Msg_tag(a.label, a.words), &label);
    }
  }

  kern::Cap_idx gate_;
  std::thread thread_;
  std::mutex lock_;  // guards answers_, hook_, calls_, self_
  std::condition_variable cv_;
  std::map<uint64_t, Answer> answers_;
  std::function<void(const Call &)> hook_;
  std::vector<Call> calls_;
  kern::Cap_idx self_ = kern::Cap_invalid;
  std::atomic<bool> stop_{false};
};

inline std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  off_t off = 0;
  while ((n = pread(fd, buf, sizeof(buf), off)) > 0) {
    s.append(buf, size_t(n));
    off += n;
  }
  return s;
}

// Runs `f` with standard output going to a memory file; returns the output.
// With `until`, keeps collecting (at most `ms` real milliseconds) until that
// text has appeared: for lines that another thread writes.
template <typename F>
std::string capture_stdout(F f, const char *until = nullptr, int ms = 10000) {
  fflush(stdout);
  int mf = memfd_create("out", 0);
  int saved = dup(STDOUT_FILENO);
  dup2(mf, STDOUT_FILENO);
  f();
  fflush(stdout);
  if (until) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (read_all(mf).find(until) == std::string::npos && std::chrono::steady_clock::now() < end)
      std::this_thread::yield();
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string s = read_all(mf);
  close(mf);
  return s;
}

inline size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace test
