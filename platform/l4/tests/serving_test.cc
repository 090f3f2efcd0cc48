// The tests' Serving helper: once it is destroyed, the object it served
// may be freed at once, also while a call to it is still being served.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kern/ipc.h"
#include "test_support.h"

using namespace kern;

namespace {

std::atomic<bool> g_releasing{false};

// A dispatch that goes on using its object for a while after the Serving's
// destruction has begun (the sanitizers see any use once it is freed).
class Busy_obj : public Server_object {
 public:
  Msg_tag dispatch(uint64_t, Msg_tag, Ipc_stream &) override {
    entered = true;
    while (!g_releasing.load()) std::this_thread::yield();
    while (work.fetch_add(1) < 2000) std::this_thread::yield();
    done = true;
    return Msg_tag(0);
  }
  std::atomic<bool> entered{false}, done{false};
  std::atomic<int> work{0};
};

TEST(Serving, DestructionWaitsForTheDispatchAndLetsTheObjectGo) {
  auto *obj = new Busy_obj;
  auto *serving = new test::Serving(obj);
  Cap_idx g = serving->gate();
  std::thread caller([g] { ipc_call(g, Msg_tag(0)); });
  while (!obj->entered.load()) std::this_thread::yield();
  g_releasing = true;
  delete serving;
  EXPECT_TRUE(obj->done.load()) << "the Serving went while its object's dispatch ran";
  delete obj;
  caller.join();
  // The gate went with it.
  EXPECT_TRUE(ipc_call(g, Msg_tag(0), timeout_us(500000)).has_error());
}

}  // namespace
