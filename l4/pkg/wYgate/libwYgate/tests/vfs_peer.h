// Test fixture of the gateway client library: the real memory-map server
// wYmap as a task (the library maps the file buffer through it), and a
// scripted "wygate_vfs" in this process. The peer hands out a file buffer
// in normal-world memory of this test, records every request it receives
// (the buffer's header and data as they were when the request arrived) and
// answers each by running the test's script on the buffer.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "kern/task.h"
#include "test_support.h"
#include "vfs_share_memory.h"
#include "wygate_services.h"

namespace vfstest {

constexpr uint64_t Region_pa = 0xA0000000;
constexpr uint64_t Region_size = 1 << 20;
constexpr uint8_t Guard = 0x5A;

inline std::string build_dir() {
  const char *b = getenv("WY_BUILD_DIR");
  return b ? b : ".";
}

using kern::test::set_name;

// wYmap with "sigma0", over a region of normal-world memory of this test
// (and every region this process has by then); "wymap_map_ns" and
// "wymap_map" in this task's table. Once per process.
inline void start_wymap() {
  static bool started = [] {
    kern::phys_add_region({"t_nw", Region_pa, Region_size, kern::Phys_kind::Normal_world});
    kern::Cap_idx map = kern::cap_alloc(), map_ns = kern::cap_alloc(), sigma0 = kern::cap_alloc();
    kern::create_gate(map);
    kern::create_gate(map_ns);
    kern::create_sigma0(sigma0);
    kern::Cap_idx task = kern::cap_alloc();
    kern::create_task(task);
    std::vector<kern::Cap_entry> names;
    uint64_t slot = 32;
    for (auto [name, cap] : {std::pair{"wymap_map", map}, {"wymap_map_ns", map_ns}, {"sigma0", sigma0}}) {
      kern::Cap_idx dst = kern::cap_from_slot(slot++);
      kern::task_map(task, cap, dst);
      kern::Cap_entry e{dst, 0, {}};
      memcpy(e.name, name, strlen(name));
      names.push_back(e);
    }
    kern::task_set_names(task, names);
    kern::task_start(task, build_dir() + "/bin/wYmap", {"wYmap"});
    set_name("wymap_map_ns", map_ns);
    set_name("wymap_map", map);
    return true;
  }();
  (void)started;
}

class Vfs_peer {
 public:
  struct Request {
    uint32_t command, length, arg0, arg1, arg2;
    std::vector<uint8_t> data;  // the first Recorded bytes of the data area
    bool sem_held;              // the file-buffer semaphore was taken
  };
  static constexpr size_t Recorded = 512;
  using Script = std::function<void(uint8_t *shm, const Request &r)>;

  // A buffer of `size` bytes at Region_pa + offset, guard bytes after it.
  explicit Vfs_peer(uint32_t size, uint64_t offset = 0) : pa_(Region_pa + offset), size_(size) {
    start_wymap();
    shm_ = static_cast<uint8_t *>(kern::phys_ptr(pa_, size_ + 4096));
    memset(shm_, 0, size_);
    memset(shm_ + size_, Guard, 4096);
    sem_ = kern::cap_alloc();
    kern::create_semaphore(sem_, 1);
    gate_ = kern::cap_alloc();
    kern::create_gate(gate_);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(lock_);
    cv_.wait(l, [&] { return !kern::cap_is_invalid(self_); });
    l.unlock();
    set_name("wygate_vfs", gate_);
  }
  ~Vfs_peer() {
    stop_ = true;
    kern::ipc_send(self_, kern::Msg_tag(0), kern::Timeout_never);
    thread_.join();
  }

  // The peer most tests share: a process keeps the first buffer (and its
  // semaphore) that it mapped. Published again and reset at every use.
  static Vfs_peer &shared(uint32_t size) {
    static Vfs_peer *p = new Vfs_peer(size);
    set_name("wygate_vfs", p->gate_);
    std::lock_guard l(p->lock_);
    p->ready_ = true;
    p->default_ = nullptr;
    p->scripts_.clear();
    p->request_label_ = 0;
    p->requests_.clear();
    return *p;
  }

