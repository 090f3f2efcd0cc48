// The fingerprint libraries in the whole TEE, booted as the main job boots
// it: the test TA test_fp_client runs the libraries' operations against
// test_fp (a fingerprint TA on libfp_adapter) and test_fp_vendor (under
// the vendor's UUID), each launched by the loader as a process of its own;
// the normal world names the fingerprint TA in use. Time runs 10 times
// faster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fpc_command.h"
#include "fp_client_api_ipc.h"
#include "kern/kip.h"
#include "tee_client_api.h"
#include "tee_system.h"
#include "test_fp_cmds.h"
#include "test_support.h"
#include "wy_log.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace C = Test_fp_client_cmd;

// fpcuuid, the vendor's TA (the test is the normal world: it links none of
// the TEE's libraries).
constexpr TEE_UUID Vendor_ta = {0x7778c03f, 0xc30c, 0x4dd0, {0xa3, 0x19, 0xea, 0x29, 0x64, 0x3d, 0x4d, 0x4b}};
constexpr TEE_UUID Test_kta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 5);
  return b;
}

std::array<uint8_t, 16> bytes_of(const TEE_UUID &u) {
  std::array<uint8_t, 16> b;
  memcpy(b.data(), &u, sizeof(u));
  return b;
}

struct Session {
  TEEC_Session s{};
  TEEC_Result opened;
  Session(TEEC_Context *ctx, const TEE_UUID &ta) {
    TEEC_UUID u;
    memcpy(&u, &ta, sizeof(u));
    uint32_t origin;
    opened = TEEC_OpenSession(ctx, &s, &u, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin);
  }
  ~Session() {
    if (opened == TEEC_SUCCESS) TEEC_CloseSession(&s);
  }
  TEEC_Result invoke(uint32_t cmd, TEEC_Operation *op) {
    uint32_t origin;
    return TEEC_InvokeCommand(&s, cmd, op, &origin);
  }

  // A request of the tests' own group to test_fp or test_fp_vendor, as
  // the libraries send theirs: the answer's result word; `back` receives
  // the data it reports.
  uint32_t control(uint32_t ctl, uint32_t word, const Bytes &data, Bytes *back = nullptr, size_t room = 0) {
    Bytes block(FP_IPC_HEADER_SIZE + std::max(data.size(), room));
    fp_ipc_request h{Test_fp_control, ctl, word, uint32_t(block.size() - FP_IPC_HEADER_SIZE)};
    memcpy(block.data(), &h, sizeof(h));
    std::copy(data.begin(), data.end(), block.begin() + FP_IPC_HEADER_SIZE);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref = {block.data(), block.size()};
    EXPECT_EQ(invoke(FP_IPC_COMMAND_ID, &op), TEEC_SUCCESS);
    memcpy(&h, block.data(), sizeof(h));
    size_t n = std::min<size_t>(h.data_len, block.size() - FP_IPC_HEADER_SIZE);
    if (back) back->assign(block.begin() + FP_IPC_HEADER_SIZE, block.begin() + FP_IPC_HEADER_SIZE + n);
    return h.result;
  }
  void script(const Test_fp_answer &a) {
    Bytes d(sizeof(a));
    memcpy(d.data(), &a, sizeof(a));
    EXPECT_EQ(control(Test_fp_ctl::Script, 0, d), 0u);
  }
  std::vector<Test_fp_record> records() {
    std::vector<Test_fp_record> out;
    for (;;) {
      Bytes back;
      uint32_t kept = control(Test_fp_ctl::Records, uint32_t(out.size()), {}, &back, 8 * sizeof(Test_fp_record));
      for (size_t at = 0; at + sizeof(Test_fp_record) <= back.size(); at += sizeof(Test_fp_record)) {
        Test_fp_record r;
        memcpy(&r, back.data() + at, sizeof(r));
        out.push_back(r);
      }
      if (back.empty() || out.size() >= kept) return out;
    }
  }
};

// The answer of test_fp to (type, id): result word 0, `payload` as data.
Test_fp_answer generic_answer(uint32_t type, uint32_t id, const Bytes &payload) {
  Test_fp_answer a{};
  a.cmd_type = type;
  a.cmd_id = id;
  a.data_len = uint32_t(payload.size());
  a.length_at = Test_fp_no_offset;
  a.payload_len = uint32_t(payload.size());
  memcpy(a.payload, payload.data(), payload.size());
  return a;
}

// The vendor TA's answer to one fpc_command: its length word and payload.
Test_fp_answer vendor_answer(const Fpc_layout &l, uint32_t length, const Bytes &payload) {
  Test_fp_answer a = generic_answer(FP_IPC_VENDOR_BLOCK_TYPE, FP_IPC_VENDOR_BLOCK_ID, payload);
  a.group = l.group;
  a.command = l.command;
  a.data_len = l.size;
  a.length_at = l.length_at == Fpc::No_length ? Test_fp_no_offset : l.length_at;
  a.length = length;
  a.payload_at = l.payload_at;
  return a;
}

