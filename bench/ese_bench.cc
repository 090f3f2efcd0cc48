// An echo APDU from a TA through the whole eSE stack (libsecelem in this
// process, playing the TA, its "ese_client" gate, the real wYese program,
// T=1 over the SPI controller model, the card model), next to the raw IPC
// round trip of the stand-in between two processes, measured in the same
// run; the throughput of the largest APDU (64 KiB each way); and a command
// through a secure channel at level 3 (C-MAC and enciphered data, checked
// and deciphered by the card) next to the same command sent plainly.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench_main.h"
#include "ese_capgrant.h"
#include "hw/ese_card.h"
#include "hw/spi_controller.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "peer.h"
#include "raw_ipc.h"
#include "se_host_key_private.h"
#include "tee_se_api.h"
#include "test_support.h"
#include "utee_se.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The gateway's "wygate_msg" as far as wYese's start-up report goes.
class Report_sink : public kern::Server_object {
 public:
  kern::Cap_idx gate() const { return serving_.gate(); }
  kern::Msg_tag dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) override {
    ios.reset_out();
    ios.put<uint64_t>(0);
    return ios.tag(0);
  }

 private:
  kern::test::Serving serving_{this};
};

struct Ese_stack {
  hw::Spi_controller spi;
  hw::Ese_card card;
  Report_sink reports;
  uint64_t channel = 0;
  // Two logical channels on the secure applet: one plain, one with a
  // secure channel at level 3.
  TEE_SEChannelHandle plain = nullptr, secure = nullptr;
  TEE_ObjectHandle keys[3] = {};
  bool ok = false;

  Ese_stack() {
    kern::kip_set_log_threshold(7);
    spi.attach(hw::spi::Cs_ese, &card);
    std::string bin = kern::test::build_dir() + "/bin/";
    kern::Cap_idx map_s = kern::test::new_gate_cap(), map_ns = kern::test::new_gate_cap();
    kern::Cap_idx sigma0 = kern::cap_alloc(), lock = kern::cap_alloc();
    kern::create_sigma0(sigma0);
    kern::create_semaphore(lock, 1);
    kern::test::start_task(bin + "wYmap", {"wYmap"},
                           {{"wymap_map", map_s}, {"wymap_map_ns", map_ns}, {"sigma0", sigma0}});
    kern::Cap_idx reg = kern::test::new_gate_cap();
    kern::Cap_idx ese = kern::test::start_task(
        bin + "wYese", {"wYese"},
        {{"ese_register", reg},
         {"wygate_msg", reports.gate(), kern::Rights::RWS},
         {"wymap_map", map_s, kern::Rights::RWS},
         {"global_lock", lock, kern::Rights::RWS}});
    if (kern::cap_is_invalid(ese)) return;
    // The loader's part: the TA's gate, as "ese_client" of this "TA".
    kern::add_name("ese_register", reg);
    TEE_UUID ta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xBE}};
    kern::Cap_idx gate = kern::cap_alloc();
    if (alloc_ese_dyn_cap(&ta, gate) != 0) return;
    kern::add_name("ese_client", gate);
    uint64_t service = 0, reader = 0, session = 0;
    uint32_t n = 1;
    ok = utee_se_service_open(&service) == 0 && utee_se_service_get_readers(service, &reader, &n) == 0 &&
         utee_se_reader_open_session(reader, &session) == 0 &&
         utee_se_session_open_channel(session, 1, hw::Ese_card::Echo_aid.data(), hw::Ese_card::Echo_aid.size(),
                                      &channel) == 0;
    ok = ok && open_secure_applet(session);
  }

  // The channels on the secure applet, and SCP_X at level 3 on one of them
  // with the build's host key set.
  bool open_secure_applet(uint64_t session) {
    TEE_SEAID aid = {const_cast<uint8_t *>(hw::Ese_card::Secure_aid.data()), hw::Ese_card::Secure_aid.size()};
    auto s = reinterpret_cast<TEE_SESessionHandle>(session);
    if (TEE_SESessionOpenLogicalChannel(s, &aid, &plain) != 0 || TEE_SESessionOpenLogicalChannel(s, &aid, &secure) != 0)
      return false;
    static const uint8_t values[3][32] = {WY_SE_HOST_PRIVATE_D, WY_SE_HOST_PUBLIC_X, WY_SE_HOST_PUBLIC_Y};
    for (int i = 0; i < 3; ++i) {
      TEE_Attribute a;
      TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, values[i], 32);
      if (TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, 256, &keys[i]) != 0 ||
          TEE_PopulateTransientObject(keys[i], &a, 1) != 0)
        return false;
    }
    TEE_SC_Params sc{};
    sc.scType = TEE_SC_TYPE_SCP03;
    sc.scSecurityLevel = TEE_SC_C_ENC_MAC;
    sc.scDeviceKeyRef = {TEE_SC_KEY_SET, keys[0], keys[1], keys[2]};
    return TEE_SESecureChannelOpen(secure, &sc) == 0;
  }
};

