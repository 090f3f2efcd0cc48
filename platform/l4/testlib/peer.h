// Test helpers: start kern_peer as a task with named capabilities, and
// collect the exit signals of tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/task.h"

namespace kern::test {

inline std::string build_dir() {
  const char *b = getenv("WY_BUILD_DIR");
  return b ? b : ".";
}

inline std::string peer_path() { return build_dir() + "/bin/kern_peer"; }

struct Named_cap {
  const char *name;
  Cap_idx cap;
  uint8_t rights = Rights::All;
};

inline Cap_idx new_gate_cap() {
  Cap_idx g = cap_alloc();
  create_gate(g);
  return g;
}

// A task running the program `path` with `argv`, the given names in its
// table and `parent` (if valid) at its parent slot.
inline Cap_idx start_task(const std::string &path, const std::vector<std::string> &argv,
                          const std::vector<Named_cap> &caps, Cap_idx parent = Cap_invalid) {
  Cap_idx task = cap_alloc();
  if (create_task(task) < 0) return Cap_invalid;
  std::vector<Cap_entry> names;
  uint64_t slot = 32;
  for (const Named_cap &c : caps) {
    Cap_idx dst = cap_from_slot(slot++);
    task_map(task, c.cap, dst, c.rights);
    Cap_entry e{dst, 0, {}};
    memcpy(e.name, c.name, strnlen(c.name, sizeof(e.name)));
    names.push_back(e);
  }
  if (!cap_is_invalid(parent)) task_map(task, parent, cap_from_slot(Std_slot::Parent), Rights::RWS);
  task_set_names(task, names);
  if (task_start(task, path, argv) < 0) return Cap_invalid;
  return task;
}

// A task running kern_peer <args>, with the given names in its table and
// `parent` (if valid) at its parent slot.
inline Cap_idx start_peer(const std::vector<std::string> &args, const std::vector<Named_cap> &caps,
                          Cap_idx parent = Cap_invalid) {
  std::vector<std::string> argv{"kern_peer"};
  argv.insert(argv.end(), args.begin(), args.end());
  return start_task(peer_path(), argv, caps, parent);
}

// Serves a gate on its own thread and records the parent protocol's exit
// signals that arrive on it.
class Exit_listener {
 public:
  Exit_listener() {
    gate_ = cap_alloc();
    create_gate(gate_);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    th_ = std::thread([&] {
      gate_bind(gate_, thread_self(), 0x40);
      {
        std::lock_guard l(m);
        self_ = thread_self();
        ready = true;
      }
      cv.notify_one();
      serve();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready; });
  }
  // The thread ends before the values go: an exit signal taken just before
  // the gate went is not stored into a freed list.
  ~Exit_listener() {
    cap_free(gate_);
    stop_ = true;
    ipc_send(self_, Msg_tag(0), Timeout_never);  // a direct send ends its wait
    th_.join();
  }
  Cap_idx gate() const { return gate_; }

  // The next exit value, or false after `ms` real milliseconds.
  bool next(long *value, int ms = 10000) {
    std::unique_lock l(lock_);
    if (!cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return !values_.empty(); }))
      return false;
    *value = values_.front();
    values_.pop_front();
    return true;
  }

 private:
  void serve() {
    Utcb *u = utcb();
    for (;;) {
      uint64_t label;
      Msg_tag t = ipc_wait(&label);
      if (stop_) return;
      if (t.has_error()) {
        if (u->error == Ipc_err::Rcv_timeout) continue;
        return;
      }
      if (t.label == Proto::Parent && t.words >= 3 && u->mr[0] == 0 && u->mr[1] == 0) {
        std::lock_guard l(lock_);
        values_.push_back(long(u->mr[2]));
        cv_.notify_all();
      }
    }
  }

  Cap_idx gate_;
  Cap_idx self_ = Cap_invalid;  // the serving thread
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex lock_;  // guards values_
  std::condition_variable cv_;
  std::deque<long> values_;
};

}  // namespace kern::test