// test_fp_client's commands.
struct Client {
  Session &s;
  // {result, *len} and the buffer's first *len bytes.
  std::pair<uint32_t, Bytes> stored(uint32_t len) {
    Bytes buf(len, 0xEE);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE);
    op.params[0].value = {len, 0};
    op.params[1].tmpref = {buf.data(), buf.size()};
    EXPECT_EQ(s.invoke(C::Stored, &op), TEEC_SUCCESS);
    buf.resize(std::min<size_t>(op.params[0].value.b, buf.size()));
    return {op.params[0].value.a, buf};
  }
  std::pair<uint32_t, Bytes> front(uint32_t cmd, Test_fp_lib lib, uint32_t len) {
    Bytes buf(len, 0xEE);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_INOUT, TEEC_MEMREF_TEMP_INOUT, TEEC_NONE);
    op.params[0].value = {lib, 1};
    op.params[1].value = {len, 0};
    op.params[2].tmpref = {buf.data(), buf.size()};
    EXPECT_EQ(s.invoke(cmd, &op), TEEC_SUCCESS);
    buf.resize(std::min<size_t>(op.params[1].value.b, buf.size()));
    return {op.params[1].value.a, buf};
  }
  uint32_t vendor() {
    uint8_t u[16];
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
    op.params[1].tmpref = {u, sizeof(u)};
    EXPECT_EQ(s.invoke(C::Vendor, &op), TEEC_SUCCESS);
    return op.params[0].value.a;
  }
};

class FpTee : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kern::set_time_scale(0.1);
    kern::kip_set_log_threshold(WY_LOG_INFO);
  }
};

