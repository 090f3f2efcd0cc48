// Test fixtures of the gateway in this process: its services and handler
// rows over a scripted secure monitor (fake_monitor.h) and a scripted
// normal world (nw_side.h), and a scripted server for the gates the
// gateway calls ("sst_key", "kta_loader", forward targets, ...).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_monitor.h"
#include "gate_services.h"
#include "kern/kip.h"
#include "nq_cmd.h"
#include "nq_dispatcher.h"
#include "nq_handlers.h"
#include "nw_side.h"
#include "smc_ids.h"
#include "wy_log.h"

namespace gwtest {

// A gate under `name` in this task's table, served on a thread of its own:
// records every message and answers as the test says (default label 0, no
// words). A capability to hand out goes as the reply's one item.
class Fake_server {
 public:
  struct Call {
    int64_t label;
    std::vector<uint64_t> words;
    unsigned items;
  };
  struct Answer {
    int64_t label = 0;
    std::vector<uint64_t> words;
    kern::Cap_idx cap = kern::Cap_invalid;  // sent as an item when set
    bool with_item = false;                 // an item even for an invalid cap
  };

  explicit Fake_server(const char *name) : name_(name) {
    gate_ = kern::cap_alloc();
    kern::create_gate(gate_);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(lock_);
    cv_.wait(l, [&] { return bound_; });
    if (name_) test::set_name(name_, gate_);
  }
  ~Fake_server() {
    if (name_) test::set_name(name_, kern::Cap_invalid);
    stop_ = true;
    kern::ipc_send(self_, kern::Msg_tag(0), kern::Timeout_never);
    thread_.join();
    kern::cap_free(gate_);
  }
  kern::Cap_idx gate() const { return gate_; }

  void answer(Answer a) {
    std::lock_guard l(lock_);
    answer_ = std::move(a);
  }
  std::vector<Call> calls() {
    std::lock_guard l(lock_);
    return calls_;
  }
  bool wait_calls(size_t n, int ms = 10000) {
    std::unique_lock l(lock_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return calls_.size() >= n; });
  }

 private:
  void serve() {
    kern::gate_bind(gate_, kern::thread_self(), 0x40);
    {
      std::lock_guard l(lock_);
      self_ = kern::thread_self();
      bound_ = true;
    }
    cv_.notify_all();
    kern::Utcb *u = kern::utcb();
    for (;;) {
      uint64_t label;
      kern::Msg_tag t = kern::ipc_wait(&label);
      if (stop_) return;
      if (t.has_error() || label == 0) continue;
      Answer a;
      {
        std::lock_guard l(lock_);
        calls_.push_back({t.label, std::vector<uint64_t>(u->mr, u->mr + t.words), t.items});
        a = answer_;
      }
      cv_.notify_all();
      for (size_t i = 0; i < a.words.size(); ++i) u->mr[i] = a.words[i];
      unsigned items = 0;
      if (!kern::cap_is_invalid(a.cap) || a.with_item) {
        kern::put_cap_item(unsigned(a.words.size()), a.cap, kern::Rights::RWS,
                           kern::Rights::Obj_all);
        items = 1;
      }
      kern::ipc_reply(kern::Msg_tag(a.label, unsigned(a.words.size()), items));
    }
  }

  const char *name_;
  kern::Cap_idx gate_;
  std::thread thread_;
  std::mutex lock_;  // guards answer_, calls_, self_, bound_
  std::condition_variable cv_;
  Answer answer_;
  std::vector<Call> calls_;
  kern::Cap_idx self_ = kern::Cap_invalid;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
};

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

  test::Fake_monitor &monitor() { return monitor_; }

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
      test::set_name(name, g);
    }
    monitor_.on_call([this](const test::Fake_monitor::Call &c) {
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

  test::Fake_monitor monitor_;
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
