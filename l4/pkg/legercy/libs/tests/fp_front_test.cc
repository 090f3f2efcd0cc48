// The payment front ends of libwYfp_zopay, libwYfp_ese and libwYfp_alipay:
// the generic request of each operation to a TA of the system's command
// set, the vendor's command block to the vendor TA, their checks and
// failure lines.
#include <gtest/gtest.h>

#include <cerrno>

#include "fp_fixture.h"
#include "fp_fronts.h"
#include "fpc_command.h"
#include "test_support.h"

namespace {

using namespace fptest;

// The operations that fill the caller's buffer.
enum class Op { Last_time, Ids, Name, Identify };
// Ties an operation to what the tests expect of it: the name that follows the front end's prefix
// in log lines, the type and id words of the generic request, and the layout of the vendor's
// command block.
struct Buffer_op {
  Op op;
  const char *name;
  uint32_t type, id;
  Fpc_layout layout;
};
const Buffer_op Buffer_ops[] = {
    {Op::Last_time, "get_last_identify_result_and_time", 2, 200, Fpc::Last_identify_result_and_time},
    {Op::Ids, "get_ids", 2, 130, Fpc::Ids},
    {Op::Name, "getname", 2, 131, Fpc::Name},
    {Op::Identify, "get_identify_result", 1, 132, Fpc::Identify_result},
};

// Runs `op` of front end `f`; -100 when the front end lacks it.
int run(const Fp_front &f, Op op, void *buf, int *len, uint32_t flag = 1) {
  switch (op) {
    case Op::Last_time:
      return f.last_identify_result_and_time ? f.last_identify_result_and_time(buf, len) : -100;
    case Op::Ids: return f.get_ids(buf, len);
    // Only getname takes the flag. The default of 1 passes its check, while ArgumentChecks shows
    // that 0 is refused.
    case Op::Name: return f.getname(flag, buf, len);
    case Op::Identify: return f.get_identify_result(buf, len);
  }
  return -100;
}

class FpFront : public Fp_test {
 protected:
  // Every front end with every buffer operation it has.
  template <typename F>
  void each(F &&f) {
    for (const Fp_front &front : Fp_fronts)
      for (const Buffer_op &op : Buffer_ops) {
        if (op.op == Op::Last_time && !front.last_identify_result_and_time) continue;
        SCOPED_TRACE(std::string(front.source) + " " + op.name);
        // Clears records and answers so that the calls seen belong to this pair alone. The TA
        // named by the normal world is left as it is, so a test may call nw.use() once before
        // each().
        ta.reset();
        // A failed ASSERT inside f leaves only f, and the loop goes on with the next pair.
        f(front, op);
      }
  }
};

// ---------------------------------------------------------------------------
// Generic requests
// ---------------------------------------------------------------------------

TEST_F(FpFront, ATaOfTheSystemsCommandSetGetsEachRowsRequestAndNoVendorBlock) {
  each([&](const Fp_front &f, const Buffer_op &op) {
    // The result word is deliberately nonzero while run() must still give 0: on this path the word
    // is not a status. On the vendor path it is one, as VendorFailuresAndTheirLines shows with 7.
    ta.on_invoke(answer(0x55, 10, pattern(10, 1)));
    Bytes buf(20, 0xEE);
    int len = 20;
    EXPECT_EQ(run(f, op.op, buf.data(), &len), 0);
    EXPECT_EQ(len, 10);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 10), pattern(10, 1));
    EXPECT_EQ(Bytes(buf.begin() + 10, buf.end()), Bytes(10, 0xEE));
    auto inv = ta.invokes();
    ASSERT_EQ(inv.size(), 1u);
    // The block is the 16-byte header followed by a data area as large as the caller's buffer, 36
    // bytes here.
    EXPECT_EQ(inv[0].block.size(), 16u + 20u);
    EXPECT_EQ(inv[0].word(0), op.type);
    EXPECT_EQ(inv[0].word(4), op.id);
    EXPECT_EQ(inv[0].word(8), 0u);
    EXPECT_EQ(inv[0].word(12), 20u);
    // The buffer's previous contents travel to the TA, so the 0xEE filler must arrive there.
    EXPECT_EQ(Bytes(inv[0].block.begin() + 16, inv[0].block.end()), Bytes(20, 0xEE));
  });
}

