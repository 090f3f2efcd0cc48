// Helpers for tests of the system's programs and libraries: names in this
// task's initial table, a server object served on a thread of its own, a
// dataspace of given bytes, a process's standard output captured while a
// function runs, and the children of this process by name.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/mem.h"
#include "kern/registry.h"

namespace kern::test {

// Puts `cap` (or an empty slot for Cap_invalid) under `name` in this task's
// initial table; a name used before keeps its slot.
inline void set_name(const char *name, Cap_idx cap) {
  Cap_idx idx = get_cap(name);
  if (cap_is_invalid(idx)) {
    idx = cap_alloc();
    add_name(name, idx);
  }
  if (cap_is_invalid(cap))
    cap_make_empty(idx);
  else
    cap_copy(idx, cap);
}

// Serves `obj` on a fresh gate and a thread of its own until destroyed.
// Destroying it unregisters the object, which destroys the gate (later
// calls fail) and waits for a dispatch of the object still in progress:
// from then on the thread, which stays waiting, detached, never looks at
// the object again, so the object may go right after.
class Serving {
 public:
  explicit Serving(Server_object *obj) : obj_(obj) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    th_ = std::thread([&, obj] {
      // Kept for the rest of the process: the detached thread waits on it.
      auto *r = new Registry;
      Cap_idx g = r->register_obj(obj);
      {
        std::lock_guard l(m);
        registry_ = r;
        gate_ = g;
        ready = true;
      }
      cv.notify_one();
      r->loop();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return ready; });
  }
  ~Serving() {
    registry_->unregister_obj(obj_);
    th_.detach();
  }
  Serving(const Serving &) = delete;
  Serving &operator=(const Serving &) = delete;
  Cap_idx gate() const { return gate_; }

 private:
  Server_object *obj_;
  Registry *registry_ = nullptr;
  Cap_idx gate_ = Cap_invalid;
  std::thread th_;
};

// A dataspace holding `bytes` (an image to hand out), in a slot of its own.
inline Cap_idx bytes_ds(const std::vector<uint8_t> &bytes) {
  Cap_idx ds = cap_alloc();
  ds_alloc(ds, bytes.empty() ? 1 : bytes.size());
  ds_copy_in(ds, 0, bytes.data(), bytes.size());
  return ds;
}

// A fresh object for one test, kept for the rest of the process.
// Reachable to the end, so no leak either.
template <typename T>
T &kept() {
  static std::mutex lock;
  static auto *all = new std::vector<std::unique_ptr<T>>;
  std::lock_guard l(lock);
  all->push_back(std::make_unique<T>());
  return *all->back();
}

// Everything a descriptor holds, read from its start.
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

// Standard output (the descriptor, so direct writes count) while f runs.
// With `until`, keeps collecting (at most `ms` real milliseconds) until that
// text has appeared: for lines that another thread writes.
template <typename F>
std::string capture_stdout(F &&f, const char *until = nullptr, int ms = 10000) {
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

// How often `needle` occurs in `hay`.
inline size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// This process's children whose command (/proc/<pid>/comm) is `comm`;
// with kern::Waiting_comm, the prepared processes that wait for a task.
inline std::vector<pid_t> children_named(const std::string &comm) {
  std::vector<pid_t> out;
  for (const auto &t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "children");
    for (pid_t c; in >> c;) {
      std::ifstream cin("/proc/" + std::to_string(c) + "/comm");
      std::string name;
      std::getline(cin, name);
      if (name == comm) out.push_back(c);
    }
  }
  return out;
}

}  // namespace kern::test
