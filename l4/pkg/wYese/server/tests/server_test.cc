// The eSE server against its models: registrations on "ese_register", the
// "ese_client" operations and their framing, the bounds it applies, what
// keeps one TA from another's dataspaces, channels and select responses,
// and a TA unregistered while its APDU sits in a slow card.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <thread>

#include "ese_capgrant.h"
#include "ese_system.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "hw/t1.h"
#include "lib_secelem_inner.h"
#include "utee_se.h"

using namespace esetest;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int64_t Nosys = -38, Badproto = -39;
constexpr int32_t Bad_params = int32_t(0xFFFF0006);

Bytes echo(uint8_t cla, const Bytes &data) {
  Bytes c(5 + data.size());
  c[0] = cla;
  c[1] = 0x10;
  c[4] = uint8_t(data.size());
  std::copy(data.begin(), data.end(), c.begin() + 5);
  return c;
}
Bytes ok(Bytes data) {
  data.push_back(0x90);
  data.push_back(0x00);
  return data;
}

class EseServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sys_.start_result(), 0); }
  Ese_system &sys_ = ese_system();
};

TEST_F(EseServer, StartsWithItsReportAndOneGatePerUuid) {
  EXPECT_EQ(sys_.msg().reports(), (std::vector<Words>{{0x41, 0}}));
  Ta a(1);
  kern::Cap_idx again = kern::cap_alloc();
  std::string out = kern::test::capture_stdout([&] {
    kern::kip_set_log_threshold(WY_LOG_INFO);
    EXPECT_EQ(alloc_ese_dyn_cap(&a.uuid, again), 0);
    kern::kip_set_log_threshold(WY_LOG_WARN);
  });
  EXPECT_NE(out.find("uuid has been created\n"), std::string::npos) << out;
  // One record behind both: a service opened on one gate serves the other.
  ASSERT_TRUE(a.open());
  Reply r = call(again, {SEServiceGetReaders, a.service, 1});
  EXPECT_EQ(r.result(), 0);
  EXPECT_EQ(r.word(1), a.reader);
  // The gate can be called and handed on, not bound.
  EXPECT_EQ(kern::cap_rights(a.gate), kern::Rights::RW | kern::Rights::Obj_c);
  EXPECT_EQ(kern::gate_bind(a.gate, kern::thread_self(), 0x100), kern::Err::Access);

  // A UUID it does not know: answered 0, nothing logged by the loader's side.
  TEE_UUID unknown = a.uuid;
  unknown.timeLow = 0xDEAD;
  out = kern::test::capture_stdout([&] { free_ese_dyn_cap(&unknown); });
  EXPECT_EQ(out, "");
  // The TA's end: both copies of its gate fail from now on.
  free_ese_dyn_cap(&a.uuid);
  EXPECT_TRUE(call(a.gate, {SEServiceOpen}).error);
  EXPECT_TRUE(call(again, {SEServiceOpen}).error);
  // A launch of the same UUID later gets a fresh gate.
  Ta next(1);
  EXPECT_TRUE(next.open());
}