TEST_F(FpFront, TheVersionTravelsInTheResultWord) {
  for (const Fp_front &f : Fp_fronts) {
    ta.reset();
    ta.on_invoke(answer(0x10203, 0));
    // The word is used in both directions: 0x42 goes out in the request's result word and 0x10203
    // comes back in the same place. No data area is sent, so the block is the bare header.
    uint32_t dst[16] = {0x42};
    EXPECT_EQ(f.getversion(dst), 0) << f.source;
    EXPECT_EQ(dst[0], 0x10203u);
    auto inv = ta.invokes();
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(inv[0].block.size(), 16u);
    EXPECT_EQ(inv[0].word(0), 1u);
    EXPECT_EQ(inv[0].word(4), 133u);
    EXPECT_EQ(inv[0].word(8), 0x42u);
    EXPECT_EQ(inv[0].word(12), 0u);
  }
}

// ---------------------------------------------------------------------------
// The vendor TA
// ---------------------------------------------------------------------------

// The block of a vendor request: the header, then the operation's
// fpc_command with its group, command and preset, zero elsewhere.
void expect_vendor_block(const Fp_call &c, const Fpc_layout &l) {
  // Fatal, because word() and the iterators below do no bounds check. It ends only this helper;
  // the calling test continues.
  ASSERT_EQ(c.block.size(), 16u + l.size);
  EXPECT_EQ(c.word(0), 0u);
  EXPECT_EQ(c.word(4), 0u);
  // The result word leaves as all ones; vendor_answer() overwrites it with 0, which the libraries
  // take as success.
  EXPECT_EQ(c.word(8), 0xFFFFFFFFu);
  EXPECT_EQ(c.word(12), l.size);
  Bytes expect(l.size, 0);
  memcpy(expect.data(), &l.group, 4);
  memcpy(expect.data() + 4, &l.command, 4);
  // The preset is the payload limit the request announces, and a layout without a length word has
  // no place for it.
  if (l.length_at != Fpc::No_length) memcpy(expect.data() + l.length_at, &l.preset, 4);
  EXPECT_EQ(Bytes(c.block.begin() + 16, c.block.end()), expect);
}

TEST_F(FpFront, TheVendorTaGetsEachRowsBlock) {
  nw.use(fpcuuid);
  each([&](const Fp_front &f, const Buffer_op &op) {
    const Fpc_layout &l = op.layout;
    ta.on_invoke(vendor_answer(l.length_at, 5, l.payload_at, pattern(5, 60)));
    // The 16 bytes beyond len are a guard area. With 5 bytes answered, the remaining 75 of the 80
    // must keep their filler.
    Bytes buf(64 + 16, 0xEE);
    int len = 64;
    EXPECT_EQ(run(f, op.op, buf.data(), &len), 0);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), pattern(5, 60));
    EXPECT_EQ(Bytes(buf.begin() + 5, buf.end()), Bytes(64 + 16 - 5, 0xEE));
    auto inv = ta.invokes();
    ASSERT_EQ(inv.size(), 1u);
    expect_vendor_block(inv[0], l);
  });
}

