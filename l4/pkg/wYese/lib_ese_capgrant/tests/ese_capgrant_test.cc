// The eSE gate client against the scripted "ese_register" of the test
// library, which keeps one gate per UUID as the eSE server does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ese_capgrant.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "reg_servers.h"

using namespace kern;

namespace {

using kern::test::Fake_ese;

// The words of every request the server received.
std::vector<std::vector<uint64_t>> requests(Fake_ese &srv) {
  std::vector<std::vector<uint64_t>> r;
  for (const kern::test::Reg_event &e : srv.events()) r.push_back(e.words);
  return r;
}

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
  Fake_ese srv;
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
  ASSERT_EQ(requests(srv).size(), 2u);
  EXPECT_EQ(requests(srv)[0], reg);
  EXPECT_EQ(requests(srv)[1], reg);

  // The free names the UUID; the server deletes the gate, the slot is not
  // touched here.
  std::string out = kern::test::capture_stdout([&] { free_ese_dyn_cap(&Ta); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(requests(srv).back(),
            (std::vector<uint64_t>{ESE_UNREGISTER_CAPABILITY, uuid_words[0], uuid_words[1]}));
  EXPECT_EQ(cap_type(a), Obj_type::Gate);

  // A refusal is returned as it came and logged.
  srv.answer(-2);
  srv.answer_free(-2);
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