Ese_stack *stack() {
  static Ese_stack *s = new Ese_stack;
  return s->ok ? s : nullptr;
}

// An echo command of `total` bytes: header, Lc, data (extended above 255).
Bytes echo_command(size_t total) {
  Bytes c = {0x00, 0x10, 0x00, 0x00};
  size_t data = total <= 5 + 255 ? total - 5 : total - 7;
  if (data <= 255) {
    c.push_back(uint8_t(data));
  } else {
    c.push_back(0);
    c.push_back(uint8_t(data >> 8));
    c.push_back(uint8_t(data));
  }
  for (size_t i = 0; i < data; ++i) c.push_back(uint8_t(i));
  return c;
}

void echo(benchmark::State &st, size_t total) {
  Ese_stack *s = stack();
  if (!s) {
    st.SkipWithError("the eSE stack did not start (set WY_BUILD_DIR)");
    return;
  }
  Bytes cmd = echo_command(total), rsp(0x10000);
  for (auto _ : st) {
    uint64_t len = rsp.size();
    if (utee_se_channel_transmit(s->channel, cmd.data(), cmd.size(), rsp.data(), &len) != 0 ||
        len != cmd.size() - (total <= 260 ? 5 : 7) + 2)
      st.SkipWithError("echo failed");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(cmd.size()));
}

// 16 bytes to the secure applet: the echo plainly, the deciphered echo
// through the secure channel; the answer is the same either way.
void secure_applet(benchmark::State &st, bool wrapped) {
  Ese_stack *s = stack();
  if (!s) {
    st.SkipWithError("the eSE stack did not start (set WY_BUILD_DIR)");
    return;
  }
  Bytes cmd = {0x80, uint8_t(wrapped ? 0x22 : 0x20), 0x00, 0x00, 0x10};
  for (uint8_t i = 0; i < 16; ++i) cmd.push_back(uint8_t('A' + i));
  Bytes rsp(64);
  for (auto _ : st) {
    uint32_t len = uint32_t(rsp.size());
    if (TEE_SEChannelTransmit(wrapped ? s->secure : s->plain, cmd.data(), uint32_t(cmd.size()), rsp.data(), &len) != 0 ||
        len != 18 || memcmp(rsp.data(), cmd.data() + 5, 16) != 0)
      st.SkipWithError("the secure applet's echo failed");
  }
}

void BM_layer_ipc_round_trip(benchmark::State &st) { bench::raw_ipc_round_trip(st); }
BENCHMARK(BM_layer_ipc_round_trip)->UseRealTime();

void BM_ese_echo_16(benchmark::State &st) { echo(st, 16); }
BENCHMARK(BM_ese_echo_16)->UseRealTime();

// The largest command (0x10000 bytes), its answer as long less the header.
void BM_ese_echo_64k(benchmark::State &st) { echo(st, 0x10000); }
BENCHMARK(BM_ese_echo_64k)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ese_plain_transmit(benchmark::State &st) { secure_applet(st, false); }
BENCHMARK(BM_ese_plain_transmit)->UseRealTime();
void BM_ese_wrapped_level3_transmit(benchmark::State &st) { secure_applet(st, true); }
BENCHMARK(BM_ese_wrapped_level3_transmit)->UseRealTime();

const bool registered = [] {
  bench::add_ratio({"16-byte eSE echo APDU from a TA / raw IPC", "BM_ese_echo_16/real_time",
                    "BM_layer_ipc_round_trip/real_time", 25.0});
  bench::add_ratio({"16 bytes through a level-3 secure channel / the same plainly",
                    "BM_ese_wrapped_level3_transmit/real_time", "BM_ese_plain_transmit/real_time", 1.5});
  return true;
}();

}  // namespace
