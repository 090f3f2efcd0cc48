// The secure monitor: serves "arm_smc" for every program of the TEE.
//
// A call is label -24 with eight words {function id, a1, a2, a3, 0, ...};
// the answer is label 0 with four words, the results of the call by its id
// (smc_ids.h). An id without a handler gets Unknown_call in word 0 and is
// logged. Every call is counted by id; the most recent Call_history calls
// are kept whole, so that the record does not grow with a TEE that runs
// for long. Tests can make the next answers to an id carry a bad label,
// too few words, or none at all until released.
//
// The secure world's idle yield: a call of an id named by
// hold_idle_calls, made by a thread that the host runs under its idle
// policy (the secure world has nothing else to run), is answered only when
// the normal world next hands the secure world something to do
// (enter_secure_world: the normal world raised a secure interrupt), or when
// the monitor stops. An idle TEE then makes no such call at all.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kern/ipc.h"
#include "kern/types.h"

namespace nw {

class Monitor {
 public:
  struct Call {
    uint64_t w[8];  // as sent: id, a1, a2, a3, 0...
  };
  using Reply = std::array<uint64_t, 4>;
  using Handler = std::function<Reply(const Call &)>;

  // The monitor's answer to a function id it does not serve: the
  // "not supported" result of the SMC calling convention, -1.
  static constexpr uint64_t Unknown_call = ~uint64_t{0};

  enum class Fault : uint8_t {
    Bad_label,    // label -22
    Short_reply,  // three words
    Silence,      // no answer until release_silence()
  };
  static constexpr uint64_t Any_id = ~uint64_t{0};

  Monitor();
  ~Monitor();
  Monitor(const Monitor &) = delete;
  Monitor &operator=(const Monitor &) = delete;

  // The "arm_smc" gate (served on the monitor's own thread).
  kern::Cap_idx gate() const { return gate_; }

  void set_handler(uint64_t id, Handler h);
  // From a handler, on the monitor's thread: `job` runs on that thread once
  // the call being handled has its answer (or is held), before the next
  // call is taken.
  void after_reply(std::function<void()> job);
  // Runs on the monitor's thread at every call, before its handler.
  void set_call_hook(std::function<void()> hook);
  void inject(uint64_t id, Fault f, unsigned times = 1);
  void release_silence();

  // The calls kept whole: the most recent ones, oldest first.
  static constexpr size_t Call_history = 1024;
  std::vector<Call> calls() const;
  // Calls of `id` since the start.
  size_t count(uint64_t id) const;
  // Waits (real time, bounded) until `id` has been called n times.
  bool wait_count(uint64_t id, size_t n, int ms = 10000) const;

  // Calls of `id` from a thread at the host's idle policy wait for the
  // normal world (above).
  void hold_idle_calls(uint64_t id);
  // The normal world has handed the secure world something to do: the held
  // calls are answered.
  void enter_secure_world();
  // Calls held now.
  size_t held() const;

 private:
  struct Held {
    kern::Pending_reply reply;
    Reply words;
  };

  void serve();
  void run_after_reply();
  bool take_fault(uint64_t id, Fault *f);
  void record(const Call &c);
  // Under lock_: the held calls, to be answered outside it.
  std::vector<Held> take_held();
  static void answer(std::vector<Held> &held);

  kern::Cap_idx gate_;
  std::thread thread_;
  mutable std::mutex lock_;  // guards everything below
  mutable std::condition_variable cv_;
  std::map<uint64_t, Handler> handlers_;
  std::function<void()> call_hook_;
  std::vector<std::function<void()>> after_;  // the monitor's thread only
  std::vector<std::pair<uint64_t, std::pair<Fault, unsigned>>> faults_;
  std::deque<Call> calls_;            // the last Call_history calls
  std::map<uint64_t, size_t> totals_;  // calls by id
  std::set<uint64_t> hold_ids_;
  std::vector<Held> held_;
  bool silence_released_ = false;
  kern::Cap_idx self_ = kern::Cap_invalid;
  std::atomic<bool> stop_{false};
};

}  // namespace nw
