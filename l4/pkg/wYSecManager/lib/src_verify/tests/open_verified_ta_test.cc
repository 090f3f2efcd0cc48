// open_verified_ta against the scripted "VSD" of the test library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "reg_servers.h"
#include "wy_sec_verify.h"

using namespace kern;

namespace {

using kern::test::Fake_vsd;

// Checks open_verified_ta from both sides: the result, log text and slot its caller sees, and the
// message words a scripted server receives. The server is reached through the process's name
// table, which the tests change by registering "VSD". The first test needs that name to be absent,
// so it has to run before the others or in a process of its own.
const std::string Hex = "0102030405060708090a0b0c0d0e0f80";
const std::string Tee = "com.kestrontech.ktatee";

TEST(OpenVerifiedTa, MissingVsdFailsBeforeAnyCall) {
  kip_set_log_threshold(0);
  ASSERT_TRUE(cap_is_invalid(get_cap("VSD")));
  Cap_idx slot = cap_alloc();
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(open_verified_ta(Tee.c_str(), Hex.c_str(), slot), 4); });
  EXPECT_NE(out.find("permission denied."), std::string::npos) << out;
  EXPECT_FALSE(cap_valid(slot));
}

TEST(OpenVerifiedTa, ArgumentsRequestAndAnswers) {
  kip_set_log_threshold(0);
  Fake_vsd vsd;
  ASSERT_TRUE(add_name("VSD", vsd.gate()));

  // Refused before anything is sent.
  std::string s40(40, 'a'), s41(41, 'a');
  // With `slot` false an invalid capability is passed. Its strings are good, because they are
  // checked first and would otherwise give 1 instead of 3.
  struct Bad {
    const char *name;
    const char *uuid;
    bool slot;
    int result;
  } bad[] = {
      {nullptr, Hex.c_str(), true, 1}, {"", Hex.c_str(), true, 1},
      {Tee.c_str(), nullptr, true, 1}, {Tee.c_str(), "", true, 1},
      {Tee.c_str(), s41.c_str(), true, 1}, {s41.c_str(), Hex.c_str(), true, 1},
      {Tee.c_str(), Hex.c_str(), false, 3},
  };
  for (const Bad &b : bad) {
    Cap_idx slot = b.slot ? cap_alloc() : Cap_invalid;
    EXPECT_EQ(open_verified_ta(b.name, b.uuid, slot), b.result);
  }
  // The server was already registered, so an empty list proves that the refusals came before the
  // call.
  EXPECT_TRUE(vsd.queries().empty());

  // The request: namespace label, 13 words, the two 40-byte fields; a UUID
  // string of exactly 40 characters fills its field without a NUL.
  vsd.add(s40, std::vector<uint8_t>(4096, 0x7F));
  Cap_idx slot = cap_alloc();
  ASSERT_EQ(open_verified_ta(Tee.c_str(), s40.c_str(), slot), 0);
  EXPECT_EQ(cap_type(slot), Obj_type::Dataspace);
  ASSERT_EQ(vsd.queries().size(), 1u);
  Fake_vsd::Query r = vsd.queries().back();
  EXPECT_EQ(r.label, Proto::Namespace);
  ASSERT_EQ(r.words.size(), 13u);
  // Only the low half is the opcode, so the upper half is left out of the comparison.
  EXPECT_EQ(uint32_t(r.words[0]), 0u);
  EXPECT_EQ(r.words[1], 40u);
  EXPECT_EQ(r.words[7], 40u);
  char name[40], uuid[40], want_name[40] = {};
  memcpy(name, &r.words[2], 40);
  memcpy(uuid, &r.words[8], 40);
  // The rest of the array is zero, so comparing all 40 bytes also checks the padding.
  memcpy(want_name, Tee.data(), Tee.size());
  EXPECT_EQ(memcmp(name, want_name, 40), 0) << "the name, zero-padded";
  EXPECT_EQ(memcmp(uuid, s40.data(), 40), 0);

  // A refusal by the server (a TA it has no image of): 5, logged, the slot
  // stays empty.
  Cap_idx empty = cap_alloc();
  std::string out = kern::test::capture_stdout([&] { EXPECT_EQ(open_verified_ta(Tee.c_str(), Hex.c_str(), empty), 5); });
  EXPECT_NE(out.find("query verified ta failed: no such entry (-2)."), std::string::npos) << out;
  EXPECT_FALSE(cap_valid(empty));
}

TEST(OpenVerifiedTa, ADestroyedServerIsAFailedQuery) {
  // The name leads to `copy`, while freeing `orig` destroys the gate behind it. The lookup still
  // succeeds and the call itself fails, hence 5 and not 4.
  Cap_idx orig = cap_alloc(), copy = cap_alloc();
  ASSERT_EQ(create_gate(orig), 0);
  ASSERT_TRUE(cap_copy(copy, orig));
  ASSERT_TRUE(add_name("VSD", copy));
  cap_free(orig);
  EXPECT_EQ(open_verified_ta(Tee.c_str(), Hex.c_str(), cap_alloc()), 5);
}

}  // namespace