// The TA in use is asked at every call: the normal world's next answer
// takes the next call from one path to the other, and back.
TEST_F(FpFront, TheNormalWorldsAnswerChoosesThePathAtTheNextCall) {
  const Fpc_layout &l = Fpc::Identify_result;
  // Going back to test_fp at the end shows that the vendor choice is not remembered from the call
  // before.
  const TEE_UUID *order[] = {&Test_fp, &fpcuuid, &Test_fp};
  for (const TEE_UUID *which : order) {
    nw.use(*which);
    ta.reset();
    // For test_fp no entry is set after the reset, so the request returns unchanged, which counts
    // as a successful answer.
    if (same(*which, fpcuuid)) ta.on_invoke(vendor_answer(l.length_at, 4, l.payload_at, pattern(4, 20)));
    Bytes buf(32, 0xEE);
    int len = 32;
    EXPECT_EQ(zopay_fp_get_identify_result(buf.data(), &len), 0);
    auto inv = ta.invokes();
    ASSERT_EQ(inv.size(), 1u);
    // The UUID in an invoke record is that of the session used, so this also proves that the
    // session was opened to the newly named TA.
    EXPECT_TRUE(same(inv[0].uuid, *which));
    if (same(*which, fpcuuid)) {
      expect_vendor_block(inv[0], l);
    } else {
      EXPECT_EQ(inv[0].word(0), uint32_t(FP_IPC_IDENTIFY_RESULT_TYPE));
      EXPECT_EQ(inv[0].word(4), uint32_t(FP_IPC_IDENTIFY_RESULT_ID));
      EXPECT_EQ(inv[0].block.size(), 16u + 32u);
    }
  }
}

// A payload length above the operation's preset or the caller's room is
// refused: -1, the handler-failure line, nothing copied.
TEST_F(FpFront, VendorLengthsBeyondTheRoomCopyNothing) {
  nw.use(fpcuuid);
  each([&](const Fp_front &f, const Buffer_op &op) {
    const Fpc_layout &l = op.layout;
    // The first case exceeds the preset by one, and the second exceeds a caller's room of 8 by
    // one. The third would be -1 if read as a signed int and would slip through a signed
    // comparison.
    struct Case {
      int room;
      uint32_t length;
    } cases[] = {{int(l.preset), l.preset + 1}, {8, 9}, {int(l.preset), 0xFFFFFFFFu}};
    for (const Case &c : cases) {
      // The payload fills the block from payload_at to its end, so there are real bytes that a
      // wrong copy would bring into the buffer.
      ta.on_invoke(vendor_answer(l.length_at, c.length, l.payload_at, pattern(l.size - l.payload_at, 2)));
      Bytes buf(size_t(c.room) + 64, 0xEE);
      int len = c.room;
      std::string out = logged([&] { EXPECT_EQ(run(f, op.op, buf.data(), &len), -1) << c.length; });
      EXPECT_NE(out.find("fp ta handler return"), std::string::npos) << out;
      EXPECT_EQ(len, c.room);
      EXPECT_EQ(buf, Bytes(buf.size(), 0xEE));
    }
    // The length at the room exactly is taken.
    ta.on_invoke(vendor_answer(l.length_at, 8, l.payload_at, pattern(8, 2)));
    Bytes buf(8, 0xEE);
    int len = 8;
    EXPECT_EQ(run(f, op.op, buf.data(), &len), 0);
    EXPECT_EQ(buf, pattern(8, 2));
  });
}

TEST_F(FpFront, VendorFailuresAndTheirLines) {
  nw.use(fpcuuid);
  each([&](const Fp_front &f, const Buffer_op &op) {
    std::string fn = std::string(f.prefix) + op.name;
    // Two line formats are in use. The ids and name operations log the function name with a colon
    // and then "->", while the others put the name in brackets and continue after "] ".
    bool arrow = op.op == Op::Ids || op.op == Op::Name;
    Bytes buf(16, 0xEE);
    int len = 16;
    // The IPC fails: the core's result.
    ta.fail_invoke(TEE_ERROR_COMMUNICATION);
    std::string out = logged([&] { EXPECT_EQ(run(f, op.op, buf.data(), &len), int(TEE_ERROR_COMMUNICATION)); });
    std::string ipc = arrow ? fn + ":" : "[" + fn + "][";
    EXPECT_NE(out.find("[" + std::string(f.source) + ":"), std::string::npos) << out;
    EXPECT_NE(out.find(ipc), std::string::npos) << out;
    // The code is printed as a signed number: TEE_ERROR_COMMUNICATION is 0xFFFF000E, which is 14 -
    // 65536 = -65522.
    EXPECT_NE(out.find(std::string(arrow ? "->" : "] ") + "IPC error. return -65522\n\n"), std::string::npos) << out;
    // The handler fails: its result word.
    ta.fail_invoke(0);
    // This entry is reached only because the forced failure has been cleared, as Fp_ta::invoke()
    // checks that first. The call itself now succeeds, and the 7 comes from the result word in the
    // block.
    ta.on_invoke(answer(7, op.layout.size));
    out = logged([&] { EXPECT_EQ(run(f, op.op, buf.data(), &len), 7); });
    EXPECT_NE(out.find(arrow ? "->fp ta handler return 7\n\n" : "] fp ta handler return is 7\n\n"),
              std::string::npos) << out;
    EXPECT_EQ(len, 16);
    EXPECT_EQ(buf, Bytes(16, 0xEE));
  });
}

