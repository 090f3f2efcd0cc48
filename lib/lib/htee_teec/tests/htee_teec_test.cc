// The TEE-client proxy's requests as the kernel's in-process fake records
// them, and the normal world's table of contexts and sessions that answers
// them (fw_client's Tee_proxy, on a scripted TEE).
#include <gtest/gtest.h>

#include <cstring>

#include "fake_sys.h"
#include "fw_tee.h"
#include "htee_serv.h"
#include "htee_teec.h"
#include "scripted_tee.h"

namespace {

using fwk::test::Fake_sys;
using fwk::test::Scripted_tee;

// Copies no more than one message; if fewer bytes were recorded, the remaining fields read as
// zero.
vq_msg as_msg(const std::vector<uint8_t> &bytes) {
  vq_msg m;
  memset(&m, 0, sizeof m);
  memcpy(&m, bytes.data(), std::min(bytes.size(), sizeof m));
  return m;
}

// Channel 10 plays the client whose request is being handled: the proxy sends there and takes its
// answer from the same channel's inbox, so an answer must be queued before the call.
struct Proxy : ::testing::Test {
  Fake_sys fake;
  void SetUp() override { vq_handle = 10; }
  // An answer that gives `result` in value parameter `at`.
  void answer(uint32_t at, uint32_t result, uint32_t payload) {
    vq_msg a;
    memset(&a, 0, sizeof a);
    a.params[at].value.a = result;
    a.payload_size = payload;
    auto *b = reinterpret_cast<uint8_t *>(&a);
    // The queued length follows the announced payload size, so a small payload makes a short
    // answer.
    fake.inbox[10].push_back(std::vector<uint8_t>(b, b + VQ_MSG_HEADER + payload));
  }
  size_t sent() { return fake.sent[10].size(); }
};

TEST_F(Proxy, ANullNameIsTheEmptyName) {
  // The answer brings back both blobs: 1 byte of name and 8 bytes of context.
  answer(2, 0, 1 + 8);
  HTEE_TEEC_Context ctx{};
  EXPECT_EQ(HTEE_TEEC_InitializeContext(nullptr, &ctx), 0u);
  ASSERT_EQ(sent(), 1u);
  vq_msg m = as_msg(fake.sent[10][0]);
  EXPECT_EQ(m.command, REE_SERVICE_CMD_TEE_INIT_CTX);
  EXPECT_EQ(m.session, HTEE_TEEC_SESSION);
  EXPECT_EQ(m.paramTypes, HTEE_TEEC_TYPES_INIT_CTX);
  EXPECT_EQ(m.params[0].mem.size, 1u);
  EXPECT_EQ(m.params[1].mem.size, 8u);
  // 1 byte for the lone NUL plus the 8-byte context; the result is a value and takes no payload.
  EXPECT_EQ(m.payload_size, 9u);
  EXPECT_EQ(m.payload[0], 0);
}

TEST_F(Proxy, RefusedArgumentsSendNothing) {
  HTEE_TEEC_Context ctx{};
  HTEE_TEEC_Session s{};
  HTEE_TEEC_UUID u{};
  HTEE_TEEC_Operation op{};
  uint32_t origin = 0;
  // Each of these calls breaks one rule and keeps the others, so each check is proved by itself.
  EXPECT_EQ(HTEE_TEEC_OpenSession(&ctx, &s, &u, 1, nullptr, nullptr, nullptr), 0xFFFF0000u);
  EXPECT_EQ(HTEE_TEEC_OpenSession(&ctx, &s, &u, 0, &origin, nullptr, nullptr), 0xFFFF0000u);
  EXPECT_EQ(HTEE_TEEC_OpenSession(&ctx, &s, &u, 0, nullptr, &op, nullptr), 0xFFFF0000u);
  EXPECT_EQ(HTEE_TEEC_OpenSession(&ctx, &s, &u, 0, nullptr, nullptr, &origin), 0xFFFF0000u);
  EXPECT_EQ(HTEE_TEEC_InvokeCommand(&s, 1, &op, &origin), 0xFFFF0000u);
  // No answer was queued either: the refusals come before any exchange.
  EXPECT_EQ(sent(), 0u);
  EXPECT_TRUE(fake.logged("connection_method and connection_data and operation and return_origin should be NULL"));
  EXPECT_TRUE(fake.logged("return_origin should be NULL"));
}

TEST_F(Proxy, TheRequestsCarryTheClientSizedBlobs) {
  HTEE_TEEC_Session s{};
  s.id = 5;
  HTEE_TEEC_Operation op{};
  // Four bits for each parameter, lowest first: 0x21 makes p0 an input value and p1 an output
  // value.
  op.paramTypes = 0x21;
  op.params[0].a = 42;
  // The payload is the 24-byte session and the 112-byte operation, 136 bytes in all. The nonzero
  // result must reach the caller unchanged.
  answer(3, 0xFFFF0006, 24 + 112);
  EXPECT_EQ(HTEE_TEEC_InvokeCommand(&s, 7, &op, nullptr), 0xFFFF0006u);
  vq_msg m = as_msg(fake.sent[10][0]);
  EXPECT_EQ(m.paramTypes, HTEE_TEEC_TYPES_INVOKE);
  EXPECT_EQ(m.params[0].mem.size, 24u);
  EXPECT_EQ(m.params[1].value.a, 7u);
  EXPECT_EQ(m.params[2].mem.size, 112u);
  htee_teec_operation sent_op;
  // The operation starts at byte 24, right after the session, because the command between them is
  // a value and takes no payload.
  memcpy(&sent_op, m.payload + 24, sizeof sent_op);
  EXPECT_EQ(sent_op.params[0].a, 42u);
  // A failed exchange: the generic error.
  answer(3, 0, 0);  // shorter than the blobs it must bring back
  // The answer's result slot says 0, so the error can only come from the exchange itself.
  EXPECT_EQ(HTEE_TEEC_InvokeCommand(&s, 7, &op, nullptr), 0xFFFF0000u);
}

// --- the normal world's table ----------------------------------------------------------------------

struct Table : ::testing::Test {
  // Declared before the proxy, whose TEE is given its address: members are destroyed in reverse
  // order, so the log outlives its user.
  Scripted_tee::Log log;
  fwc::Tee_proxy proxy{std::make_unique<Scripted_tee>(&log)};

