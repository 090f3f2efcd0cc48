// A scripted secure monitor on "arm_smc" (the name stands for the
// monitor's life). Records every call and answers each function id as the
// test tells it (default: label 0, four zero words). A hook runs on the
// monitor's thread before each reply, while the caller is still inside its
// call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "kern/types.h"
#include "scripted_gate.h"

namespace kern::test {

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

  Fake_monitor();
  ~Fake_monitor();
  Fake_monitor(const Fake_monitor &) = delete;
  Fake_monitor &operator=(const Fake_monitor &) = delete;

  Cap_idx gate() const { return gate_.gate(); }
  void answer(uint64_t id, Answer a);
  void on_call(std::function<void(const Call &)> hook);
  std::vector<Call> calls();
  size_t count(uint64_t id);
  // Waits (real time, bounded) until `id` has been called n times.
  bool wait_count(uint64_t id, size_t n, int ms = 10000);

 private:
  Scripted_gate::Answer serve(const Scripted_gate::Msg &m, Utcb *u);

  std::mutex lock_;  // guards answers_, hook_, calls_
  std::condition_variable cv_;
  std::map<uint64_t, Answer> answers_;
  std::function<void(const Call &)> hook_;
  std::vector<Call> calls_;
  Scripted_gate gate_;  // last: serves once the rest is made
};

}  // namespace kern::test