TEST_F(FpFront, VendorVersion) {
  nw.use(fpcuuid);
  const Fpc_layout &l = Fpc::Version;
  for (const Fp_front &f : Fp_fronts) {
    SCOPED_TRACE(f.source);
    ta.reset();
    ta.on_invoke(vendor_answer(l.length_at, 64, l.payload_at, pattern(64, 30)));
    // Sixteen words take the 64-byte version, and the seventeenth is a guard that must keep its
    // filler.
    uint32_t dst[17];
    memset(dst, 0xEE, sizeof(dst));
    EXPECT_EQ(f.getversion(dst), 0);
    EXPECT_EQ(memcmp(dst, pattern(64, 30).data(), 64), 0);
    EXPECT_EQ(dst[16], 0xEEEEEEEEu);
    expect_vendor_block(ta.invokes().at(0), l);

    // Longer than 64: the size line, dst untouched, still 0.
    ta.on_invoke(vendor_answer(l.length_at, 65, l.payload_at, pattern(65, 31)));
    memset(dst, 0xEE, sizeof(dst));
    std::string out = logged([&] { EXPECT_EQ(f.getversion(dst), 0); });
    EXPECT_NE(out.find("getversion][" ), std::string::npos) << out;
    EXPECT_NE(out.find("]command->version.size > 64\n"), std::string::npos) << out;
    for (uint32_t w : dst) EXPECT_EQ(w, 0xEEEEEEEEu);
  }
}

// ---------------------------------------------------------------------------
// Arguments and the query
// ---------------------------------------------------------------------------

TEST_F(FpFront, ArgumentChecks) {
  for (const Fp_front &f : Fp_fronts) {
    SCOPED_TRACE(f.source);
    Bytes buf(80, 0);
    // Only the first row is accepted; with the second it brackets getname's limit of 64. The
    // others spoil one argument at a time: length, flag, buffer pointer or length pointer.
    struct Row {
      Op op;
      int len;
      uint32_t flag;
      bool buf_given, len_given;
      int expect;
    } rows[] = {
        {Op::Name, 64, 1, true, true, 0},     {Op::Name, 65, 1, true, true, -1},
        {Op::Name, 0, 1, true, true, -1},     {Op::Name, -1, 1, true, true, -1},
        {Op::Name, 8, 0, true, true, -1},     {Op::Name, 8, 1, false, true, -1},
        {Op::Name, 8, 1, true, false, -1},    {Op::Ids, 0, 1, true, true, -1},
        {Op::Ids, 8, 1, false, true, -1},     {Op::Ids, 8, 1, true, false, -1},
        {Op::Identify, 0, 1, true, true, -1}, {Op::Identify, 8, 1, true, false, -1},
        {Op::Identify, 8, 1, false, true, -1}, {Op::Last_time, 0, 1, true, true, -1},
        {Op::Last_time, -1, 1, true, true, -1}, {Op::Last_time, 8, 1, true, false, -1},
        {Op::Last_time, 8, 1, false, true, -1},
    };
    for (const Row &r : rows) {
      if (r.op == Op::Last_time && !f.last_identify_result_and_time) continue;
      ta.reset();
      int len = r.len;
      std::string out = logged([&] {
        EXPECT_EQ(run(f, r.op, r.buf_given ? buf.data() : nullptr, r.len_given ? &len : nullptr, r.flag),
                  r.expect)
            << int(r.op) << " len " << r.len << " flag " << r.flag;
      });
      if (r.expect == 0) continue;
      // calls() includes opens, so an empty list shows that the arguments are checked before any
      // session is opened.
      EXPECT_TRUE(ta.calls().empty());
      EXPECT_NE(out.find("[" + std::string(f.source) + ":"), std::string::npos) << out;
      EXPECT_NE(out.find("] wrong param .\n"), std::string::npos) << out;
    }
    std::string out = logged([&] { EXPECT_EQ(f.getversion(nullptr), -1); });
    EXPECT_NE(out.find("] wrong param .\n"), std::string::npos) << out;
  }
}

