// The FIDO (libwYfp_fido) and WeChat (libwYfp_wechat) front ends.
#include <gtest/gtest.h>

#include <cerrno>

#include "fido_fp_api.h"
#include "fp_fixture.h"
#include "fpc_command.h"
#include "wechat_fp_api.h"

namespace {

using namespace fptest;

using FpFidoWechat = Fp_test;

// A FIDO record with its two outputs and an id list of `n` bytes.
Bytes fido_record(uint32_t n) {
  // Zeroed first, so that fields not set here have a known value in the answer.
  Fido_record r{};
  r.first = 0x11223344;
  r.second = 0x5566778899AABBCCull;
  Bytes ids = pattern(40, 90);
  memcpy(r.ids, ids.data(), 40);
  // Not limited to the 40 bytes the list holds. The failure rows pass 41 to imitate a TA that
  // claims too much.
  r.ids_len = n;
  Bytes b(sizeof(r));
  memcpy(b.data(), &r, sizeof(r));
  return b;
}

// ---------------------------------------------------------------------------
// The wrap key
// ---------------------------------------------------------------------------

TEST_F(FpFidoWechat, WrapKeyOnBothKindsOfTa) {
  // Both kinds of TA get the same generic request here, so one set of checks serves for both;
  // there is no vendor block for the wrap key.
  for (const TEE_UUID &which : {Test_fp, fpcuuid}) {
    nw.use(which);
    ta.reset();
    // The first 12 is the result word and the second is data_len. The key's length comes back in
    // the result word.
    ta.on_invoke(answer(12, 12, pattern(12, 5)));
    Bytes key = pattern(16, 200);
    // Larger than the key's 16 bytes on purpose: the value is only sent along and does not set how
    // much data goes out.
    uint32_t len = 0x33;
    EXPECT_EQ(get_last_wrapkey(key.data(), &len), 0u);
    EXPECT_EQ(len, 12u);
    Bytes expect = pattern(12, 5);
    Bytes rest = pattern(16, 200);
    // The key is 12 bytes long, so the last 4 of the caller's 16 must be kept.
    expect.insert(expect.end(), rest.begin() + 12, rest.end());
    EXPECT_EQ(key, expect);
    // The same generic request to either TA: *len as the result word, the key's 16 bytes.
    const Fp_call c = ta.invokes().at(0);
    EXPECT_EQ(c.block.size(), 32u);
    EXPECT_EQ(c.word(0), 2u);
    EXPECT_EQ(c.word(4), 111u);
    EXPECT_EQ(c.word(8), 0x33u);
    EXPECT_EQ(c.word(12), 16u);
    EXPECT_EQ(Bytes(c.block.begin() + 16, c.block.end()), pattern(16, 200));
  }
}

TEST_F(FpFidoWechat, AWrapKeyLongerThanItsRoomIsRefused) {
  // The result word claims 17 bytes while data_len stays at a valid 16. The core accepts such an
  // answer, so the wrap key call must check the claimed length itself.
  ta.on_invoke(answer(17, 16, pattern(16, 5)));
  Bytes key(16 + 16, 0xEE);
  uint32_t len = 16;
  EXPECT_EQ(get_last_wrapkey(key.data(), &len), TEE_ERROR_SHORT_BUFFER);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(key, Bytes(32, 0xEE));

  nw.agent().fail_fp_ioctl(-EIO);
  // The query's code -1 comes back through an unsigned return type, hence the cast.
  std::string out = logged([&] { EXPECT_EQ(get_last_wrapkey(key.data(), &len), uint32_t(-1)); });
  EXPECT_NE(out.find("[fido_fp_api:"), std::string::npos) << out;
  EXPECT_NE(out.find("<err>get fp vendor failed=-1\n"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// The FIDO authentication result
// ---------------------------------------------------------------------------

TEST_F(FpFidoWechat, FidoResultFromATaOfTheSystemsCommandSet) {
  ta.on_invoke(answer(0, 104, fido_record(40)));
  // The list's length equals the room exactly, the largest case that still fits.
  uint32_t first = 0, ids_len = 40;
  uint64_t second = 0;
  Bytes ids(40 + 8, 0xEE);
  EXPECT_EQ(fido_get_fp_auth_result(&first, &second, ids.data(), &ids_len), 0);
  EXPECT_EQ(first, 0x11223344u);
  EXPECT_EQ(second, 0x5566778899AABBCCull);
  EXPECT_EQ(ids_len, 40u);
  EXPECT_EQ(Bytes(ids.begin(), ids.begin() + 40), pattern(40, 90));
  // The guard bytes show that the copy ends at the 40 bytes of the list.
  EXPECT_EQ(Bytes(ids.begin() + 40, ids.end()), Bytes(8, 0xEE));
  const Fp_call c = ta.invokes().at(0);
  EXPECT_EQ(c.word(0), 2u);
  EXPECT_EQ(c.word(4), 112u);
  EXPECT_EQ(c.word(12), 104u);
  EXPECT_EQ(Bytes(c.block.begin() + 16, c.block.end()), Bytes(104, 0)) << "sent zeroed";
}

TEST_F(FpFidoWechat, FidoResultFromTheVendorTa) {
  nw.use(fpcuuid);
  const Fpc_layout &l = Fpc::Fido_auth_result;
  // This layout has no length word of its own. The length of the id list comes from inside the
  // record.
  ta.on_invoke(vendor_answer(Fpc::No_length, 0, l.payload_at, fido_record(3)));
  uint32_t first = 0, ids_len = 10;
  uint64_t second = 0;
  Bytes ids(10, 0xEE);
  EXPECT_EQ(fido_get_fp_auth_result(&first, &second, ids.data(), &ids_len), 0);
  EXPECT_EQ(first, 0x11223344u);
  // The room of 10 was replaced by the 3 bytes really delivered.
  EXPECT_EQ(ids_len, 3u);
  EXPECT_EQ(Bytes(ids.begin(), ids.begin() + 3), pattern(3, 90));
  const Fp_call c = ta.invokes().at(0);
  // The vendor's command of 176 bytes follows the usual 16-byte header, so its first word is at
  // offset 16 of the block.
  ASSERT_EQ(c.block.size(), 16u + 176u);
  EXPECT_EQ(c.word(0), 0u);
  // The result word goes out with all bits set, so a zero in the answer can only come from the TA.
  EXPECT_EQ(c.word(8), 0xFFFFFFFFu);
  EXPECT_EQ(c.word(16), 0x100u);
  EXPECT_EQ(c.word(20), 4u);
  // After the header and the command's first two words, 16 + 8 = 24, all that is sent must be
  // zero.
  EXPECT_EQ(Bytes(c.block.begin() + 24, c.block.end()), Bytes(176 - 8, 0));
}

// Every failure is -1; the two outputs are written before the id list's
// length is looked at, and a list that does not fit leaves ids and
// *ids_len as they were.
TEST_F(FpFidoWechat, FidoFailures) {
  // The column list is the length the TA claims, room is what the caller offers. With 40 against
  // 39 the caller's buffer is too small; with 41 against 64 the claim would fit the caller but
  // goes beyond the record's own list. The -65522 in the lines is TEE_ERROR_COMMUNICATION as a
  // signed number.
  struct Row {
    const char *what;
    const TEE_UUID *ta;
    uint32_t list, room;
    TEE_Result invoke_fail;
    uint32_t handler_word;
    bool outputs_written;
    const char *line;
  } rows[] = {
      {"a list one above the room", &Test_fp, 40, 39, 0, 0, true, "id list len too small, inputlen=39, fp return len=40"},
      {"a list above its 40 bytes", &Test_fp, 41, 64, 0, 0, true, "fp return len=41 above the id list's 40 bytes"},
      {"the command fails", &Test_fp, 0, 40, TEE_ERROR_COMMUNICATION, 0, false, "fp ipc invoke cmd error, -65522"},
      {"the vendor's IPC fails", &fpcuuid, 0, 40, TEE_ERROR_COMMUNICATION, 0, false, "] IPC error. return -65522"},
      {"the vendor's handler fails", &fpcuuid, 0, 40, 0, 9, false, "] fp ta handler return is 9"},
      {"the vendor's list is too long", &fpcuuid, 41, 64, 0, 0, true, "above the id list's 40 bytes"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    nw.use(*r.ta);
    ta.reset();
    ta.fail_invoke(r.invoke_fail);
    if (same(*r.ta, fpcuuid)) {
      auto fill = vendor_answer(Fpc::No_length, 0, Fpc::Fido_auth_result.payload_at, fido_record(r.list));
      uint32_t word = r.handler_word;
      // Captures by copy, because the handler runs after this block's locals are gone. It first
      // writes a complete good answer and then replaces the result word at offset 8, so the
      // handler's failure is the only thing wrong with it.
      ta.on_invoke([=](uint32_t c, uint32_t t, TEE_Param p[4]) {
        fill(c, t, p);
        memcpy(static_cast<uint8_t *>(p[0].memref.buffer) + 8, &word, 4);
        return TEE_SUCCESS;
      });
    } else {
      ta.on_invoke(answer(0, 104, fido_record(r.list)));
    }
    // Start values that differ from the record's, so an output that was not written can be
    // recognised.
    uint32_t first = 1, ids_len = r.room;
    uint64_t second = 2;
    Bytes ids(64, 0xEE);
    std::string out = logged([&] { EXPECT_EQ(fido_get_fp_auth_result(&first, &second, ids.data(), &ids_len), -1); });
    EXPECT_NE(out.find(r.line), std::string::npos) << out;
    // A list that does not fit is found only after both outputs are written, so a caller must not
    // take changed outputs for success.
    EXPECT_EQ(first, r.outputs_written ? 0x11223344u : 1u);
    EXPECT_EQ(second, r.outputs_written ? 0x5566778899AABBCCull : 2u);
    EXPECT_EQ(ids_len, r.room);
    // The buffer has 64 bytes, as many as the largest room in the rows, so a copy made in spite of
    // the refusal would be seen.
    EXPECT_EQ(ids, Bytes(64, 0xEE));
  }
  // The outputs need no start value: each call below ends before it could use them.
  uint32_t a, n = 1;
  uint64_t b;
  uint8_t ids[1];
  std::string out = logged([&] {
    EXPECT_EQ(fido_get_fp_auth_result(nullptr, &b, ids, &n), -1);
    EXPECT_EQ(fido_get_fp_auth_result(&a, nullptr, ids, &n), -1);
    EXPECT_EQ(fido_get_fp_auth_result(&a, &b, nullptr, &n), -1);
    EXPECT_EQ(fido_get_fp_auth_result(&a, &b, ids, nullptr), -1);
  });
  EXPECT_EQ(kern::test::count_of(out, "<err>fido input null pointer\n"), 4u) << out;
  nw.agent().fail_fp_ioctl(-EIO);
  EXPECT_EQ(fido_get_fp_auth_result(&a, &b, ids, &n), -1);
}

// ---------------------------------------------------------------------------
// WeChat
// ---------------------------------------------------------------------------

TEST_F(FpFidoWechat, WechatOnBothKindsOfTa) {
  ta.on_invoke(answer(0, 162, pattern(162, 8)));
  // The call takes no length, so its caller must always supply 162 bytes. The 8 extra ones reveal
  // an overrun.
  Bytes out(162 + 8, 0xEE);
  std::string log = logged([&] { EXPECT_EQ(wechat_fp_get_identify_result(out.data()), 0); });
  EXPECT_NE(log.find("wechat_fp_get_identify_result start \n\n"), std::string::npos) << log;
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 162), pattern(162, 8));
  EXPECT_EQ(Bytes(out.begin() + 162, out.end()), Bytes(8, 0xEE));
  const Fp_call c = ta.invokes().at(0);
  EXPECT_EQ(c.word(0), 2u);
  EXPECT_EQ(c.word(4), 150u);
  EXPECT_EQ(c.word(12), 162u);

  nw.use(fpcuuid);
  ta.reset();
  const Fpc_layout &l = Fpc::Wechat_identify_result;
  // Unlike the FIDO record, this answer has a length word, set here to the full 162 bytes.
  ta.on_invoke(vendor_answer(l.length_at, 162, l.payload_at, pattern(162, 9)));
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(wechat_fp_get_identify_result(out.data()), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 162), pattern(162, 9));
  const Fp_call v = ta.invokes().at(0);
  // The command is the 162 payload bytes and 24 more, behind the 16-byte header.
  ASSERT_EQ(v.block.size(), 16u + 186u);
  EXPECT_EQ(v.word(16), 0x101u);
  EXPECT_EQ(v.word(20), 0u);
  // On the way out the command's length word, 20 bytes into it, carries the room of 162.
  EXPECT_EQ(v.word(16 + 20), 162u);

  // A payload above 162 bytes would overrun out: refused, nothing copied.
  ta.on_invoke(vendor_answer(l.length_at, 163, l.payload_at, pattern(162, 9)));
  std::fill(out.begin(), out.end(), 0xEE);
  // One byte above the room. The reported length alone causes the refusal, with -1 as the result.
  log = logged([&] { EXPECT_EQ(wechat_fp_get_identify_result(out.data()), -1); });
  EXPECT_NE(log.find("[wechat_fp_api:"), std::string::npos) << log;
  // The log line shows the refused length in the place of the handler's result, so 163 here is a
  // byte count.
  EXPECT_NE(log.find("] fp ta handler return is 163"), std::string::npos) << log;
  EXPECT_EQ(out, Bytes(out.size(), 0xEE));

  log = logged([&] { EXPECT_EQ(wechat_fp_get_identify_result(nullptr), -1); });
  EXPECT_NE(log.find("<err>wrong param \n"), std::string::npos) << log;
  nw.agent().fail_fp_ioctl(-EIO);
  // The query's code is passed through unchanged; it is the same value as for a null argument, so
  // a caller cannot tell the two apart.
  EXPECT_EQ(wechat_fp_get_identify_result(out.data()), -1);
}

}  // namespace
