// Test fixtures of the gateway in this process: its services and handler
// rows over the scripted secure monitor of the test library
// (fake_monitor.h) and a scripted normal world (nw_side.h); the gates the
// gateway calls ("sst_key", "kta_loader", forward targets, ...) are the
// library's scripted gates (scripted_gate.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_monitor.h"
#include "scripted_gate.h"
#include "test_support.h"
#include "gate_services.h"
#include "kern/kip.h"
#include "nq_cmd.h"
#include "nq_dispatcher.h"
#include "nq_handlers.h"
#include "nw_side.h"
#include "smc_ids.h"
#include "wy_log.h"

namespace gwtest {

// The gateway's services, rows and dispatcher in this process, made once:
// the program's dispatcher runs over Nw_side rings; every T_NOTIFY_REE
// takes what the gateway posted, and the normal world answers the TEE's
// own requests (file and time) at once unless told to hold them.
class Gateway {
 public:
  static constexpr uint32_t Region = 64 + 64 * 32;

  static Gateway &get() {
    static Gateway *g = new Gateway();  // lives as long as the process
    return *g;
  }

  kern::test::Fake_monitor &monitor() { return monitor_; }

  // What the normal world answers to a time request.
  void time_answer(uint64_t seconds, uint64_t subsec) {
    std::lock_guard l(lock_);
    seconds_ = seconds;
    subsec_ = subsec;
  }
  // While held, the TEE's requests are taken but not answered; answer()
  // posts one answer of `type` (also when nothing asked for it).
  void hold(bool h) {
    std::lock_guard l(lock_);
    hold_ = h;
  }
  void answer(uint64_t type) {
    nq_entry a;
    {
      std::lock_guard l(lock_);
      a = test::entry(NQ_CMD_REE_ANSWER, type, 0, seconds_, subsec_);
    }
    post_fast(a);
    Nq_dispatcher::instance().wake();
  }

  // A command on NQ_RING_CMD and the notification.
  void command(const nq_entry &e) {
    {
      std::lock_guard l(cmd_lock_);
      nw_.post(NQ_RING_CMD, e);
    }
    Nq_dispatcher::instance().wake();
  }

  // Entries posted on NQ_RING_RESP: answered commands and the TEE's
  // requests (command 68), in order.
  std::vector<nq_entry> posted() {
    std::lock_guard l(lock_);
    return posted_;
  }
  size_t posted_count() {
    std::lock_guard l(lock_);
    return posted_.size();
  }
  // Waits (real time, bounded) until `n` entries have been posted.
  bool wait_posted(size_t n, int ms = 10000) {
    std::unique_lock l(lock_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return posted_.size() >= n; });
  }
  // The answer of command `e` (matched on command, type and param0) among
  // the entries posted from index `from` on, or false after `ms` real
  // milliseconds.
  bool echo_of(const nq_entry &e, nq_entry *out, size_t from = 0, int ms = 10000) {
    std::unique_lock l(lock_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (size_t i = from; i < posted_.size(); ++i)
        if (const nq_entry &p = posted_[i];
            p.command == e.command && p.type == e.type && p.param0 == e.param0) {
          *out = p;
          return true;
        }
      return false;
    });
  }

 private:
  Gateway() : nw_(Region, 32) {
    kern::kip_set_log_threshold(WY_LOG_DEBUG);
    for (const char *name : {"wygate_vfs", "wygate_msg", "wygate_irq_state", "wygate_reetime"}) {
      kern::Cap_idx g = kern::cap_alloc();
      kern::create_gate(g);
      kern::test::set_name(name, g);
    }
    monitor_.on_call([this](const kern::test::Fake_monitor::Call &c) {
      if (c.w[0] == T_NOTIFY_REE) take_resp();
    });
    if (start_service() != 0) abort();
    register_handlers(Nq_dispatcher::instance());
    Nq_dispatcher::instance().init(4, nw_.region(NQ_RING_CMD), Region, nw_.region(NQ_RING_RESP),
                                   Region, nw_.region(NQ_RING_FAST), Region);
  }

  // On the monitor's thread, while the poster holds the posting lock.
  void take_resp() {
    std::vector<nq_entry> to_answer;
    {
      std::lock_guard l(lock_);
      nq_entry e;
      while (nw_.read_resp(&e)) {
        posted_.push_back(e);
        if (e.command == NQ_CMD_REE_ANSWER && !hold_) to_answer.push_back(e);
      }
    }
    cv_.notify_all();
    for (const nq_entry &r : to_answer) {
      nq_entry a;
      {
        std::lock_guard l(lock_);
        a = test::entry(NQ_CMD_REE_ANSWER, r.type, 0, seconds_, subsec_);
      }
      a.cookie = r.cookie;
      post_fast(a);
    }
    if (!to_answer.empty()) Nq_dispatcher::instance().wake();
  }

  void post_fast(const nq_entry &e) {
    std::lock_guard l(fast_lock_);
    nw_.post(NQ_RING_FAST, e);
  }

  kern::test::Fake_monitor monitor_;
  test::Nw_side nw_;
  std::mutex cmd_lock_;   // guards the NQ_RING_CMD writer of nw_
  std::mutex fast_lock_;  // guards the NQ_RING_FAST writer of nw_
  std::mutex lock_;       // guards posted_, hold_, seconds_, subsec_ and the RESP reader
  std::condition_variable cv_;
  std::vector<nq_entry> posted_;
  bool hold_ = false;
  uint64_t seconds_ = 0, subsec_ = 0;
};

}  // namespace gwtest
