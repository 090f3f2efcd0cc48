// The "tee_server" loop on a thread of this process: the first reply
// answers the request in progress, labels that name no registered object
// are dropped, a dispatch can withhold its reply, and the exit flag ends
// the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "server.h"

using namespace kern;

namespace {

// op 1: reply 7 with the number of dispatches; op 2: no reply; op 3: exit.
class Probe : public Server_object {
 public:
  explicit Probe(Kta::Server &s) : s_(s) {}
  Msg_tag dispatch(uint64_t, Msg_tag tag, Ipc_stream &ios) override {
    ++seen;
    uint32_t op = tag.words ? ios.get<uint32_t>() : 0;
    if (op == 2) return no_reply();
    if (op == 3) {
      s_.exit = true;
      return no_reply();
    }
    ios.reset_out();
    ios.put<uint64_t>(seen);
    return ios.tag(7);
  }
  std::atomic<uint64_t> seen{0};

 private:
  Kta::Server &s_;
};

Msg_tag op_msg(uint32_t op) {
  utcb()->mr[0] = op;
  return Msg_tag(0, 1);
}

TEST(TaServerLoop, FirstReplyUnknownLabelsNoReplyAndExit) {
  struct Ready {
    Cap_idx gate, thread;
  };
  std::promise<Ready> ready;
  Probe *probe = nullptr;
  std::thread server([&] {
    Kta::Server s;
    Probe p(s);
    probe = &p;
    Cap_idx g = s.registry.register_obj(&p);
    ready.set_value({g, thread_self()});
    // The request in progress, taken outside the loop (as the crash handler
    // finds it), is answered by the loop's first reply.
    uint64_t label;
    Msg_tag t = ipc_wait(&label);
    ASSERT_FALSE(t.has_error());
    s.loop(Msg_tag(-2));
    s.registry.unregister_obj(&p);  // its gate goes with it
  });
  Ready r = ready.get_future().get();

  Msg_tag t = ipc_call(r.gate, op_msg(1));
  ASSERT_FALSE(t.has_error());
  EXPECT_EQ(t.label, -2) << "answered by the first reply";

  // Direct sends to the thread (label 0) and messages on a gate whose label
  // names no registered object reach the loop between real requests and are
  // dropped: neither dispatched nor taken as an object.
  Cap_idx stray = cap_alloc();
  ASSERT_EQ(create_gate(stray), 0);
  ASSERT_EQ(gate_bind(stray, r.thread, 0x5550), 0);
  constexpr uint64_t Rounds = 20;
  for (uint64_t i = 1; i <= Rounds; ++i) {
    ipc_send(r.thread, op_msg(1));
    ipc_send(stray, op_msg(1));
    t = ipc_call(r.gate, op_msg(1));
    ASSERT_FALSE(t.has_error());
    EXPECT_EQ(t.label, 7);
    EXPECT_EQ(utcb()->mr[0], i) << "only the calls on the object's gate were dispatched";
  }

  // A call whose dispatch withholds the reply stays unanswered.
  std::promise<Msg_tag> withheld;
  std::thread waiter([&] { withheld.set_value(ipc_call(r.gate, op_msg(2))); });
  while (probe->seen.load() < Rounds + 1) std::this_thread::yield();

  ipc_send(r.gate, op_msg(3));
  server.join();
  // The registry destroyed the object's gate on the way out: the withheld
  // call ends with an IPC error, never with a reply.
  Msg_tag w = withheld.get_future().get();
  EXPECT_TRUE(w.has_error());
  waiter.join();
  cap_free(stray);
}

}  // namespace
