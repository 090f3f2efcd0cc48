// The secure monitor: the answer to every SMC of the TEE, unknown ids,
// injected faults, and the boot data it leaves in secure memory.
#include "nw/monitor.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "kern/boot.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "nw/boot_data.h"
#include "nw/normal_world.h"
#include "smc_ids.h"

namespace {

// `ipc_ok` tells whether the IPC itself went through; `label` and `words` come from the reply's
// tag. `w` is copied from the first four message registers whatever `words` says, so after a reply
// of three words `w[3]` is no part of the answer.
struct Smc_result {
  bool ipc_ok;
  int64_t label;
  unsigned words;
  uint64_t w[4];
};

// The call sends eight words, so registers 3 to 7 are cleared first: they would otherwise carry
// what an earlier message left there. The reply arrives in the same registers as the request,
// which is why the words are copied out before the next IPC of this thread can overwrite them.
Smc_result smc(kern::Cap_idx gate, uint64_t id, uint64_t a1 = 0, uint64_t a2 = 0) {
  kern::Utcb *u = kern::utcb();
  u->mr[0] = id;
  u->mr[1] = a1;
  u->mr[2] = a2;
  for (unsigned i = 3; i < 8; ++i) u->mr[i] = 0;
  kern::Msg_tag t = kern::ipc_call(gate, kern::Msg_tag(SMC_CALL_LABEL, 8));
  return {!t.has_error(), t.label, t.words, {u->mr[0], u->mr[1], u->mr[2], u->mr[3]}};
}

// The order of the members matters: `cfg()` runs while `world` is being initialised and reads
// `tmp`, so `tmp` must be declared first. The world is then also destroyed before the directory it
// was configured in.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() : world(cfg()) {}
  // The interrupt number 77 is chosen here so that the tests can recognise it in the replies to
  // T_GET_NOTIFY_IRQ.
  nw::Config cfg() {
    nw::Config c = nwtest::config_in(tmp);
    c.device.clear();
    c.run_startup = false;
    c.notify_irq = 77;
    return c;
  }
  nwtest::Temp_dir tmp;
  nw::Normal_world world;
};