// Every operation once, with its failure from the inner manager where it
// has one: the label, the result word, the outputs.
TEST_F(EseServer, OperationsAndTheirFraming) {
  Ta a(2);
  ASSERT_TRUE(a.open());
  uint64_t ch = a.channel(1, hw::Ese_card::Echo_aid);
  ASSERT_NE(ch, 0u);
  Ta::Ds ds = a.open_ds();
  ASSERT_NE(ds.addr, nullptr);
  memcpy(ds.addr, echo(0x00, {0x42}).data(), 6);
  const int32_t Fail = int32_t(0xFFFF000E);
  struct Row {
    const char *inject;  // the inner call that fails with Fail, or null
    Words request;
    int64_t label;
    Words reply;  // expected words; empty: none
    int64_t request_label = 0;
    int32_t code = Fail;  // what the injected call answers
  } rows[] = {
      {nullptr, {SEReaderGetProperties, a.reader}, 0, {uint64_t(7) << 32}},
      {"reader_get_prop", {SEReaderGetProperties, a.reader}, Nosys, {uint32_t(Fail)}},
      {nullptr, {SEReaderGetName, a.reader, 8}, 0, {0, 3, 0x455365}},
      {"reader_get_name", {SEReaderGetName, a.reader, 8}, Nosys, {uint32_t(Fail)}},
      {"service_open", {SEServiceOpen}, Nosys, {uint32_t(Fail)}},
      {"service_get_readers", {SEServiceGetReaders, a.service, 1}, Nosys, {uint32_t(Fail)}},
      {"reader_open_session", {SEReaderOpenSession, a.reader}, int32_t(0xFFFF0008), {0xFFFF0008}, 0,
       int32_t(0xFFFF0008)},
      {"reader_close_sessions", {SEReaderCloseSessions, a.reader}, 0, {uint32_t(Fail)}},
      {"reader_jcop_reset", {SEReaderJcopReset, a.reader}, 0, {uint32_t(Fail)}},
      {"session_get_atr", {SESessionGetATR, a.session, 32}, Nosys, {uint32_t(Fail)}},
      {nullptr, {SESessionIsClosed, a.session}, 0, {0}},
      {"session_is_closed", {SESessionIsClosed, a.session}, 0, {uint32_t(Fail)}},
      {"session_close", {SESessionClose, a.session}, 0, {uint32_t(Fail)}},
      {"session_close_channels", {SESessionCloseChannels, a.session}, Nosys, {uint32_t(Fail)}},
      {"session_open_channel", open_channel_request(a.session, 1, {}), Fail, {uint32_t(Fail)}},
      {"channel_close", {SEChannelClose, ch}, Nosys, {uint32_t(Fail)}},
      {"channel_select_next", {SEChannelSelectNext, ch}, Nosys, {uint32_t(Fail)}},
      {"channel_get_current_channelid", {SEChannelGetCurretChanelId, ch, 1}, Nosys, {uint32_t(Fail)}},
      {nullptr, {SEChannelGetCurretChanelId, ch, 1}, 0, {0, 1, 1}},
      {"channel_transmit", {SEChannelTransmit, ch, 6, ds.id, 64}, Nosys, {uint32_t(Fail)}},
      {nullptr, {SEChannelTransmit, ch, 6, ds.id, 64}, 0, {0, 3}},
      {"direct_transmit", {SEDirectTransmit, 6, ds.id, 64}, Nosys, {uint32_t(Fail)}},
      {nullptr, {SEChannelGetResponseLength}, 0, {}},
      {nullptr, {__OPTT_SE_DATESPACE_CLOSE, 0x1234}, 0, {}},
      {nullptr, {22}, Nosys, {}},
      {nullptr, {1000, 1, 2}, Nosys, {}},
      {nullptr, {SEServiceOpen}, Badproto, {}, 1},
  };
  for (const Row &r : rows) {
    if (r.inject) se_inner_inject(r.inject, r.code, 1);
    Reply got = call(a.gate, r.request, r.request_label);
    std::string what = (r.inject ? r.inject : "") + std::string(" op ") + std::to_string(r.request[0]);
    ASSERT_FALSE(got.error) << what;
    EXPECT_EQ(got.tag.label, r.label) << what;
    EXPECT_EQ(got.words, r.reply) << what;
  }
  // The dataspace the echo went through holds the answer.
  EXPECT_EQ(Bytes(ds.addr, ds.addr + 3), ok({0x42}));
  // A short request: missing arguments read as 0 (here: no such reader).
  EXPECT_EQ(call(a.gate, {SEReaderGetProperties}).tag.label, Nosys);
  // SEServiceClose clears the network-order UUID; SEServiceOpen writes it
  // again before the inner call.
  EXPECT_EQ(call(a.gate, {SEServiceClose, a.service}).result(), 0);
  EXPECT_EQ(call(a.gate, {SEServiceOpen}).result(), 0);
  uint8_t net[16];
  se_inner_last_caller(net);
  EXPECT_EQ(Bytes(net, net + 8), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
  // A gate of the main thread that names no registered TA: -2, no stream.
  kern::Cap_idx stray = kern::cap_alloc();
  ASSERT_EQ(kern::create_gate_bound(stray, Ese::main_thread(), 0x10000), 0);
  Reply r = call(stray, {SEServiceOpen});
  EXPECT_EQ(r.tag.label, kern::Err::Noent);
  EXPECT_TRUE(r.words.empty());
  kern::cap_free(stray);
  free_ese_dyn_cap(&a.uuid);
}

TEST_F(EseServer, BoundsBeforeAnythingIsSized) {
  Ta a(3);
  ASSERT_TRUE(a.open());
  uint64_t ch = a.channel(1, hw::Ese_card::Echo_aid);
  Ta::Ds ds = a.open_ds();
  size_t apdus = sys_.card().apdu_log().size();
  // Rooms cut to what a reply holds.
  Reply r = call(a.gate, {SEServiceGetReaders, a.service, 1000});
  EXPECT_EQ(r.result(), 0);
  EXPECT_EQ(r.word(0) >> 32, 1u);
  EXPECT_EQ(call(a.gate, {SEReaderGetName, a.reader, 489}).word(1), 3u);
  r = call(a.gate, {SESessionGetATR, a.session, 0x10001});
  EXPECT_EQ(r.word(1), sys_.card().atr().size());
  EXPECT_EQ(call(a.gate, {SEChannelGetCurretChanelId, ch, 489}).word(1), 1u);
  // A command over 64 KiB, an AID of 17 bytes or one past the message.
  struct Row {
    const char *what;
    Words request;
  } refused[] = {
      {"command 0x10001", {SEChannelTransmit, ch, 0x10001, ds.id, 64}},
      {"direct command 0x10001", {SEDirectTransmit, 0x10001, ds.id, 64}},
      {"AID of 17", open_channel_request(a.session, 1, Bytes(17, 0xF0))},
      {"AID past the message", {SESessionOpenChannel, a.session, 1, 16, 0x5957F0}},
  };
  for (const Row &x : refused) {
    Reply got = call(a.gate, x.request);
    EXPECT_EQ(got.tag.label, Nosys) << x.what;
    EXPECT_EQ(got.words, Words{uint32_t(Bad_params)}) << x.what;
  }
  EXPECT_EQ(sys_.card().apdu_log().size(), apdus) << "nothing reached the card";
  // A response room over 64 KiB is cut to it.
  auto [res, rsp] = a.transmit(ch, echo(0x00, {1, 2}), ds, 0x10001);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(rsp, ok({1, 2}));
  // Eight dataspaces per TA at a time.
  std::vector<Ta::Ds> more;
  for (int i = 0; i < 7; ++i) more.push_back(a.open_ds());
  EXPECT_NE(more.back().addr, nullptr);
  Reply ninth = call(a.gate, {__OPTT_SE_DATASPACE_OPEN});
  EXPECT_EQ(ninth.tag.label, kern::Err::Nomem);
  EXPECT_TRUE(ninth.words.empty());
  free_ese_dyn_cap(&a.uuid);
}

TEST_F(EseServer, OneTaCannotUseAnothersDataspaceChannelOrSelectResponse) {
  Ta a(4), b(5);
  ASSERT_TRUE(a.open());
  ASSERT_TRUE(b.open());
  uint64_t ch_a = a.channel(1, hw::Ese_card::Echo_aid);
  Ta::Ds ds_a = a.open_ds(), ds_b = b.open_ds();
  ASSERT_NE(ds_a.id, ds_b.id);
  memset(ds_b.addr, 0xBB, 64);
  size_t apdus = sys_.card().apdu_log().size();
  // A's command through B's dataspace, or through one A has closed.
  memcpy(ds_a.addr, echo(0x00, {7}).data(), 6);
  Reply r = call(a.gate, {SEChannelTransmit, ch_a, 6, ds_b.id, 64});
  EXPECT_EQ(r.tag.label, Nosys);
  EXPECT_EQ(r.result(), Bad_params);
  EXPECT_EQ(call(a.gate, {SEDirectTransmit, 6, ds_b.id, 64}).result(), Bad_params);
  EXPECT_EQ(call(a.gate, {__OPTT_SE_DATESPACE_CLOSE, ds_b.id}).tag.label, 0);
  Ta::Ds closed = a.open_ds();
  EXPECT_EQ(call(a.gate, {__OPTT_SE_DATESPACE_CLOSE, closed.id}).tag.label, 0);
  EXPECT_EQ(call(a.gate, {SEChannelTransmit, ch_a, 6, closed.id, 64}).result(), Bad_params);
  EXPECT_EQ(sys_.card().apdu_log().size(), apdus);
  EXPECT_EQ(Bytes(ds_b.addr, ds_b.addr + 64), Bytes(64, 0xBB)) << "B's data intact, B's dataspace open";
  // B with A's channel.
  memcpy(ds_b.addr, echo(0x00, {7}).data(), 6);
  r = call(b.gate, {SEChannelTransmit, ch_a, 6, ds_b.id, 64});
  EXPECT_EQ(r.tag.label, Nosys);
  EXPECT_EQ(r.result(), Bad_params);
  EXPECT_EQ(sys_.card().apdu_log().size(), apdus);

  // Select responses: each TA's own page. B's 5000-byte answer arrives
  // cut to the page; A's mapping, kept, still shows A's.
  auto select_response = [](Ta &t, uint64_t ch, void **window) {
    void *area = nullptr;
    kern::rm_reserve_area(&area, 4096, kern::Rm_flags::Search, 12);
    kern::Utcb *u = kern::utcb();
    kern::Rcv_bufs saved = u->rcv;
    u->rcv = kern::Rcv_bufs{};
    u->rcv.mem_window = kern::Fpage::mem(reinterpret_cast<uint64_t>(area), 12, kern::Mem_rights::RW);
    Reply rr = call(t.gate, {SEChannelGetSelectResponse, ch, 8000, reinterpret_cast<uint64_t>(area)});
    u->rcv = saved;
    *window = area;
    return rr;
  };
  void *win_a, *win_b;
  r = select_response(a, ch_a, &win_a);
  ASSERT_EQ(r.result(), 0);
  ASSERT_EQ(r.tag.items, 1u);
  Bytes fci_a(static_cast<uint8_t *>(win_a), static_cast<uint8_t *>(win_a) + r.word(1));
  EXPECT_EQ(Bytes(fci_a.begin() + 4, fci_a.begin() + 11), hw::Ese_card::Echo_aid);
  sys_.card().set_select_response(Bytes(5000, 0x5E));
  uint64_t ch_b = b.channel(1, hw::Ese_card::Select_aid);
  r = select_response(b, ch_b, &win_b);
  ASSERT_EQ(r.result(), 0);
  EXPECT_EQ(r.word(1), 5002u) << "the whole length, as the inner manager gives it";
  auto *pb = static_cast<uint8_t *>(win_b);
  EXPECT_EQ(Bytes(pb, pb + 4096), Bytes(4096, 0x5E));
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(win_a), static_cast<uint8_t *>(win_a) + fci_a.size()), fci_a);
  free_ese_dyn_cap(&a.uuid);
  free_ese_dyn_cap(&b.uuid);
}