  uint8_t *shm() const { return shm_; }
  uint32_t capacity() const { return size_ - VFS_SHM_DATA_OFFSET; }
  uint64_t pa() const { return pa_; }
  bool guard_intact() const {
    for (size_t i = 0; i < 4096; ++i)
      if (shm_[size_ + i] != Guard) return false;
    return true;
  }

  void set_ready(bool r) {
    std::lock_guard l(lock_);
    ready_ = r;
  }
  // The script for the following requests (default: result 0).
  void script(Script s) {
    std::lock_guard l(lock_);
    scripts_.clear();
    default_ = std::move(s);
  }
  // Scripts for the next requests, one each, before the default one.
  void then(Script s) {
    std::lock_guard l(lock_);
    scripts_.push_back(std::move(s));
  }
  // VFS_OP_REQUEST answers this label (0: as it should).
  void request_label(int64_t label) {
    std::lock_guard l(lock_);
    request_label_ = label;
  }
  std::vector<Request> requests() {
    std::lock_guard l(lock_);
    return requests_;
  }
  void clear() {
    std::lock_guard l(lock_);
    requests_.clear();
  }

  static void put_result(uint8_t *shm, int32_t r) { memcpy(shm, &r, 4); }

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
      if (t.label != WYGATE_VFS_PROTO || t.words < 1) {
        kern::ipc_reply(kern::Msg_tag(kern::Err::Badproto));
        continue;
      }
      if (uint32_t(u->mr[0]) == VFS_OP_GET_BUFFER) {
        bool ready;
        {
          std::lock_guard l(lock_);
          ready = ready_;
        }
        if (!ready) {
          kern::ipc_reply(kern::Msg_tag(VFS_ERR_NOT_READY));
          continue;
        }
        u->mr[0] = pa_;
        u->mr[1] = size_;
        kern::put_cap_item(2, sem_, kern::Rights::R, kern::Rights::Obj_c);
        kern::ipc_reply(kern::Msg_tag(0, 2, 1));
        continue;
      }
      // VFS_OP_REQUEST: record, run the script, answer.
      Request r{};
      memcpy(&r.command, shm_, 4);
      memcpy(&r.length, shm_ + 4, 4);
      memcpy(&r.arg0, shm_ + 8, 4);
      memcpy(&r.arg1, shm_ + 12, 4);
      memcpy(&r.arg2, shm_ + 16, 4);
      size_t n = capacity() < Recorded ? capacity() : Recorded;
      r.data.assign(shm_ + VFS_SHM_DATA_OFFSET, shm_ + VFS_SHM_DATA_OFFSET + n);
      r.sem_held = kern::sem_down(sem_, kern::timeout_rcv_us(0)) != 0;
      if (!r.sem_held) kern::sem_up(sem_);
      Script s;
      int64_t lbl;
      {
        std::lock_guard l(lock_);
        requests_.push_back(r);
        if (!scripts_.empty()) {
          s = std::move(scripts_.front());
          scripts_.pop_front();
        } else {
          s = default_;
        }
        lbl = request_label_;
      }
      if (lbl == 0) {
        if (s)
          s(shm_, r);
        else
          put_result(shm_, 0);
      }
      kern::ipc_reply(kern::Msg_tag(lbl));
    }
  }

  uint64_t pa_;
  uint32_t size_;
  uint8_t *shm_;
  kern::Cap_idx sem_, gate_;
  std::thread thread_;
  std::mutex lock_;  // guards everything below
  std::condition_variable cv_;
  kern::Cap_idx self_ = kern::Cap_invalid;
  bool ready_ = true;
  Script default_;
  std::deque<Script> scripts_;
  int64_t request_label_ = 0;
  std::vector<Request> requests_;
  std::atomic<bool> stop_{false};
};

}  // namespace vfstest