// One table row per call, sent in order to a single world. The order counts: the unknown id must
// stay last because the record's newest entry is checked against it, and the driver's state is
// read after the T_BOOT_FAILED row has run.
TEST_F(MonitorTest, EveryCallOfTheTee) {
  ASSERT_TRUE(world.ok());
  const nw::Config &c = world.config();
  const nw::Boot_values &b = c.boot;
  uint64_t rot1 = 0, rot2 = 0;
  // A reply holds four words, or 32 bytes, of the root of trust, and its last word is the cursor
  // for the next call. Bytes 24 to 31 end the first chunk and bytes 56 to 63 the second, so `rot1`
  // asks for chunk two and `rot2` for chunk three.
  memcpy(&rot1, b.root_of_trust.data() + 24, 8);
  memcpy(&rot2, b.root_of_trust.data() + 56, 8);
  struct Case {
    const char *what;
    uint64_t id, a1;
    std::array<uint64_t, 4> want;
  } cases[] = {
      {"yield", T_YIELD_TO_REE, 0, {0, 0, 0, 0}},
      {"notify", T_NOTIFY_REE, 0, {0, 0, 0, 0}},
      {"irq number", T_GET_NOTIFY_IRQ, 0, {77, 0, 0, 0}},
      {"Nq_memory", T_GET_NQ_MEMORY, 0, {0, c.layout.nq_pa, c.layout.nq_size(), 0}},
      {"boot params", T_GET_BOOT_PARAMS, 0,
       {0, c.secure.arg_page(), nw::Secure_layout::Key_block_offset, b.rot_first_cursor}},
      {"rpmb flags: physical, key programmed at boot", T_GET_RPMB_VIR_FLAG, 0, {0, 0, 0, 0}},
      {"tee query", HVN_SIP_TEE_QUERY, HVN_SIP_TEE_QUERY_MEM_START,
       {c.secure.param_page() / 64, 0, 0, 0}},
      {"tee query, other type", HVN_SIP_TEE_QUERY, 5, {nw::Monitor::Unknown_call, 0, 0, 0}},
      {"root of trust 1", HVN_SIP_GET_ROOT_OF_TRUST_AARCH32, b.rot_first_cursor, {}},
      {"root of trust 2", HVN_SIP_GET_ROOT_OF_TRUST_AARCH32, rot1, {}},
      {"root of trust 3", HVN_SIP_GET_ROOT_OF_TRUST_AARCH32, rot2, {}},
      {"root of trust, no such cursor", HVN_SIP_GET_ROOT_OF_TRUST_AARCH32, 0xDEAD, {0, 0, 0, 0}},
      {"fiq", T_SET_IRQ_AS_FIQ, 33, {0, 0, 0, 0}},
      {"sgi", T_TRIGGER_SGI, 8, {0, 0, 0, 0}},
      {"boot failed", T_BOOT_FAILED, 0, {0, 0, 0, 0}},
      {"unknown id", 0x8400ABCD, 1, {nw::Monitor::Unknown_call, 0, 0, 0}},
  };
  // Rows 8, 9 and 10 are the three root of trust calls; they get bytes 0 to 31, 32 to 63 and 64 to
  // 95. The index is a fixed position, so a row added above them means changing the 8.
  for (unsigned chunk = 0; chunk < 3; ++chunk)
    memcpy(cases[8 + chunk].want.data(), b.root_of_trust.data() + 32 * chunk, 32);
  // Refused calls meet the same label and length checks as the others: an unknown id still gets
  // label 0 and four words, with the refusal in word 0.
  for (const Case &k : cases) {
    Smc_result r = smc(world.smc_gate(), k.id, k.a1);
    ASSERT_TRUE(r.ipc_ok) << k.what;
    EXPECT_EQ(r.label, 0) << k.what;
    EXPECT_EQ(r.words, 4u) << k.what;
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(r.w[i], k.want[i]) << k.what << " word " << i;
  }
  EXPECT_EQ(world.monitor().count(T_SET_IRQ_AS_FIQ), 1u);
  EXPECT_EQ(world.monitor().calls().back().w[0], 0x8400ABCDu);
  EXPECT_EQ(world.driver().state(), nw::Driver::State::Failed);  // after T_BOOT_FAILED

  // State the TEE changes: message state, log level.
  smc(world.smc_gate(), T_MSG_STATE_ON);
  EXPECT_TRUE(world.msg_state());
  smc(world.smc_gate(), T_MSG_STATE_OFF);
  EXPECT_FALSE(world.msg_state());
  smc(world.smc_gate(), T_SET_LOG_LEVEL, 5);
  EXPECT_EQ((kern::kip_config() & kern::Kip_cfg::Log_mask) >> kern::Kip_cfg::Log_shift, 5u);
  smc(world.smc_gate(), T_SET_LOG_LEVEL, 9);  // out of range: no effect
  EXPECT_EQ((kern::kip_config() & kern::Kip_cfg::Log_mask) >> kern::Kip_cfg::Log_shift, 5u);
  // The log level lives in the kernel info page rather than in the fixture, so it is set to 2 here
  // instead of staying at 5 for the tests that follow.
  kern::kip_set_log_threshold(2);
}