// The TA ends (its registration goes) while its APDU waits in a slow card:
// the request finishes on the main thread, then the record and its
// dataspace go; nothing is used after it was freed (the sanitizer build
// checks), and the TA's next instance is served.
TEST_F(EseServer, UnregisteredWhileItsApduSitsInASlowCard) {
  Ta a(6);
  ASSERT_TRUE(a.open());
  uint64_t ch = a.channel(1, hw::Ese_card::Echo_aid);
  Ta::Ds ds = a.open_ds();
  size_t apdus = sys_.card().apdu_log().size();
  sys_.card().set_delay_ms(2 * 300, 1);
  Reply late;
  std::thread ta([&] {
    memcpy(ds.addr, echo(0x00, {9}).data(), 6);
    late = call(a.gate, {SEChannelTransmit, ch, 6, ds.id, 64});
  });
  while (sys_.card().apdu_log().size() == apdus) std::this_thread::yield();
  free_ese_dyn_cap(&a.uuid);  // while the card still holds the answer
  ta.join();
  EXPECT_TRUE(late.error) << "the TA's gate went with its registration";
  Ta next(6);
  ASSERT_TRUE(next.open());
  uint64_t ch2 = next.channel(1, hw::Ese_card::Echo_aid);
  Ta::Ds ds2 = next.open_ds();
  auto [res, rsp] = next.transmit(ch2, echo(0x00, {3}), ds2);
  EXPECT_EQ(res, 0);
  EXPECT_EQ(rsp, ok({3}));
  free_ese_dyn_cap(&next.uuid);
}

}  // namespace

