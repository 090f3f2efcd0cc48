// libfp_adapter in the test's process: the entry points called as the TA
// runtime calls them, with this test as the fingerprint TA (its
// wy_pf_fp_init and wy_pf_fp_invoke_command), and the IPC core's request
// answered by the adapter.
#include <gtest/gtest.h>

#include "fp_adapter.h"
#include "fp_fixture.h"
#include "kern/boot.h"
#include "kern/kip.h"
#include "test_support.h"
#include "wy_log.h"

namespace {

using namespace fptest;
using kern::test::count_of;

// What the adapter handed the TA.
struct Handed {
  // These pointers are kept as they came, not copied. They lead into the test's own request
  // buffer, so a test may look through them only while that buffer lives.
  fp_ipc_request *block;
  void *data;
  uint32_t room;
  TEE_Param *params;
};
// One entry for each call of wy_pf_fp_invoke_command below. SetUp empties it, so a test that finds
// it empty knows the adapter answered or refused the request itself.
std::vector<Handed> handed;
// SetUp does not reset this count. The test that expects 2 relies on being the one that calls
// TA_CreateEntryPoint.
int inits = 0;

}  // namespace

extern "C" {
int wy_pf_fp_init(void) {
  ++inits;
  // A failure code on purpose: TA_CreateEntryPoint has to succeed all the same, since the adapter
  // ignores this result.
  return -5;
}
int wy_pf_fp_invoke_command(fp_ipc_request *block, void *data, uint32_t room, TEE_Param params[4]) {
  handed.push_back({block, data, room, params});
  // Also a failure code. The tests expect TEE_SUCCESS from the entry point, which shows that a TA
  // can report a failure only inside the block.
  return -7;
}
}

namespace {

// Parameter 0 is a memory reference read and written in place, the other three are unused. The
// adapter refuses other types for parameter 0.
constexpr uint32_t Inout = TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INOUT, 0, 0, 0);

// A client's request block of (type, id) with `n` data bytes.
Bytes request(uint32_t type, uint32_t id, uint32_t n, uint8_t fill = 0xEE) {
  // The whole block is filled first and the header then laid over its first 16 bytes. The data
  // area keeps the fill, so a byte the adapter should have left alone shows up when it changes.
  Bytes b(16 + n, fill);
  fp_ipc_request h{type, id, 0, n};
  memcpy(b.data(), &h, sizeof(h));
  return b;
}

// Reads one header word: type at 0, id at 4, result at 8, data_len at 12. The copy avoids reading
// a uint32_t through a byte pointer.
uint32_t word(const Bytes &b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

class FpAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    kern::boot();
    // Several tests match log text, so the threshold is set down to debug before each one.
    kern::kip_set_log_threshold(WY_LOG_DEBUG);
    handed.clear();
  }
  // Command 1 with the block as parameter 0.
  TEE_Result invoke(Bytes &b, uint32_t types = Inout, uint32_t cmd = 1) {
    // The size is set anew for each call because the adapter shrinks it to the length of its
    // answer. After a 20-byte answer it stands at 36, and a second call would otherwise offer too
    // little room.
    p[0].memref = {b.data(), uint32_t(b.size())};
    return TA_InvokeCommandEntryPoint(nullptr, cmd, types, p);
  }
  // A member rather than a local of invoke, so that a test can read the answered size after the
  // call.
  TEE_Param p[4] = {};
};

TEST_F(FpAdapter, StoredResultAnsweredFromTheStore) {
  Bytes stored = pattern(20, 10);
  ASSERT_EQ(wy_pf_fp_set_identify_result(stored.data(), 20), 0);
  EXPECT_EQ(id_length, 20u);
  // Type 1 with id 180 is the one request the adapter answers from its store. The 32 data bytes
  // leave more room than the 20 stored.
  Bytes b = request(1, 180, 32);
  std::string out = logged([&] { EXPECT_EQ(invoke(b), TEE_SUCCESS); });
  EXPECT_NE(out.find("B:get identify result\n"), std::string::npos) << out;
  EXPECT_NE(out.find("A:get identify result\n"), std::string::npos) << out;
  // The 16 header bytes plus the 20 stored ones. The reference tells the client how much of the
  // block is answer.
  EXPECT_EQ(p[0].memref.size, 36u);
  EXPECT_EQ(word(b, 0), 1u);
  EXPECT_EQ(word(b, 4), 180u);
  EXPECT_EQ(word(b, 8), 0u);
  EXPECT_EQ(word(b, 12), 20u) << "data_len names the stored bytes";
  EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 36), stored);
  // Of the 32 data bytes, 20 were written and 12 must still hold the fill.
  EXPECT_EQ(Bytes(b.begin() + 36, b.end()), Bytes(12, 0xEE));
  EXPECT_TRUE(handed.empty());

  // Reading does not consume it.
  Bytes again = request(1, 180, 32);
  EXPECT_EQ(invoke(again), TEE_SUCCESS);
  EXPECT_EQ(Bytes(again.begin() + 16, again.begin() + 36), stored);
}

