// The eSE gate client against a scripted "ese_register" that keeps one gate
// per UUID, as the eSE server does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ese_capgrant.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "test_support.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/registry.h"

using namespace kern;

namespace {

class Fake_ese_register : public Server_object {
 public:
  Cap_idx gate() const { return serving_.gate(); }
  void answer(int64_t label) { label_ = label; }
  std::vector<std::vector<uint64_t>> requests() {
    std::lock_guard l(lock_);
    return requests_;
  }

  Msg_tag dispatch(uint64_t, Msg_tag tag, Ipc_stream &ios) override {
    Utcb *u = utcb();
    std::lock_guard l(lock_);
    requests_.emplace_back(u->mr, u->mr + tag.words);
    ios.reset_out();
    if (label_ != 0) return ios.tag(label_);
    std::string key(reinterpret_cast<const char *>(&u->mr[1]), 16);
    if (u->mr[0] == ESE_UNREGISTER_CAPABILITY) {
      if (gates_.count(key)) cap_free(gates_[key]);
      gates_.erase(key);
      return ios.tag(0);
    }
    if (!gates_.count(key)) {
      gates_[key] = cap_alloc();
      create_gate(gates_[key]);
    }
    ios.put_cap(gates_[key], Rights::RWS, Rights::Obj_c);
    return ios.tag(0);
  }

 private:
  std::atomic<int64_t> label_{0};
  std::mutex lock_;  // guards requests_ and gates_
  std::vector<std::vector<uint64_t>> requests_;
  std::map<std::string, Cap_idx> gates_;
  kern::test::Serving serving_{this};  // last: served once the rest is made
};

constexpr TEE_UUID Ta = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 0x80}};

TEST(EseCapgrant, MissingServiceFailsAtOnce) {
  kip_set_log_threshold(0);
  std::string out = kern::test::capture_stdout([] {
    EXPECT_EQ(alloc_ese_dyn_cap(&Ta, cap_alloc()), -1);
    free_ese_dyn_cap(&Ta);
  });
  EXPECT_NE(out.find("<err>get cap ese_register failed\n"), std::string::npos) << out;
}

TEST(EseCapgrant, RequestsAndAnswers) {
  kip_set_log_threshold(0);
  Fake_ese_register srv;
  ASSERT_TRUE(add_name("ese_register", srv.gate()));
  uint64_t uuid_words[2];
  memcpy(uuid_words, &Ta, sizeof(Ta));

  // Twice for one UUID: 0 both times, a gate in each slot.
  Cap_idx a = cap_alloc(), b = cap_alloc();
  EXPECT_EQ(alloc_ese_dyn_cap(&Ta, a), 0);
  EXPECT_EQ(alloc_ese_dyn_cap(&Ta, b), 0);
  EXPECT_EQ(cap_type(a), Obj_type::Gate);
  EXPECT_EQ(cap_type(b), Obj_type::Gate);
  std::vector<uint64_t> reg{ESE_REGISTER_CAPABILITY, uuid_words[0], uuid_words[1]};
  ASSERT_EQ(srv.requests().size(), 2u);
  EXPECT_EQ(srv.requests()[0], reg);
  EXPECT_EQ(srv.requests()[1], reg);

  // The free names the UUID; the server deletes the gate, the slot is not
  // touched here.
  std::string out = kern::test::capture_stdout([&] { free_ese_dyn_cap(&Ta); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(srv.requests().back(),
            (std::vector<uint64_t>{ESE_UNREGISTER_CAPABILITY, uuid_words[0], uuid_words[1]}));
  EXPECT_EQ(cap_type(a), Obj_type::Gate);

  // A refusal is returned as it came and logged.
  srv.answer(-2);
  Cap_idx c = cap_alloc();
  out = kern::test::capture_stdout([&] { EXPECT_EQ(alloc_ese_dyn_cap(&Ta, c), -2); });
  EXPECT_NE(out.find("<err>call server failed\n"), std::string::npos) << out;
  EXPECT_FALSE(cap_valid(c));
  out = kern::test::capture_stdout([&] { free_ese_dyn_cap(&Ta); });
  EXPECT_NE(out.find("<err>call server failed\n"), std::string::npos) << out;
}

TEST(EseCapgrant, ADestroyedServerIsAnIpcFailure) {
  kip_set_log_threshold(0);
  Cap_idx orig = cap_alloc(), copy = cap_alloc();
  ASSERT_EQ(create_gate(orig), 0);
  ASSERT_TRUE(cap_copy(copy, orig));
  ASSERT_TRUE(add_name("ese_register", copy));
  cap_free(orig);
  EXPECT_EQ(alloc_ese_dyn_cap(&Ta, cap_alloc()), ipc_error_result(Ipc_err::Gone));
}

}  // namespace
