// The IPC core: the query of the fingerprint TA in use through
// "/dev/tz_vfs", and one request over a session of its own.
#include <gtest/gtest.h>

#include <cerrno>

#include "fp_fixture.h"
#include "test_support.h"

namespace {

using namespace fptest;
using kern::test::count_of;

using FpCore = Fp_test;

// ---------------------------------------------------------------------------
// The query
// ---------------------------------------------------------------------------

TEST_F(FpCore, TheQueryAsksAfreshAndClosesOnEveryPath) {
  TEE_UUID u{};
  EXPECT_EQ(wy_pf_get_fp_vendor(&u), 0);
  EXPECT_TRUE(same(u, Test_fp));
  // Each query opens the device and must close it again, or descriptors would pile up with every
  // call.
  EXPECT_EQ(nw.agent().open_files(), 0u);

  // Never cached: the normal world's next answer is the next call's.
  nw.use(fpcuuid);
  EXPECT_EQ(wy_pf_get_fp_vendor(&u), 0);
  EXPECT_TRUE(same(u, fpcuuid));

  // A failing ioctl still closes the descriptor.
  nw.agent().fail_fp_ioctl(-EIO);
  // Holds fpcuuid from the call before, to show that a failing query leaves the caller's UUID
  // alone.
  TEE_UUID kept = u;
  std::string out = logged([&] { EXPECT_EQ(wy_pf_get_fp_vendor(&u), -1); });
  EXPECT_NE(out.find("[fp_client_api_ipc:"), std::string::npos) << out;
  EXPECT_NE(out.find("/wy_pf_get_fp_vendor]<err>ioctl failed, ret=-1\n"), std::string::npos) << out;
  EXPECT_TRUE(same(u, kept));
  EXPECT_EQ(nw.agent().open_files(), 0u);
}

TEST_F(FpCore, QueryFailures) {
  TEE_UUID u{};
  std::string out = logged([&] { EXPECT_EQ(wy_pf_get_fp_vendor(nullptr), -1); });
  EXPECT_NE(out.find("<err>uuid is null pointer\n"), std::string::npos) << out;

  // A descriptor below 1, 0 included, is a failure; nothing more is sent.
  for (int32_t fd : {0, -13}) {
    // Makes the device's open answer with this value. Zero is the edge case: it counts as a
    // failure here, although it is not negative.
    nw.answer_open(fd);
    nw.clear();
    out = logged([&] { EXPECT_EQ(wy_pf_get_fp_vendor(&u), -2) << fd; });
    EXPECT_NE(out.find("open wolk_vfs failed, fd="), std::string::npos) << out;
    // Neither an ioctl nor a close may follow, since there is no valid descriptor to use them on.
    EXPECT_EQ(nw.requests().size(), 1u) << "only the open";
  }
  // Normal opening is restored, so later steps do not inherit the forced answer.
  nw.reset_open();
  EXPECT_EQ(nw.agent().open_files(), 0u);
}

TEST_F(FpCore, ATaOutsideTheAcceptedListIsRefused) {
  nw.use(Other_ta);
  // Preset to a UUID other than the refused one, so a write before the acceptance check would
  // show.
  TEE_UUID u = fpcuuid;
  std::string out = logged([&] { EXPECT_EQ(wy_pf_get_fp_vendor(&u), FP_VENDOR_NOT_ACCEPTED); });
  EXPECT_NE(out.find("fingerprint TA 01020304-0506-0708-090A-0B0C0D0E0F80 is not accepted"),
            std::string::npos) << out;
  EXPECT_TRUE(same(u, fpcuuid)) << "nothing of the refused answer is handed on";
  EXPECT_EQ(nw.agent().open_files(), 0u);
  // Nothing is sent to it either.
  uint32_t len = 8;
  Bytes buf(8, 0xEE);
  // The refusal ends the call before a session is opened. The caller's data never reaches a TA
  // that is not on the list.
  EXPECT_EQ(wy_pf_fp_get_identify_result(buf.data(), &len), -1);
  EXPECT_TRUE(ta.calls().empty());
}

// ---------------------------------------------------------------------------
// One request
// ---------------------------------------------------------------------------

TEST_F(FpCore, TheRequestGoesAtTheOpeningAndWithCommandOne) {
  Bytes data = pattern(40, 3);
  // A value that the answer does not repeat, so the word sent and the word received can be told
  // apart.
  uint32_t result = 0x1234, len = 40;
  // The TA answers with 0x77 in the result word and reports 24 of the 40 bytes.
  ta.on_invoke(answer(0x77, 24, pattern(24, 100)));
  EXPECT_EQ(fp_ipc_InvokeCommand(Test_fp, 2, 130, &result, data.data(), &len), 0u);

  auto calls = ta.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, Fp_call::Open);
  EXPECT_EQ(calls[1].kind, Fp_call::Invoke);
  EXPECT_EQ(calls[2].kind, Fp_call::Close);
  // The opening and the command carry the same block, so both calls are held to the same
  // expectations. The 56 bytes are the 16-byte header and the 40 data bytes.
  for (int i : {0, 1}) {
    const Fp_call &c = calls[size_t(i)];
    EXPECT_TRUE(same(c.uuid, Test_fp));
    EXPECT_EQ(c.types, 7u);
    ASSERT_EQ(c.block.size(), 16u + 40u);
    EXPECT_EQ(c.word(0), 2u);
    EXPECT_EQ(c.word(4), 130u);
    EXPECT_EQ(c.word(8), 0x1234u);
    EXPECT_EQ(c.word(12), 40u);
    EXPECT_EQ(Bytes(c.block.begin() + 16, c.block.end()), pattern(40, 3));
  }
  // The adapter serves this command number alone; with another one it logs and answers nothing.
  EXPECT_EQ(calls[1].command, 1u);
  // The answer: result word, 24 bytes, the rest of the caller's buffer kept.
  EXPECT_EQ(result, 0x77u);
  EXPECT_EQ(len, 24u);
  Bytes expect = pattern(24, 100);
  Bytes tail = pattern(40, 3);
  // Only data_len bytes are copied back. Bytes 24 to 39 must still be what the caller had put
  // there.
  expect.insert(expect.end(), tail.begin() + 24, tail.end());
  EXPECT_EQ(data, expect);
  EXPECT_EQ(ta.sessions_open(), 0);
}

