// What the crypto adapter hands the provider (a recording one): digests and
// MACs in pieces of 32 bytes and the remainder, nothing for an empty rest,
// one context per operation, closed also when a step fails.
#include <gtest/gtest.h>

#include <string>

#include "kern/kip.h"
#include "recording_provider.h"
#include "se_crypto.h"
#include "test_support.h"
#include "wy_log.h"

using rec::Call;

namespace {

using Calls = std::vector<Call>;

// Compares the whole call list of each row, so a missing, extra or reordered provider call fails
// as surely as a wrong length. The inputs are all zeros because the recorder never looks at their
// content.
TEST(SeCryptoPieces, DigestAndMacPieces) {
  uint8_t key[16] = {}, chain[16] = {}, data[100] = {}, out[32];
  uint32_t n = sizeof(out);
  struct Row {
    const char *what;
    std::function<int()> call;
    Calls calls;
  } rows[] = {
      {"AES_CMAC of 16 bytes: chaining value and data, one piece",
       [&] { return AES_CMAC(key, data, 16, chain, out); },
       {{"open", 0x3007}, {"mc_start", 0}, {"mc_update", 32}, {"mc_finish", 0}, {"close", 0}}},
      {"AES_CMAC of 40 bytes: 56 in all",
       [&] { return AES_CMAC(key, data, 40, chain, out); },
       {{"open", 0x3007}, {"mc_start", 0}, {"mc_update", 32}, {"mc_update", 24}, {"mc_finish", 0}, {"close", 0}}},
      {"AES_MAC of 64 bytes", [&] { return AES_MAC(key, data, 64, out); },
       {{"open", 0x3007}, {"mc_start", 0}, {"mc_update", 32}, {"mc_update", 32}, {"mc_finish", 0}, {"close", 0}}},
      {"SHA-256 of 0 bytes: start and finish",
       [&] {
         // n goes in as the room in out and comes back as the length produced, so rows sharing it
         // set it back to 32 before their call.
         n = sizeof(out);
         return calculate_sha256(data, 0, out, &n);
       },
       {{"open", 0x1003}, {"md_start", 0}, {"md_finish", 0}, {"close", 0}}},
      {"SHA-256 of 70 bytes",
       [&] {
         // 70 bytes split as 32 + 32 + 6, hence three md_update calls.
         n = sizeof(out);
         return calculate_sha256(data, 70, out, &n);
       },
       {{"open", 0x1003}, {"md_start", 0}, {"md_update", 32}, {"md_update", 32}, {"md_update", 6}, {"md_finish", 0},
        {"close", 0}}},
      {"3DES-CBC: a two-key key",
       [&] {
         // The recorder notes the key length for sc_start and the data length for sc_finish; both
         // happen to be 16 here.
         n = sizeof(out);
         return DES3_CBC(key, chain, data, 16, out, &n);
       },
       {{"open", 0x2008}, {"sc_start", 16}, {"sc_finish", 16}, {"close", 0}}},
  };
  for (const Row &r : rows) {
    rec::reset();
    EXPECT_EQ(r.call(), 0) << r.what;
    EXPECT_EQ(rec::calls(), r.calls) << r.what;
  }
}

// Fails one provider step per row with -3 and expects that code back unchanged, the matching log
// line, and close as the last call. A failing open has no row, since it yields no context to
// close.
TEST(SeCryptoPieces, AFailedStepClosesTheContext) {
  kern::kip_set_log_threshold(WY_LOG_ERROR);
  uint8_t key[16] = {}, data[64] = {}, out[32];
  struct Row {
    // fail is the recorder's name for the step. Some messages print the code in hex: -3 as 32 bits
    // is 0xfffffffd.
    const char *fail, *line;
    std::function<int()> call;
  } rows[] = {
      {"sc_start", "call wy_pf_cp_sc_starts failed !!! r=-3", [&] {
         uint32_t n = 32;
         return AES_CBC(key, key, data, 16, out, &n);
       }},
      {"sc_finish", "call wy_pf_cp_sc_finish failed !!! r=-3", [&] {
         uint32_t n = 32;
         return DES_ECB(key, data, 8, out, &n);
       }},
      {"mc_update", "aesmac update1 failed,errno=0xfffffffd.", [&] { return AES_MAC(key, data, 40, out); }},
      {"md_start", "sha256 start failed,errno=0xfffffffd.", [&] {
         uint32_t n = 32;
         return calculate_sha256(data, 8, out, &n);
       }},
      {"ecdh", "ecdh failed,errno=0xfffffffd.", [&] {
         uint32_t n = 32;
         return calculate_ecdh(data, 32, data, 32, data, 32, data, 32, data, 32, out, &n);
       }},
  };
  for (const Row &r : rows) {
    rec::reset(r.fail, -3);
    int got = 0;
    std::string log = kern::test::capture_stdout([&] { got = r.call(); });
    EXPECT_EQ(got, -3) << r.fail;
    EXPECT_NE(log.find(r.line), std::string::npos) << r.fail << ": " << log;
    // The recorder notes a call before failing it, so close being last also shows that no further
    // step followed the failed one.
    EXPECT_EQ(rec::calls().back().name, "close") << r.fail;
  }
  // A close that fails is reported too.
  rec::reset("close", -1);
  // Each earlier step succeeds here, so the -1 can only come from close.
  uint32_t n = 32;
  std::string log = kern::test::capture_stdout([&] { EXPECT_EQ(DES_ECB(key, data, 8, out, &n), -1); });
  EXPECT_NE(log.find("call wy_pf_cp_close failed !!! r=-1"), std::string::npos) << log;
}

}  // namespace