// A fault is used up by the calls it answers, and one call takes one fault. The first call matches
// both entries but gets the earlier one, label -22; the two short replies are left for the next
// two calls, and the fourth is answered normally.
TEST_F(MonitorTest, InjectedFaults) {
  nw::Monitor &m = world.monitor();
  m.inject(T_GET_NOTIFY_IRQ, nw::Monitor::Fault::Bad_label);
  m.inject(nw::Monitor::Any_id, nw::Monitor::Fault::Short_reply, 2);
  EXPECT_EQ(smc(world.smc_gate(), T_GET_NOTIFY_IRQ).label, -22);
  EXPECT_EQ(smc(world.smc_gate(), T_YIELD_TO_REE).words, 3u);
  EXPECT_EQ(smc(world.smc_gate(), T_GET_NOTIFY_IRQ).words, 3u);
  Smc_result ok = smc(world.smc_gate(), T_GET_NOTIFY_IRQ);
  EXPECT_EQ(ok.words, 4u);
  EXPECT_EQ(ok.w[0], 77u);

  // Silence: the caller waits until the test lets the monitor answer.
  m.inject(T_YIELD_TO_REE, nw::Monitor::Fault::Silence);
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    smc(world.smc_gate(), T_YIELD_TO_REE);
    answered = true;
  });
  // The count covers the whole life of the world, including calls answered with a fault. The yield
  // with the short reply above was the first, so the silent one is the second. Without this wait,
  // `answered` could be false just because the thread had not called yet.
  ASSERT_TRUE(m.wait_count(T_YIELD_TO_REE, 2));
  EXPECT_FALSE(answered.load());
  // This must come before the join, since the caller is still blocked in its SMC.
  m.release_silence();
  caller.join();
  EXPECT_TRUE(answered.load());
}

// The record keeps the last Call_history calls whole and counts every
// call by id: a TEE that runs for long does not grow it.
TEST_F(MonitorTest, RecordIsBoundedAndCountsEveryCall) {
  nw::Monitor &m = world.monitor();
  // A hundred yields more than the record can hold, each carrying its own index in word 1, so that
  // the oldest surviving entry can be identified.
  const size_t history = nw::Monitor::Call_history, n = history + 100;
  for (size_t i = 0; i < n; ++i) smc(world.smc_gate(), T_YIELD_TO_REE, i);
  smc(world.smc_gate(), T_GET_NOTIFY_IRQ);
  std::vector<nw::Monitor::Call> calls = m.calls();
  ASSERT_EQ(calls.size(), history);
  EXPECT_EQ(m.count(T_YIELD_TO_REE), n);
  EXPECT_EQ(m.count(T_GET_NOTIFY_IRQ), 1u);
  EXPECT_EQ(m.count(T_BOOT_FAILED), 0u);
  EXPECT_EQ(calls.back().w[0], T_GET_NOTIFY_IRQ);
  // With the interrupt query, n + 1 calls were made, which is 101 more than fit. Yields 0 to 100
  // have dropped out, and the front entry is the yield that carried 101.
  EXPECT_EQ(calls.front().w[1], n + 1 - history) << "the oldest call kept";
  EXPECT_TRUE(m.wait_count(T_YIELD_TO_REE, n, 0));
}