TEST_F(FpCore, BadLengthsOpenNothing) {
  // Zero is below the range, 0x7FFF1 is one above the largest length, and 0xFFFFFFFF would wrap to
  // 15 if the header's 16 bytes were added before the check.
  for (uint32_t n : {0u, 0x7FFF1u, 0xFFFFFFFFu}) {
    uint32_t len = n;
    Bytes data(16);
    std::string out;
    out = logged([&] { EXPECT_EQ(fp_ipc_InvokeCommand(Test_fp, 1, 132, nullptr, data.data(), &len), 11u); });
    EXPECT_NE(out.find("<err>the size of data is wrong !!!\n"), std::string::npos) << n;
    EXPECT_EQ(len, n);
  }
  // The length is refused before a session is opened, so the TA sees no trace of the three calls.
  EXPECT_TRUE(ta.calls().empty());

  // The largest request, and one without data (the header alone).
  Bytes big(0x7FFF0, 0x5C);
  // The largest data length: with the header the block comes to 0x80000 bytes.
  uint32_t len = 0x7FFF0;
  EXPECT_EQ(fp_ipc_InvokeCommand(Test_fp, 1, 132, nullptr, big.data(), &len), 0u);
  EXPECT_EQ(ta.invokes().back().block.size(), 16u + 0x7FFF0u);
  // With null data and a null length the request is the header alone and data_len is 0. That is
  // valid, whereas a length of 0 with a data pointer is refused above.
  EXPECT_EQ(fp_ipc_InvokeCommand(Test_fp, 1, 133, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(ta.invokes().back().block.size(), 16u);
  EXPECT_EQ(ta.invokes().back().word(12), 0u);
}

// After a failure nothing is copied; an opened session is closed also when
// its command fails.
TEST_F(FpCore, FailuresCopyNothing) {
  // A zero in the failure columns means that step succeeds. The third row reports 33 bytes for a
  // request of 32, the smallest excess. The first row expects no close because no session came
  // into being.
  struct Row {
    const char *what;
    TEE_Result open_fail, invoke_fail;
    uint32_t reported;  // data_len of the answer
    uint32_t expect;
    size_t sessions_closed;
  } rows[] = {
      {"the opening fails", TEE_ERROR_ITEM_NOT_FOUND, 0, 8, TEE_ERROR_ITEM_NOT_FOUND, 0},
      {"the command fails", 0, TEE_ERROR_COMMUNICATION, 8, TEE_ERROR_COMMUNICATION, 1},
      {"the TA reports more than was sent", 0, 0, 33, TEE_ERROR_SHORT_BUFFER, 1},
      {"the TA reports far more", 0, 0, 0x7FFF0, TEE_ERROR_SHORT_BUFFER, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    ta.reset();
    ta.fail_open(r.open_fail);
    ta.fail_invoke(r.invoke_fail);
    // Set in each row, the failing ones too: a good-looking answer must not be taken when the call
    // itself failed.
    ta.on_invoke(answer(0x99, r.reported, pattern(32, 1)));
    // 32 bytes of room, then guard bytes.
    Bytes buf(32 + 64, 0xEE);
    uint32_t len = 32, result = 0xAB;
    EXPECT_EQ(fp_ipc_InvokeCommand(Test_fp, 2, 131, &result, buf.data(), &len), r.expect);
    // All 96 bytes are compared, so both a partial copy into the 32 bytes of room and an overrun
    // into the guard would be found.
    EXPECT_EQ(buf, Bytes(96, 0xEE));
    EXPECT_EQ(len, 32u);
    // The result word is an output like the data and is also held back after a failure.
    EXPECT_EQ(result, 0xABu);
    // Counting closes, and not only open sessions, tells a session that was closed from one that
    // was never opened.
    size_t closes = 0;
    for (const Fp_call &c : ta.calls()) closes += c.kind == Fp_call::Close;
    EXPECT_EQ(closes, r.sessions_closed);
    EXPECT_EQ(ta.sessions_open(), 0);
  }
}

TEST_F(FpCore, ATaThatReportsNoBytesLeavesTheBuffer) {
  // The handler is given eight pattern bytes but reports a length of 0. The reported length alone
  // decides what is copied.
  ta.on_invoke(answer(0, 0, pattern(8, 9)));
  Bytes buf(8, 0xEE);
  uint32_t len = 8;
  EXPECT_EQ(fp_ipc_InvokeCommand(Test_fp, 2, 131, nullptr, buf.data(), &len), 0u);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(buf, Bytes(8, 0xEE));
}

// ---------------------------------------------------------------------------
// The stored identify result
// ---------------------------------------------------------------------------

TEST_F(FpCore, StoredIdentifyResult) {
  ta.on_invoke(answer(0, 12, pattern(12, 40)));
  Bytes buf(32, 0);
  uint32_t len = 32;
  EXPECT_EQ(wy_pf_fp_get_identify_result(buf.data(), &len), 0);
  EXPECT_EQ(len, 12u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 12), pattern(12, 40));
  const Fp_call c = ta.invokes().at(0);
  EXPECT_EQ(c.word(0), 1u);
  EXPECT_EQ(c.word(4), 180u);
  EXPECT_EQ(c.word(8), 0u);
  // The caller's 32 goes out as data_len and tells the TA its room; the answer's 12 comes back
  // through the same variable.
  EXPECT_EQ(c.word(12), 32u);

  // A response word with success is logged and still 0.
  ta.on_invoke(answer(5, 0));
  // The return value speaks for the transport only. A TA that reports 5 with no bytes still gives
  // 0, and only the log tells of it.
  std::string out = logged([&] { EXPECT_EQ(wy_pf_fp_get_identify_result(buf.data(), &len), 0); });
  EXPECT_NE(out.find("<err>get identify result failed with ret 0 response 5\n"), std::string::npos) << out;

  // Null arguments; a failed query.
  out = logged([&] {
    // Null arguments have a code of their own, -3, apart from the -1 of a failed query further
    // down.
    EXPECT_EQ(wy_pf_fp_get_identify_result(nullptr, &len), -3);
    EXPECT_EQ(wy_pf_fp_get_identify_result(buf.data(), nullptr), -3);
  });
  EXPECT_EQ(count_of(out, "[wy_pf_fp_get_identify_result]["), 2u) << out;
  EXPECT_EQ(count_of(out, "] wrong param .\n"), 2u) << out;
  nw.agent().fail_fp_ioctl(-EIO);
  EXPECT_EQ(wy_pf_fp_get_identify_result(buf.data(), &len), -1);
}

TEST_F(FpCore, DebugLinesFrameEveryRequest) {
  // The smallest possible request, so the two lines do not depend on there being any data.
  std::string out = logged([&] { fp_ipc_InvokeCommand(Test_fp, 1, 133, nullptr, nullptr, nullptr); });
  EXPECT_NE(out.find("fp_ipc_InvokeCommand start !!!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fp_ipc_InvokeCommand finish !!!\n"), std::string::npos) << out;
}

}  // namespace