// The TA's library (libsecelem) against the server: results reach it as
// the server answers them, APDUs of 64 KiB go through whole, link faults
// are recovered from or bounded.
class EseThroughLibsecelem : public EseServer {
 protected:
  void SetUp() override {
    EseServer::SetUp();
    ta_ = std::make_unique<Ta>(7);
    static kern::Cap_idx name = [] {
      kern::Cap_idx c = kern::cap_alloc();
      kern::add_name("ese_client", c);
      return c;
    }();
    ASSERT_TRUE(kern::cap_copy(name, ta_->gate));
    uint32_t n = 1;
    ASSERT_EQ(utee_se_service_open(&service_), 0u);
    ASSERT_EQ(utee_se_service_get_readers(service_, &reader_, &n), 0u);
    ASSERT_EQ(utee_se_reader_open_session(reader_, &session_), 0u);
    ASSERT_EQ(utee_se_session_open_channel(session_, 1, hw::Ese_card::Echo_aid.data(),
                                           hw::Ese_card::Echo_aid.size(), &channel_),
              0u);
  }
  void TearDown() override { free_ese_dyn_cap(&ta_->uuid); }
  uint32_t echo_apdu(const Bytes &data, Bytes *answer) {
    Bytes cmd = {0x00, 0x10, 0x00, 0x00, 0x00, uint8_t(data.size() >> 8), uint8_t(data.size())};
    cmd.insert(cmd.end(), data.begin(), data.end());
    answer->assign(0x10000, 0);
    uint64_t len = answer->size();
    uint32_t r = utee_se_channel_transmit(channel_, cmd.data(), cmd.size(), answer->data(), &len);
    answer->resize(r == 0 ? len : 0);
    return r;
  }
  std::unique_ptr<Ta> ta_;
  uint64_t service_ = 0, reader_ = 0, session_ = 0, channel_ = 0;
};