TEST_F(FpAdapter, NothingStored) {
  // Needs an empty store, as it is at load. A set with n 0 is refused with -3, so it cannot be
  // used to empty the store first.
  Bytes b = request(1, 180, 32);
  EXPECT_EQ(invoke(b), TEE_SUCCESS);
  // The header alone: an empty store is a successful answer with no data, not an error.
  EXPECT_EQ(p[0].memref.size, 16u);
  EXPECT_EQ(word(b, 8), 0u);
  EXPECT_EQ(word(b, 12), 0u);
  EXPECT_EQ(Bytes(b.begin() + 16, b.end()), Bytes(32, 0xEE));
}

// A data area smaller than the stored result: the short-buffer word, no
// bytes (the client then takes none rather than its own).
TEST_F(FpAdapter, AStoredResultLargerThanTheDataArea) {
  ASSERT_EQ(wy_pf_fp_set_identify_result(pattern(20, 1).data(), 20), 0);
  // One byte less than the 20 stored, the nearest size that must fail.
  Bytes b = request(1, 180, 19);
  EXPECT_EQ(invoke(b), TEE_SUCCESS);
  // The entry point succeeds and the failure travels in the block's result word, so a client has
  // to look at both.
  EXPECT_EQ(word(b, 8), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(word(b, 12), 0u);
  EXPECT_EQ(p[0].memref.size, 16u);
  EXPECT_EQ(Bytes(b.begin() + 16, b.end()), Bytes(19, 0xEE));
}

TEST_F(FpAdapter, StoreLimits) {
  // Exactly FP_ADAPTER_RESULT_ROOM bytes, the largest result accepted; the 33 bytes below are the
  // smallest one refused.
  Bytes first = pattern(32, 3);
  EXPECT_EQ(wy_pf_fp_set_identify_result(first.data(), 32), 0);
  Bytes big = pattern(33, 4);
  EXPECT_EQ(wy_pf_fp_set_identify_result(big.data(), 33), -2);
  EXPECT_EQ(wy_pf_fp_set_identify_result(nullptr, 4), -3);
  EXPECT_EQ(wy_pf_fp_set_identify_result(big.data(), 0), -3);
  Bytes got(32);
  uint32_t n = 0;
  EXPECT_EQ(inner_pf_fp_get_identify_result(got.data(), &n), 0);
  EXPECT_EQ(n, 32u);
  // None of the three refusals may have changed the bytes or their number, so the arguments must
  // be checked before anything is copied.
  EXPECT_EQ(got, first) << "the earlier result stays readable";
  EXPECT_EQ(inner_pf_fp_get_identify_result(nullptr, &n), -3);
  EXPECT_EQ(inner_pf_fp_get_identify_result(got.data(), nullptr), -3);
}

TEST_F(FpAdapter, OtherRequestsGoToTheTa) {
  Bytes b = request(2, 131, 40);
  EXPECT_EQ(invoke(b), TEE_SUCCESS) << "whatever the TA returned";
  ASSERT_EQ(handed.size(), 1u);
  // The TA gets the client's block itself, not a copy, because it answers in place.
  EXPECT_EQ(static_cast<void *>(handed[0].block), static_cast<void *>(b.data()));
  EXPECT_EQ(handed[0].data, static_cast<void *>(b.data() + 16));
  // The block has 16 + 40 = 56 bytes; the room passed on is what remains after the header.
  EXPECT_EQ(handed[0].room, 40u);
  EXPECT_EQ(handed[0].params, p);
  // Also (1, 132) and a vendor block.
  for (auto [type, id] : {std::pair{1u, 132u}, {0u, 0u}, {1u, 181u}}) {
    // The pair (1, 132) shares its type with the stored-result request and (1, 181) is one id
    // away, so the adapter must compare both words before it answers itself.
    Bytes r = request(type, id, 8);
    EXPECT_EQ(invoke(r), TEE_SUCCESS);
  }
  EXPECT_EQ(handed.size(), 4u);
}

TEST_F(FpAdapter, WhatIsRefused) {
  // A command other than 1: logged, success, nothing looked at.
  std::string out = logged([&] { EXPECT_EQ(TA_InvokeCommandEntryPoint(nullptr, 2, 0, nullptr), TEE_SUCCESS); });
  // The call above passes null parameters, so the command number has to be checked before the
  // parameters are read.
  EXPECT_NE(out.find("[fp_client_api_adapter:"), std::string::npos) << out;
  EXPECT_NE(out.find("/TA_InvokeCommandEntryPoint]<err>Unknown cmd.\n"), std::string::npos) << out;

  // The number in the log line is the type of parameter 0 alone: the second row has 7 in the other
  // three places and still reports 3. A size of 15 is one byte short of a header.
  struct Row {
    uint32_t types;
    uint32_t size;
    const char *line;
  } rows[] = {
      {TEE_PARAM_TYPES(TEE_PARAM_TYPE_MEMREF_INPUT, 0, 0, 0), 32, "param_type is wrong 5\n"},
      {TEE_PARAM_TYPES(TEE_PARAM_TYPE_VALUE_INOUT, 7, 7, 7), 32, "param_type is wrong 3\n"},
      {0, 32, "param_type is wrong 0\n"},
      {Inout, 15, "request of 15 bytes has no header\n"},
      {Inout, 0, "request of 0 bytes has no header\n"},
  };
  for (const Row &r : rows) {
    Bytes b = request(1, 180, 16);
    // Set by hand instead of through invoke, which would take the size from the buffer. The buffer
    // really has 32 bytes, so a wrong size is the row's only defect.
    p[0].memref = {b.data(), r.size};
    out = logged([&] { EXPECT_EQ(TA_InvokeCommandEntryPoint(nullptr, 1, r.types, p), TEE_ERROR_BAD_PARAMETERS); });
    EXPECT_NE(out.find(r.line), std::string::npos) << out;
    // A refusal is told by the return value only; even the result word in the block keeps its 0.
    EXPECT_EQ(b, request(1, 180, 16)) << "nothing answered";
  }
  EXPECT_TRUE(handed.empty());
}

TEST_F(FpAdapter, EntryPointsAndTheBuildLineOnce) {
  std::string out = logged([&] {
    EXPECT_EQ(TA_CreateEntryPoint(), TEE_SUCCESS);
    EXPECT_EQ(TA_CreateEntryPoint(), TEE_SUCCESS);
  });
  // Each creation runs the TA's init, and its -5 did not turn either into a failure.
  EXPECT_EQ(inits, 2);
  // Printed by the first creation only, so this must be the first one in the process.
  EXPECT_EQ(count_of(out, "\n\nlibfp_adapter: fingerprint TA adapter 1.0\n\n\n"), 1u) << out;
  // An invented address, compared but never followed.
  void *ctx = reinterpret_cast<void *>(0x1234);
  Bytes b = request(1, 180, 8);
  p[0].memref = {b.data(), uint32_t(b.size())};
  EXPECT_EQ(TA_OpenSessionEntryPoint(Inout, p, &ctx), TEE_SUCCESS);
  EXPECT_EQ(ctx, reinterpret_cast<void *>(0x1234)) << "the opening touches nothing";
  EXPECT_EQ(b, request(1, 180, 8));
  // These two return nothing; the test only shows that they can be called after an opening.
  TA_CloseSessionEntryPoint(ctx);
  TA_DestroyEntryPoint();
}

// The core's request for the stored result, answered by the adapter: the
// client receives exactly the stored bytes and their number.
TEST_F(FpAdapter, TheCoreReadsTheStoredResult) {
  Fp_nw nw;
  nw.use(Test_fp);
  Fp_ta &ta = Fp_ta::get();
  ta.reset();
  ta.on_invoke([](uint32_t cmd, uint32_t types, TEE_Param tp[4]) {
    // The fake TA passes the core's command straight to the adapter, so client and adapter meet
    // here without a real session between them.
    return TA_InvokeCommandEntryPoint(nullptr, cmd, types, tp);
  });
  ASSERT_EQ(wy_pf_fp_set_identify_result(pattern(20, 50).data(), 20), 0);
  Bytes buf(32, 0xEE);
  uint32_t len = 32;
  EXPECT_EQ(wy_pf_fp_get_identify_result(buf.data(), &len), 0);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 20), pattern(20, 50));
  EXPECT_EQ(Bytes(buf.begin() + 20, buf.end()), Bytes(12, 0xEE));

  // Too little room: no bytes, and the failure is logged.
  Bytes small(8, 0xEE);
  len = 8;
  // The call returns 0 even though no bytes came. A caller notices the failure by the length of 0.
  std::string out = logged([&] { EXPECT_EQ(wy_pf_fp_get_identify_result(small.data(), &len), 0); });
  // This is TEE_ERROR_SHORT_BUFFER, 0xFFFF0010, printed as a signed number.
  EXPECT_NE(out.find("response -65520"), std::string::npos) << out;
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(small, Bytes(8, 0xEE));
}

}  // namespace
