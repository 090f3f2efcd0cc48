// Helpers for tests of the system's programs and libraries: a server object
// served on a thread of its own, and a process's standard output captured
// while a function runs.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "kern/caps.h"
#include "kern/registry.h"

namespace kern::test {

// Serves `obj` on a fresh gate and a thread of its own until destroyed;
// destroying it destroys the gate (later calls fail) and leaves the thread
// waiting, detached.
class Serving {
 public:
  explicit Serving(Server_object *obj) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    th_ = std::thread([&, obj] {
      Registry r;
      Cap_idx g = r.register_obj(obj);
      {
        std::lock_guard l(m);
        gate_ = g;
        ready = true;
      }
      cv.notify_one();
      r.loop();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready; });
  }
  ~Serving() {
    if (!cap_is_invalid(gate_)) cap_free(gate_);
    th_.detach();
  }
  Serving(const Serving &) = delete;
  Serving &operator=(const Serving &) = delete;
  Cap_idx gate() const { return gate_; }

 private:
  Cap_idx gate_ = Cap_invalid;
  std::thread th_;
};

// Standard output (the descriptor, so direct writes count) while f runs.
template <typename F>
std::string capture_stdout(F &&f) {
  fflush(stdout);
  int mf = memfd_create("out", 0);
  int saved = dup(STDOUT_FILENO);
  dup2(mf, STDOUT_FILENO);
  f();
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string s(size_t(lseek(mf, 0, SEEK_END)), '\0');
  (void)!pread(mf, s.data(), s.size(), 0);
  close(mf);
  return s;
}

}  // namespace kern::test