  // A request of the proxy's layout: value words and blobs in order.
  struct Blob {
    unsigned param;
    std::vector<uint8_t> bytes;
  };
  template <typename T>
  static Blob blob(unsigned i, const T &v) {
    const auto *b = reinterpret_cast<const uint8_t *>(&v);
    return {i, std::vector<uint8_t>(b, b + sizeof v)};
  }
  // Packs the blobs back to back in the order given, so they must be listed in parameter order.
  // For example, a 4-byte name and an 8-byte context give a payload size of 12, with the context
  // at byte 4. value1 fills p1, where an invoke carries its command.
  vq_msg ask(uint32_t command, uint32_t types, const std::vector<Blob> &blobs, uint32_t value1 = 0) {
    vq_msg m;
    memset(&m, 0, sizeof m);
    m.kind = VQ_MSG_REE_REQUEST;
    m.command = command;
    m.paramTypes = types;
    m.params[1].value.a = value1;
    for (const Blob &b : blobs) {
      memcpy(m.payload + m.payload_size, b.bytes.data(), b.bytes.size());
      m.params[b.param].mem.size = uint32_t(b.bytes.size());
      m.payload_size += uint32_t(b.bytes.size());
    }
    // The answer starts as a copy of the request, so whatever the proxy leaves alone reads back as
    // it was sent.
    vq_msg a = m;
    EXPECT_TRUE(proxy.answer(m, int(VQ_MSG_HEADER + m.payload_size), &a));
    return a;
  }
  template <typename T>
  static T at(const vq_msg &a, uint32_t off) {
    T v;
    memcpy(&v, a.payload + off, sizeof v);
    return v;
  }
  htee_teec_context context() {
    const char name[] = "tee";
    vq_msg a = ask(5, HTEE_TEEC_TYPES_INIT_CTX,
                   {{0, std::vector<uint8_t>(name, name + sizeof name)}, blob(1, htee_teec_context{})});
    EXPECT_EQ(a.params[2].value.a, 0u);
    // The name takes 4 bytes with its NUL, so the context blob is read at offset 4.
    return at<htee_teec_context>(a, sizeof name);
  }
};

TEST_F(Table, UnknownIdsAnswerBadParameters) {
  htee_teec_context ctx = context();
  EXPECT_NE(ctx.id, 0u);
  // Only one context exists in this table, so an id 100 above it belongs to nobody.
  htee_teec_context stranger{ctx.id + 100, 0};
  vq_msg open = ask(7, HTEE_TEEC_TYPES_OPEN_SE,
                    {blob(0, stranger), blob(1, htee_teec_session{}), blob(2, htee_teec_uuid{})});
  EXPECT_EQ(open.params[3].value.a, 0xFFFF0006u);
  htee_teec_session s{};
  // No session was opened, so any session id is unknown here.
  s.id = 4242;
  vq_msg inv = ask(9, HTEE_TEEC_TYPES_INVOKE, {blob(0, s), blob(2, htee_teec_operation{})}, 1);
  EXPECT_EQ(inv.params[3].value.a, 0xFFFF0006u);
  // The TEE saw only the first context's initialisation: both unknown ids were turned down by the
  // table before reaching it.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"init"}));
}

TEST_F(Table, OnlyValueParametersCross) {
  htee_teec_context ctx = context();
  vq_msg open = ask(7, HTEE_TEEC_TYPES_OPEN_SE, {blob(0, ctx), blob(1, htee_teec_session{}), blob(2, htee_teec_uuid{})});
  ASSERT_EQ(open.params[3].value.a, 0u);
  // The session blob follows the 8-byte context.
  htee_teec_session s = at<htee_teec_session>(open, 8);
  htee_teec_operation op{};
  // From the lowest digit up: p0 is 5, which is none of the value types, p1 and p2 are input
  // values and p3 is an output value. One bad parameter is enough to refuse the whole operation.
  op.paramTypes = 0x2115;  // a temporary memory reference in p0
  vq_msg inv = ask(9, HTEE_TEEC_TYPES_INVOKE, {blob(0, s), blob(2, op)}, 1);
  EXPECT_EQ(inv.params[3].value.a, 0xFFFF0006u);
  // The same layout with p0 turned into an input value, which makes all four acceptable.
  op.paramTypes = 0x2111;
  op.params[1].a = 0x14BA32A4;
  op.params[2].a = 1;
  // A 9 in the output slot, so that the 0 read back below shows the slot was written and not just
  // echoed.
  op.params[3].a = 9;
  inv = ask(9, HTEE_TEEC_TYPES_INVOKE, {blob(0, s), blob(2, op)}, 1);
  EXPECT_EQ(inv.params[3].value.a, 0u);
  // The operation lies after the 24-byte session in the answer too.
  EXPECT_EQ(at<htee_teec_operation>(inv, 24).params[3].a, 0u);
  // Finalising the context closes its session too.
  ask(6, HTEE_TEEC_TYPES_FINAL_CTX, {blob(0, ctx)});
  EXPECT_EQ(log.live, 0);
  EXPECT_EQ(proxy.sessions(), 0u);
}

TEST_F(Table, BlobsOutsideThePayloadAreRefused) {
  vq_msg m;
  memset(&m, 0, sizeof m);
  m.command = 5;
  m.paramTypes = HTEE_TEEC_TYPES_INIT_CTX;
  // Each size fits by itself, but 900 + 200 = 1100 runs past the payload, so the sum has to be
  // checked.
  m.params[0].mem.size = 900;
  m.params[1].mem.size = 200;  // past the 1024 bytes a payload holds
  m.payload_size = 1024;
  vq_msg a = m;
  EXPECT_FALSE(proxy.answer(m, int(VQ_MSG_HEADER + 1024), &a));
  m.params[1].mem.size = 8;
  // Now the sizes agree, 900 + 8 = 908, but only 100 payload bytes are said to have arrived.
  m.payload_size = 908;
  EXPECT_FALSE(proxy.answer(m, int(VQ_MSG_HEADER + 100), &a));  // fewer bytes arrived than announced
  // Neither request got as far as the TEE.
  EXPECT_TRUE(log.calls.empty());
}

}  // namespace
