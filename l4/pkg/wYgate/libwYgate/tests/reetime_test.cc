// reetime_system_time and reetime_uptime against a scripted
// "wygate_reetime" that records the operation and answers as told.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "vfs_peer.h"
#include "wy_gate.h"

namespace {

class Time_service {
 public:
  Time_service() {
    gate_ = kern::cap_alloc();
    kern::create_gate(gate_);
    th_ = std::thread([this] { serve(); });
    while (!bound_.load()) std::this_thread::yield();
    vfstest::set_name("wygate_reetime", gate_);
  }
  ~Time_service() {
    vfstest::set_name("wygate_reetime", kern::Cap_invalid);
    stop_ = true;
    kern::ipc_send(self_, kern::Msg_tag(0), kern::Timeout_never);
    th_.join();
    kern::cap_free(gate_);
  }
  void answer(int64_t label, std::vector<uint64_t> words) {
    std::lock_guard l(lock_);
    label_ = label;
    words_ = std::move(words);
  }
  std::vector<std::pair<int64_t, uint64_t>> received() {
    std::lock_guard l(lock_);
    return received_;
  }

 private:
  void serve() {
    kern::gate_bind(gate_, kern::thread_self(), 0x40);
    self_ = kern::thread_self();
    bound_ = true;
    kern::Utcb *u = kern::utcb();
    for (;;) {
      uint64_t label;
      kern::Msg_tag t = kern::ipc_wait(&label);
      if (stop_) return;
      if (t.has_error() || label == 0) continue;
      std::lock_guard l(lock_);
      received_.push_back({t.label, u->mr[0]});
      for (size_t i = 0; i < words_.size(); ++i) u->mr[i] = words_[i];
      kern::ipc_reply(kern::Msg_tag(label_, unsigned(words_.size())));
    }
  }

  kern::Cap_idx gate_;
  std::thread th_;
  std::atomic<bool> bound_{false}, stop_{false};
  kern::Cap_idx self_ = kern::Cap_invalid;
  std::mutex lock_;  // guards label_, words_, received_
  int64_t label_ = 0;
  std::vector<uint64_t> words_;
  std::vector<std::pair<int64_t, uint64_t>> received_;
};

using Time_fn = int (*)(uint64_t *, uint64_t *);

TEST(Reetime, BothClocksAndTheirFailures) {
  uint64_t s = 0, ms = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(reetime_system_time(&s, &ms), -2) << "no service";
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Could not get 'wygate_reetime' capability!"), std::string::npos) << out;

  Time_service svc;
  struct Case {
    Time_fn fn;
    uint64_t op;
  } clocks[] = {{reetime_system_time, 1}, {reetime_uptime, 0}};
  for (const Case &c : clocks) {
    svc.answer(0, {12, 345});
    EXPECT_EQ(c.fn(&s, &ms), 0);
    EXPECT_EQ(s, 12u);
    EXPECT_EQ(ms, 345u);
    ASSERT_FALSE(svc.received().empty());
    EXPECT_EQ(svc.received().back(), (std::pair<int64_t, uint64_t>{70, c.op}));

    testing::internal::CaptureStdout();
    EXPECT_EQ(c.fn(nullptr, &ms), -1);
    EXPECT_EQ(c.fn(&s, nullptr), -1);
    svc.answer(-22, {1, 2});
    EXPECT_EQ(c.fn(&s, &ms), -3);
    svc.answer(0, {1});  // too short
    EXPECT_EQ(c.fn(&s, &ms), -3);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed! Invalid parameters."), std::string::npos) << out;
    EXPECT_EQ(s, 12u) << "a failed call leaves the outputs alone";
  }
  EXPECT_NE(out.find("Failed! Get reet uptime, return -1001"), std::string::npos) << out;
}

}  // namespace
