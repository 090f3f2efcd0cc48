// send_msg_2_reeagent against a scripted "wygate_msg" server thread.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "wy_gate.h"

using namespace kern;

namespace {

// Records each message and answers with the label and words it is told.
class Msg_service {
 public:
  struct Answer {
    int64_t label;
    std::vector<uint64_t> words;
  };

  Msg_service() {
    gate_ = cap_alloc();
    create_gate(gate_);
    th_ = std::thread([this] { serve(); });
    while (!bound_.load()) std::this_thread::yield();
  }
  ~Msg_service() {
    utcb()->mr[0] = Stop;
    ipc_call(gate_, Msg_tag(0, 1));
    th_.join();
    cap_free(gate_);
  }
  Cap_idx gate() const { return gate_; }
  void answer(Answer a) {
    std::lock_guard l(lock_);
    answer_ = std::move(a);
  }
  std::vector<std::vector<uint64_t>> received() {
    std::lock_guard l(lock_);
    return received_;
  }

 private:
  void serve() {
    gate_bind(gate_, thread_self(), 0x10);
    bound_ = true;
    Utcb *u = utcb();
    uint64_t label;
    for (;;) {
      Msg_tag t = ipc_wait(&label);
      if (t.has_error()) {
        if (u->error == Ipc_err::Rcv_timeout) continue;
        return;
      }
      if (t.words >= 1 && u->mr[0] == Stop) {
        ipc_reply(Msg_tag(0));
        return;
      }
      Answer a;
      {
        std::lock_guard l(lock_);
        received_.emplace_back(u->mr, u->mr + t.words);
        a = answer_;
      }
      for (size_t i = 0; i < a.words.size(); ++i) u->mr[i] = a.words[i];
      ipc_reply(Msg_tag(a.label, unsigned(a.words.size())));
    }
  }

  static constexpr uint64_t Stop = ~0ull;

  Cap_idx gate_;
  std::atomic<bool> bound_{false};
  std::thread th_;
  std::mutex lock_;  // guards answer_ and received_
  Answer answer_{0, {0}};
  std::vector<std::vector<uint64_t>> received_;
};

TEST(SendMsg2Reeagent, MissingServiceFailsAtOnce) {
  ASSERT_TRUE(cap_is_invalid(get_cap("wygate_msg")));
  EXPECT_EQ(send_msg_2_reeagent(1, 0), -1);
}

TEST(SendMsg2Reeagent, TypesOpcodesAndAnswers) {
  Msg_service svc;
  ASSERT_TRUE(add_name("wygate_msg", svc.gate()));
  struct Case {
    int type;
    uint32_t status;
    Msg_service::Answer answer;
    int result;
    uint64_t opcode;  // 0: nothing is sent
  } cases[] = {
      {1, 0, {0, {0}}, 0, 0x41},
      {2, 7, {0, {0}}, 0, 0x42},
      {3, 1, {0, {}}, 0, 0x45},                       // no answer word reads as 0
      {1, 0, {0, {0x1234500000007ull}}, 7, 0x41},     // the low 32 bits of word 0
      {1, 0, {-38, {0}}, -1, 0x41},
      {4, 0, {0, {0}}, -1, 0},
      {0, 0, {0, {0}}, -1, 0},
  };
  size_t sent = 0;
  for (const Case &c : cases) {
    svc.answer(c.answer);
    EXPECT_EQ(send_msg_2_reeagent(c.type, c.status), c.result) << "type " << c.type;
    auto got = svc.received();
    if (c.opcode == 0) {
      EXPECT_EQ(got.size(), sent) << "type " << c.type << " must send nothing";
      continue;
    }
    ASSERT_EQ(got.size(), ++sent);
    EXPECT_EQ(got.back(), (std::vector<uint64_t>{c.opcode, c.status}));
  }
}

}  // namespace