// The idle yield: T_YIELD_TO_REE from a thread at the host's idle policy
// waits until the normal world raises a secure interrupt; a yield of any
// other thread comes back at once.
TEST_F(MonitorTest, IdleYieldWaitsForTheNormalWorld) {
  nw::Monitor &m = world.monitor();
  world.publish_names();
  kern::Cap_idx irq = kern::cap_alloc();
  ASSERT_EQ(kern::create_irq(irq), 0);
  kern::Utcb *u = kern::utcb();
  u->mr[0] = 0;  // "icu" op 0: bind the interrupt the driver raises
  u->mr[1] = world.config().notify_irq;
  // The capability item follows the two data words, hence index 2; the tag below announces the
  // same two words and one item.
  kern::put_cap_item(2, irq, kern::Rights::RWS, kern::Rights::Obj_all);
  ASSERT_EQ(kern::ipc_call(world.icu(), kern::Msg_tag(0, 2, 1)).label, 0);

  std::atomic<bool> idle_at_policy{false}, back{false};
  std::thread idle([&] {
    // SCHED_IDLE requires priority 0, which the empty braces give, and pid 0 means the calling
    // thread, so the test's main thread keeps its own policy. The switch has to precede the SMC
    // for the yield to count as idle.
    sched_param sp{};
    idle_at_policy = sched_setscheduler(0, SCHED_IDLE, &sp) == 0;
    smc(world.smc_gate(), T_YIELD_TO_REE);
    back = true;
  });
  // Once the call is counted, `idle_at_policy` has its final value, because the thread stores it
  // before making the SMC.
  ASSERT_TRUE(m.wait_count(T_YIELD_TO_REE, 1));
  ASSERT_TRUE(idle_at_policy.load());
  // The monitor's thread files the call right after counting it.
  for (int i = 0; i < 10000 && m.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(m.held(), 1u);

  // The same call from this ordinary thread returns while the idle one is still held, so it is the
  // caller's policy and not the id that decides.
  Smc_result mine = smc(world.smc_gate(), T_YIELD_TO_REE);
  EXPECT_TRUE(mine.ipc_ok);
  EXPECT_EQ(mine.words, 4u);
  EXPECT_EQ(m.count(T_YIELD_TO_REE), 2u);
  EXPECT_FALSE(back.load()) << "the idle yield came back with nothing to do";

  // Raises the number bound above; this releases the held yield, and the join would block without
  // it.
  ASSERT_EQ(kern::icu_raise(world.config().notify_irq), 0);
  idle.join();
  EXPECT_TRUE(back.load());
  EXPECT_EQ(m.held(), 0u);
  kern::cap_free(irq);
}

TEST_F(MonitorTest, BootDataInSecureMemory) {
  const nw::Config &c = world.config();
  auto *param = static_cast<const uint8_t *>(kern::phys_ptr(c.secure.param_page(), 0x1000));
  auto *arg = static_cast<const uint8_t *>(kern::phys_ptr(c.secure.arg_page(), 0x1000));
  ASSERT_TRUE(param && arg);
  // Compares the kind of the mapped region, since readable bytes alone would not show that the
  // data is in secure memory.
  ASSERT_EQ(kern::phys_find(c.secure.base, 0x2000)->kind, kern::Phys_kind::Secure);

  // The tagged block: "GAT" header, the 0x20 0x53 0x53 entry, "TAG".
  const uint8_t *blk = param + nw::Secure_layout::Param_block_offset;
  uint32_t first;
  // The mask drops the fourth byte, which is not part of the tag. Read little-endian, 0x47 0x41
  // 0x54 gives 0x544147.
  memcpy(&first, blk, 4);
  EXPECT_EQ(first & 0xFFFFFF, 0x544147u);
  EXPECT_EQ(blk[4], 0x20);
  EXPECT_EQ(blk[5], 0x53);
  EXPECT_EQ(blk[6], 0x53);
  // Offsets count from the entry at `blk + 4`: four bytes of header, the 32-byte key at 4 to 35,
  // the size at 36 and the closing tag at 48.
  EXPECT_EQ(memcmp(blk + 4 + 4, c.boot.rpmb_key.data(), 32), 0);
  uint32_t size;
  memcpy(&size, blk + 4 + 36, 4);
  EXPECT_EQ(size, c.boot.rpmb_size);
  EXPECT_EQ(memcmp(blk + 4 + 48, "TAG", 3), 0);

  uint32_t magic, chip, secret_len, hwid_len, psn_len;
  memcpy(&magic, arg, 4);
  memcpy(&chip, arg + 236, 4);
  EXPECT_EQ(magic, nw::Boot_magic);
  EXPECT_EQ(chip, c.boot.chip_id);
  // Entry 4 rather than 0 also checks the spacing: 68 + 32 * 4 = 196, so it ends at 228, below the
  // chip id at 236.
  EXPECT_EQ(memcmp(arg + 68 + 32 * 4, c.boot.device_params[4].data(), 32), 0);
  const uint8_t *key = arg + nw::Secure_layout::Key_block_offset;
  // The key block has a magic of its own, so the variable is loaded again.
  memcpy(&magic, key, 4);
  memcpy(&hwid_len, key + 88, 4);
  memcpy(&secret_len, key + 92, 4);
  memcpy(&psn_len, key + 96, 4);
  EXPECT_EQ(magic, nw::Boot_magic);
  EXPECT_EQ(secret_len, c.boot.device_secret.size());
  EXPECT_EQ(memcmp(key + 40, c.boot.device_secret.data(), secret_len), 0);
  EXPECT_EQ(memcmp(key + 56, c.boot.hardware_id.data(), hwid_len), 0);
  EXPECT_EQ(psn_len, 12u);
  EXPECT_EQ(memcmp(key + 100, c.boot.psn.data(), 12), 0);

  // The fixed layout when asked for.
  nw::Boot_values fixed = nw::Boot_values::defaults();
  // The second write goes to the same pages, so `blk` now shows the new layout: the key at 44 and
  // the size right behind it at 44 + 32 = 76.
  fixed.tagged_param_block = false;
  ASSERT_TRUE(nw::write_boot_data(c.secure, fixed));
  EXPECT_EQ(memcmp(blk + 44, fixed.rpmb_key.data(), 32), 0);
  memcpy(&size, blk + 76, 4);
  EXPECT_EQ(size, fixed.rpmb_size);
}

// What the boot stages leave behind: the security manager's policy bits in
// the kernel info page and the RPMB device's key, per option; a device
// programmed on an earlier boot keeps its key.
TEST(BootStages, PolicyBitsAndTheRpmbKey) {
  struct Case {
    const char *what;
    bool counter_check, efuse_disabled, key_at_boot;
    uint64_t bits;  // of 0x1E0: 6 (counter check), 7, 14 (efuse disabled)
    bool programmed;
  } cases[] = {
      {"defaults", true, false, true, 1u << 6, true},
      {"counter check off", false, false, true, 0, true},
      {"efuse disabled", true, true, true, 1u << 6 | 1u << 14, true},
      {"fresh RPMB device", true, false, false, 1u << 6, false},
  };
  for (const Case &k : cases) {
    nwtest::Temp_dir tmp;
    // Both policy bits start out set, so a row that expects a bit to be 0 passes only if the boot
    // clears it. The log level of 3 shows that its neighbours are left alone.
    kern::kip_set_config(kern::Kip_cfg::Rollback_check | kern::Kip_cfg::Efuse_off | 3u << 2);
    nw::Config c = nwtest::config_in(tmp);
    c.device.clear();
    c.run_startup = false;
    c.counter_check = k.counter_check;
    c.efuse_disabled = k.efuse_disabled;
    c.rpmb_key_at_boot = k.key_at_boot;
    {
      // The inner scope ends the first world before a second one is built on the same directory.
      nw::Normal_world w(c);
      ASSERT_TRUE(w.ok()) << k.what;
      EXPECT_EQ(kern::kip_config() & (kern::Kip_cfg::Rollback_check | kern::Kip_cfg::Efuse_off), k.bits)
          << k.what;
      EXPECT_EQ(kern::kip_config() & kern::Kip_cfg::Log_mask, 3u << 2) << k.what << ": the log level stays";
      EXPECT_EQ(w.rpmb()->key_programmed(), k.programmed) << k.what;
    }
    // Booted again on the same device, with another key in the boot values.
    c.rpmb_key_at_boot = true;
    c.boot.rpmb_key.fill(0x11);
    nw::Normal_world again(c);
    // The fresh device gets its first key in this second boot; the other rows were programmed in
    // the first.
    EXPECT_TRUE(again.rpmb()->key_programmed()) << k.what;
    EXPECT_FALSE(again.rpmb()->program_key(c.boot.rpmb_key)) << k.what << ": programmed once";
  }
}

}  // namespace