TEST_F(FpTee, ClientLibrariesAgainstTheFingerprintTas) {
  std::string out = kern::test::capture_stdout([&] {
    teetest::Tee_system tee;
    ASSERT_TRUE(tee.started()) << tee.error();
    TEEC_Context ctx;
    ASSERT_EQ(TEEC_InitializeContext(tee.device().c_str(), &ctx), TEEC_SUCCESS);
    {
      // The fingerprint TAs stay up while the normal world holds them.
      Session fp(&ctx, Test_fp_uuid), vendor(&ctx, Vendor_ta), client_s(&ctx, Test_fp_client_uuid);
      ASSERT_EQ(fp.opened, TEEC_SUCCESS);
      ASSERT_EQ(vendor.opened, TEEC_SUCCESS);
      ASSERT_EQ(client_s.opened, TEEC_SUCCESS);
      Client client{client_s};

      // (1) test_fp in use: it stores a result, the core reads exactly it.
      tee.world().agent().set_fp_uuid(bytes_of(Test_fp_uuid));
      EXPECT_EQ(fp.control(Test_fp_ctl::Store, 0, pattern(20, 7)), 0u);
      auto [r, got] = client.stored(32);
      EXPECT_EQ(r, 0u);
      EXPECT_EQ(got, pattern(20, 7));

      // Each front end's identify result: the generic request of its row.
      fp.script(generic_answer(FP_IPC_IDENTIFY_RESULT_TYPE, FP_IPC_IDENTIFY_RESULT_ID, pattern(6, 40)));
      for (Test_fp_lib lib : {Test_fp_zopay, Test_fp_ese, Test_fp_alipay}) {
        auto [fr, fb] = client.front(C::Identify, lib, 16);
        EXPECT_EQ(fr, 0u) << lib;
        EXPECT_EQ(fb, pattern(6, 40)) << lib;
      }
      auto recs = fp.records();
      ASSERT_EQ(recs.size(), 3u);
      for (const Test_fp_record &rec : recs) {
        EXPECT_EQ(rec.cmd_type, FP_IPC_IDENTIFY_RESULT_TYPE);
        EXPECT_EQ(rec.cmd_id, FP_IPC_IDENTIFY_RESULT_ID);
        EXPECT_EQ(rec.data_len, 16u);
        EXPECT_EQ(rec.ref_size, 32u);
      }
      // A TA that reports more bytes than were sent: nothing taken.
      Test_fp_answer over = generic_answer(FP_IPC_IDS_TYPE, FP_IPC_IDS_ID, pattern(16, 1));
      over.data_len = 17;
      fp.script(over);
      auto [or_, ob] = client.front(C::Ids, Test_fp_ese, 16);
      EXPECT_EQ(or_, TEEC_ERROR_SHORT_BUFFER);
      EXPECT_EQ(ob, Bytes(16, 0xEE)) << "*len and the buffer as they were";

      // The timed call is not in libwYfp_alipay.
      TEEC_Operation op{};
      op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_INOUT, TEEC_MEMREF_TEMP_INOUT, TEEC_NONE);
      Bytes buf(8);
      op.params[0].value = {Test_fp_alipay, 0};
      op.params[1].value = {8, 0};
      op.params[2].tmpref = {buf.data(), buf.size()};
      EXPECT_EQ(client_s.invoke(C::Last_result_time, &op), TEEC_ERROR_NOT_SUPPORTED);

      // (2) The vendor's TA in use, at the next call: FIDO and WeChat
      // through its own command blocks.
      tee.world().agent().set_fp_uuid(bytes_of(Vendor_ta));
      Fido_record rec{};
      rec.first = 0xF1;
      rec.second = 0x123456789ull;
      memcpy(rec.ids, pattern(40, 3).data(), 40);
      rec.ids_len = 12;
      Bytes rec_bytes(sizeof(rec));
      memcpy(rec_bytes.data(), &rec, sizeof(rec));
      vendor.script(vendor_answer(Fpc::Fido_auth_result, 0, rec_bytes));
      vendor.script(vendor_answer(Fpc::Wechat_identify_result, 162, pattern(162, 11)));

      Bytes ids(40, 0xEE);
      op = {};
      op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_VALUE_OUTPUT, TEEC_VALUE_OUTPUT, TEEC_MEMREF_TEMP_OUTPUT);
      op.params[0].value = {40, 0};
      op.params[3].tmpref = {ids.data(), ids.size()};
      EXPECT_EQ(client_s.invoke(C::Fido_auth, &op), TEEC_SUCCESS);
      EXPECT_EQ(op.params[0].value.a, 0u);
      EXPECT_EQ(op.params[0].value.b, 12u);
      EXPECT_EQ(op.params[1].value.a, 0xF1u);
      EXPECT_EQ(op.params[2].value.a, 0x23456789u);
      EXPECT_EQ(op.params[2].value.b, 0x1u);
      EXPECT_EQ(Bytes(ids.begin(), ids.begin() + 12), pattern(12, 3));

      Bytes wechat(162, 0);
      op = {};
      op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
      op.params[1].tmpref = {wechat.data(), wechat.size()};
      EXPECT_EQ(client_s.invoke(C::Wechat, &op), TEEC_SUCCESS);
      EXPECT_EQ(op.params[0].value.a, 0u);
      EXPECT_EQ(wechat, pattern(162, 11));

      // A payload length above the room: -1, nothing copied.
      vendor.script(vendor_answer(Fpc::Wechat_identify_result, 163, pattern(162, 12)));
      EXPECT_EQ(client_s.invoke(C::Wechat, &op), TEEC_SUCCESS);
      EXPECT_EQ(op.params[0].value.a, uint32_t(-1));
      EXPECT_NE(wechat, pattern(162, 12));

      auto blocks = vendor.records();
      ASSERT_EQ(blocks.size(), 3u);
      EXPECT_EQ(blocks[0].ref_size, 16u + Fpc::Fido_auth_result.size);
      EXPECT_EQ(blocks[0].result, FP_IPC_VENDOR_RESULT_PRESET);
      EXPECT_EQ(blocks[1].ref_size, 16u + Fpc::Wechat_identify_result.size);
      uint32_t group, command, preset;
      memcpy(&group, blocks[1].data, 4);
      memcpy(&command, blocks[1].data + 4, 4);
      memcpy(&preset, blocks[1].data + Fpc::Wechat_identify_result.length_at, 4);
      EXPECT_EQ(group, 0x101u);
      EXPECT_EQ(command, 0u);
      EXPECT_EQ(preset, 162u);
      EXPECT_EQ(fp.records().size(), 4u) << "test_fp is no longer asked";

      // (3) A TA outside the accepted list is refused before any session.
      tee.world().agent().set_fp_uuid(bytes_of(Test_kta));
      EXPECT_EQ(client.vendor(), uint32_t(FP_VENDOR_NOT_ACCEPTED));
      auto [nr, nb] = client.front(C::Identify, Test_fp_zopay, 16);
      EXPECT_EQ(nr, uint32_t(FP_VENDOR_NOT_ACCEPTED));
      EXPECT_EQ(tee.world().agent().open_files(), 0u);
    }
    TEEC_FinalizeContext(&ctx);
  });
  // What failed was reported into the captured output.
  if (HasFailure()) fputs(out.c_str(), stdout);
  EXPECT_NE(out.find("libfp_adapter: fingerprint TA adapter 1.0"), std::string::npos) << out;
  EXPECT_NE(out.find("is not accepted"), std::string::npos) << out;
}

}  // namespace