TEST_F(FpFront, TheTimedResultLogsItsLengthFirst) {
  Bytes buf(8);
  int len = 8;
  std::string out = logged([&] { zopay_fp_get_last_identify_result_and_time(buf.data(), &len); });
  // find() compares literally, so the ".*" here is text that the log line really contains, not a
  // pattern.
  EXPECT_NE(out.find("[zopay_fp_get_last_identify_result_and_time-16] run to here.*fpresult_len = 8\n"),
            std::string::npos) << out;
  // The call is refused with -1, yet the line with -4 must appear, which proves that the length is
  // logged before it is checked.
  len = -4;
  out = logged([&] { EXPECT_EQ(ese_fp_get_last_identify_result_and_time(buf.data(), &len), -1); });
  EXPECT_NE(out.find("fpresult_len = -4\n"), std::string::npos) << out;
}

TEST_F(FpFront, AFailedQueryGivesItsCode) {
  // Each row breaks the query for the TA in use at a different point and expects its own code, so
  // the causes stay distinguishable to callers.
  struct Row {
    const char *what;
    std::function<void()> setup;
    int code;
  } rows[] = {
      {"the ioctl fails", [&] { nw.agent().fail_fp_ioctl(-EIO); }, -1},
      {"the device does not open", [&] { nw.answer_open(0); }, -2},
      {"a TA outside the list", [&] { nw.use(Other_ta); }, FP_VENDOR_NOT_ACCEPTED},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    r.setup();
    for (const Fp_front &f : Fp_fronts) {
      Bytes buf(16, 0xEE);
      int len = 16;
      std::string out = logged([&] {
        EXPECT_EQ(f.get_identify_result(buf.data(), &len), r.code);
        EXPECT_EQ(f.id_equator(), r.code);
        // A value other than the filler pattern, to show that getversion leaves its destination
        // alone when the query fails.
        uint32_t v = 3;
        EXPECT_EQ(f.getversion(&v), r.code);
        EXPECT_EQ(v, 3u);
      });
      // One line for each of the three calls in the captured block.
      EXPECT_EQ(kern::test::count_of(out, "get fp vendor failed=" + std::to_string(r.code) + "\n"), 3u) << out;
      EXPECT_EQ(buf, Bytes(16, 0xEE));
      EXPECT_EQ(len, 16);
    }
    // No reset happens between front ends, so this covers them all: without a known TA, none may
    // be contacted.
    EXPECT_TRUE(ta.calls().empty());
    // All three settings are restored whichever row ran, so that the next row starts from a
    // working query and fails only for its own reason.
    nw.agent().fail_fp_ioctl(0);
    nw.reset_open();
    nw.use(Test_fp);
  }
  // The failed queries must not leave a file open at the agent, including those that failed after
  // the open.
  EXPECT_EQ(nw.agent().open_files(), 0u);
  // A last call without any fault set shows that the failures leave no lasting effect.
  EXPECT_EQ(zopay_fp_id_equator(), 0);
}

}  // namespace