TEST_F(EseThroughLibsecelem, ResultsApdusAndLinkFaults) {
  // The inner manager's 0xFFFF0008 comes back as the label and the result.
  se_inner_inject("reader_open_session", int32_t(0xFFFF0008), 1);
  uint64_t s = 0;
  EXPECT_EQ(utee_se_reader_open_session(reader_, &s), 0xFFFF0008u);
  // The largest command: 0x10000 bytes.
  Bytes data(0x10000 - 7), answer;
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i ^ (i >> 8));
  ASSERT_EQ(echo_apdu(data, &answer), 0u);
  EXPECT_EQ(answer, ok(data));
  // A block of the card with a bad LRC is asked for again.
  unsigned resent = sys_.card().link_stats().resent;
  sys_.card().corrupt_lrc(1);
  ASSERT_EQ(echo_apdu({1, 2, 3}, &answer), 0u);
  EXPECT_EQ(answer, ok({1, 2, 3}));
  EXPECT_GE(sys_.card().link_stats().resent, resent + 1);
  // A mute card: the call fails within the link's retry bound (system
  // time), the server goes on.
  sys_.card().set_mute(true);
  uint64_t start = kern::now_us();
  EXPECT_EQ(echo_apdu({4}, &answer), 0xFFFF000Eu);
  uint64_t spent_ms = (kern::now_us() - start) / 1000;
  EXPECT_LE(spent_ms, (2 * (1 + P73_MAX_RETRIES) + P73_MAX_RESYNCH + 1) * hw::t1::Bwt_ms);
  sys_.card().set_mute(false);
  ASSERT_EQ(echo_apdu({5}, &answer), 0u);
  EXPECT_EQ(answer, ok({5}));
}
