// Driver TAs in the whole TEE, booted as the main job boots it
// (tee_system.h), this process the normal world: test_driver started by the
// normal world, its DCI buffer, its notices to the normal world, its
// interrupt raised at the normal world's "icu"; the SPI driver TA through
// libwYpf_spi from two client TAs, beside the eSE's traffic on the same
// controller. Time runs 10 times faster.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hsee_drv.h"
#include "hw/spi_regs.h"
#include "kern/boot.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "nw_driver.h"
#include "smc_ids.h"
#include "tee_client_api.h"
#include "tee_system.h"
#include "test_driver_cmds.h"
#include "test_kta_cmds.h"
#include "test_se_cmds.h"
#include "wy_pf_spi.h"

namespace {

using drv_test::Drv_answer;
using drv_test::Nw_driver;
namespace D = Test_client_drv;

constexpr uint32_t Generic = 0xFFFF0000, Bad_parameters = 0xFFFF0006, Bad_state = 0xFFFF0007;
constexpr TEE_UUID Spi_driver_uuid = {0x01020304, 0x0506, 0x0708, {0x99, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x91}};
constexpr TEE_UUID Client1 = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x81}};
constexpr TEE_UUID Client2 = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x82}};

// A bounded wait for a state of the normal world's memory.
template <typename F>
bool eventually(F f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f())
    if (std::chrono::steady_clock::now() > end) return false;
    else std::this_thread::yield();
  return true;
}

// A session on a TA, for the TA's commands with values.
class Ta {
 public:
  Ta(const std::string &device, const TEE_UUID &uuid) {
    TEEC_UUID u;
    memcpy(&u, &uuid, sizeof(u));
    EXPECT_EQ(TEEC_InitializeContext(device.c_str(), &ctx_), TEEC_SUCCESS);
    TEEC_Operation op{};
    uint32_t origin = 0;
    ok_ = TEEC_OpenSession(&ctx_, &s_, &u, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin) == TEEC_SUCCESS;
    EXPECT_TRUE(ok_);
  }
  ~Ta() {
    if (ok_) TEEC_CloseSession(&s_);
    TEEC_FinalizeContext(&ctx_);
  }
  TEEC_Result invoke(uint32_t cmd, TEEC_Operation &op) {
    uint32_t origin = 0;
    return ok_ ? TEEC_InvokeCommand(&s_, cmd, &op, &origin) : TEEC_ERROR_GENERIC;
  }
  // A client command: p0 value inout {a, b}, p1 value input {c, d}; p0 out.
  std::pair<uint32_t, uint32_t> cmd(uint32_t cmd, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_VALUE_INPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].value = {a, b};
    op.params[1].value = {c, d};
    EXPECT_EQ(invoke(cmd, op), TEEC_SUCCESS);
    return {op.params[0].value.a, op.params[0].value.b};
  }
  // The driver's bytes in this TA's buffer at 0xFF0..0x1010, and
  // {ioctl result, stray bytes}.
  std::pair<uint32_t, uint32_t> user(int handle, std::vector<uint8_t> *shown) {
    shown->assign(32, 0xEE);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].value = {uint32_t(handle), 0};
    op.params[1].tmpref = {shown->data(), shown->size()};
    EXPECT_EQ(invoke(D::User, op), TEEC_SUCCESS);
    return {op.params[0].value.a, op.params[0].value.b};
  }
  // An SPI transfer: {result, wrong bytes}; *head the first bytes of rx.
  std::pair<int, uint32_t> spi(uint32_t tx_len, uint32_t rx_len, uint8_t seed, uint32_t repeat = 1,
                               std::vector<uint8_t> *head = nullptr) {
    std::vector<uint8_t> h(64);
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INOUT, TEEC_VALUE_INPUT, TEEC_MEMREF_TEMP_OUTPUT, TEEC_NONE);
    op.params[0].value = {tx_len, rx_len};
    op.params[1].value = {seed, repeat};
    op.params[2].tmpref = {h.data(), h.size()};
    EXPECT_EQ(invoke(D::Spi, op), TEEC_SUCCESS);
    h.resize(op.params[2].tmpref.size);
    if (head) *head = h;
    return {int(op.params[0].value.a), op.params[0].value.b};
  }

 private:
  TEEC_Context ctx_{};
  TEEC_Session s_{};
  bool ok_ = false;
};

class DriverTee : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kern::set_time_scale(0.1); }
  void SetUp() override {
    ASSERT_TRUE(tee_.started()) << tee_.error();
    dci_pa_ = tee_.world().config().layout.dci_buffer(0);
    dci_ = static_cast<Test_dci *>(kern::phys_ptr(dci_pa_, sizeof(Test_dci)));
    ASSERT_NE(dci_, nullptr);
    memset(dci_, 0, sizeof(*dci_));
  }
  const std::string &dev() { return tee_.device(); }
  // The normal world's command to test_driver: the DCI buffer's result.
  int32_t ree(Nw_driver &d, uint32_t word) {
    Drv_answer a = d.notify(word);
    EXPECT_EQ(a.result, 0u) << "word " << word;
    return dci_->result;
  }
  uint32_t irq_runs() const { return __atomic_load_n(&dci_->irq_runs, __ATOMIC_ACQUIRE); }
  std::vector<nw::Monitor::Call> calls_of(uint64_t id) {
    std::vector<nw::Monitor::Call> v;
    for (const auto &c : tee_.world().monitor().calls())
      if (c.w[0] == id) v.push_back(c);
    return v;
  }

  teetest::Tee_system tee_;
  uint64_t dci_pa_ = 0;
  Test_dci *dci_ = nullptr;
};

// ---------------------------------------------------------------------------
// The DCI buffer and the normal world
// ---------------------------------------------------------------------------

TEST_F(DriverTee, TheNormalWorldsDciBufferItsNoticesAndATasRefusal) {
  Nw_driver d(dev(), Test_driver_uuid, dci_pa_);
  ASSERT_TRUE(d.ok()) << std::hex << d.opened();
  Drv_answer a = d.command(DRV_CMD_GET_DRIVER_ID, {});
  EXPECT_EQ(a.result, 0u);
  EXPECT_EQ(a.code, int32_t(Test_driver_id));

  a = d.command(DRV_CMD_REGISTER_DCI_BUFFER, {0, 0, dci_pa_ + 0x1000, 0x1000, 0});
  EXPECT_EQ(a.result, Bad_state) << "registered already";
  EXPECT_EQ(a.code, -1);

  // What the normal world wrote, as the driver's callback read it.
  memcpy(dci_->data, "normal", 6);
  dci_->len = 6;
  EXPECT_EQ(ree(d, Test_ree::Reverse), 'n' + 'o' + 'r' + 'm' + 'a' + 'l');
  EXPECT_EQ(std::string(reinterpret_cast<char *>(dci_->data), 6), "lamron");
  EXPECT_EQ(ree(d, Test_ree::Notify), 0);
  EXPECT_EQ(tee_.world().agent().dci_notifications(), std::vector<std::string>{"1"}) << "the driver id in hex";
  dci_->a = 7;
  a = d.notify(Test_ree::Fail);
  EXPECT_EQ(a.result, Generic);
  EXPECT_EQ(a.code, 7);
  dci_->e = 0x1000;
  EXPECT_EQ(ree(d, Test_ree::Map_user), -1) << "a command of the normal world has no client";

  // A TA may not register, free or notify in the normal world's place.
  {
    Ta c(dev(), Client1);
    auto [h, unused] = c.cmd(D::Open, Test_driver_id, 0);
    ASSERT_GE(int(h), 0x10000);
    for (uint32_t cmd : {uint32_t(DRV_CMD_REGISTER_DCI_BUFFER), uint32_t(DRV_CMD_FREE_DCI_BUFFER),
                         uint32_t(DRV_CMD_NOTIFY_FROM_REE)}) {
      SCOPED_TRACE(cmd);
      auto [result, code] = c.cmd(D::Raw, h, cmd, uint32_t(dci_pa_ + 0x2000), 0x1000);
      EXPECT_EQ(result, DRV_DCI_REFUSED);
      EXPECT_EQ(int32_t(code), -1);
    }
    EXPECT_EQ(c.cmd(D::Close, h).first, 0u);
  }
  dci_->len = 6;
  EXPECT_EQ(ree(d, Test_ree::Reverse), 'n' + 'o' + 'r' + 'm' + 'a' + 'l') << "still the normal world's";

  a = d.command(DRV_CMD_FREE_DCI_BUFFER, {0, 0, dci_pa_ + 0x1000, 0, 0});
  EXPECT_EQ(a.result, Bad_parameters) << "another address";
  EXPECT_EQ(a.code, -1);
  a = d.command(DRV_CMD_FREE_DCI_BUFFER, {0, 0, dci_pa_, 0, 0});
  EXPECT_EQ(a.result, 0u);
  EXPECT_EQ(a.code, 0);
  a = d.notify(Test_ree::Reverse);
  EXPECT_EQ(a.result, Generic) << "no DCI buffer for the callback";
}

// ---------------------------------------------------------------------------
// The interrupt
// ---------------------------------------------------------------------------

TEST_F(DriverTee, TheInterruptThroughTheNormalWorldsController) {
  constexpr uint32_t Irq = 0x61;
  Nw_driver d(dev(), Test_driver_uuid, dci_pa_);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(ree(d, Test_ree::Irq_wait), -3) << "none requested";

  *dci_ = {0, 0, Irq, 0xAB, 0, 0, 0, {}, 0};
  EXPECT_EQ(ree(d, Test_ree::Irq_request), 0);
  auto fiq = calls_of(T_SET_IRQ_AS_FIQ);
  ASSERT_EQ(fiq.size(), 1u);
  EXPECT_EQ(fiq[0].w[1], Irq);
  EXPECT_EQ(fiq[0].w[2], 0xABu);

  // Raised while the driver waits for its next command, then another
  // command: the next wait collects it.
  ASSERT_EQ(kern::icu_raise(Irq), 0);
  ASSERT_TRUE(eventually([&] { return irq_runs() == 1; }));
  EXPECT_EQ(ree(d, Test_ree::Time), 0);
  EXPECT_EQ(ree(d, Test_ree::Irq_wait), 0);
  EXPECT_LT(dci_->e, 500u);
  EXPECT_EQ(ree(d, Test_ree::Irq_wait), -2);
  EXPECT_GE(dci_->e, 500u) << "500 ms when the request named no time-out";

  // Raised while the driver serves another command (a notice to the normal
  // world, whose answer the normal world holds back).
  tee_.world().driver().hold_answers(true);
  size_t requests = tee_.world().driver().tee_requests().size();
  std::thread busy([&] { EXPECT_EQ(d.notify(Test_ree::Notify).result, 0u); });
  ASSERT_TRUE(eventually([&] { return tee_.world().driver().tee_requests().size() > requests; }));
  ASSERT_EQ(kern::icu_raise(Irq), 0);
  ASSERT_TRUE(eventually([&] { return irq_runs() == 2; }));
  tee_.world().driver().hold_answers(false);
  busy.join();
  EXPECT_EQ(ree(d, Test_ree::Irq_wait), 0);
  EXPECT_LT(dci_->e, 500u);

  dci_->a = Irq;
  EXPECT_EQ(ree(d, Test_ree::Irq_free), 0);
  auto irq = calls_of(T_SET_IRQ_AS_IRQ);
  ASSERT_EQ(irq.size(), 1u);
  EXPECT_EQ(irq[0].w[1], Irq);
  EXPECT_EQ(irq[0].w[2], 255u);
  EXPECT_EQ(ree(d, Test_ree::Irq_wait), -3);

  // A handler that answers nonzero signals nothing.
  *dci_ = {0, 0, Irq, 0, 0, 1, 0, {}, irq_runs()};
  EXPECT_EQ(ree(d, Test_ree::Irq_request), 0);
  ASSERT_EQ(kern::icu_raise(Irq), 0);
  ASSERT_TRUE(eventually([&] { return irq_runs() == 3; }));
  EXPECT_EQ(ree(d, Test_ree::Irq_wait), -2);
  dci_->a = Irq;
  EXPECT_EQ(ree(d, Test_ree::Irq_free), 0);
}

TEST_F(DriverTee, DeviceMemoryContiguousMemoryAndTime) {
  Nw_driver d(dev(), Test_driver_uuid, dci_pa_);
  ASSERT_TRUE(d.ok());
  dci_->e = hw::spi::Base;
  dci_->c = 0x1000;
  dci_->d = HSEE_MAP_READABLE | HSEE_MAP_WRITABLE | HSEE_MAP_UNCACHED;
  EXPECT_EQ(ree(d, Test_ree::Map_region), 0);
  EXPECT_EQ(dci_->a, hw::spi::Spi_id) << "the SPI controller's ID register";
  dci_->a = 2;
  EXPECT_EQ(ree(d, Test_ree::Contiguous), 0);
  EXPECT_NE(dci_->e, 0u);
  EXPECT_EQ(ree(d, Test_ree::Time), 0);
  EXPECT_EQ(dci_->c, kern::Counter_freq);
  EXPECT_NE(dci_->e, 0u);
  EXPECT_LT(dci_->b, 1000u);
}

// ---------------------------------------------------------------------------
// SPI through the SPI driver TA
// ---------------------------------------------------------------------------

class SpiTee : public DriverTee {
 protected:
  void SetUp() override {
    DriverTee::SetUp();
    spi_ = std::make_unique<Nw_driver>(dev(), Spi_driver_uuid, tee_.world().config().layout.dci_buffer(1));
    ASSERT_TRUE(spi_->ok()) << "the SPI driver started by the normal world";
  }
  std::unique_ptr<Nw_driver> spi_;
};

TEST_F(SpiTee, LoopbackBytesRefusalsAndFailedTransfers) {
  Ta c(dev(), Client1);
  std::vector<uint8_t> head;
  auto [r, wrong] = c.spi(5000, 3000, 9, 2, &head);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(wrong, 0u) << "rx holds tx, then what was clocked in after it";
  ASSERT_EQ(head.size(), 64u);
  for (uint32_t i = 0; i < head.size(); ++i) EXPECT_EQ(head[i], spi_pattern(10, i)) << i;
  EXPECT_EQ(c.spi(0, 100, 1).first, 0) << "only received";
  EXPECT_EQ(c.spi(0x40000, 0x40000, 3).second, 0u) << "the largest the buffers hold";

  // A completion signal left over (the interrupt raised while no transfer
  // ran) does not end a transfer's wait early.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kern::icu_raise(hw::spi::Irq), 0);
  EXPECT_EQ(c.spi(3 * Spi_chunk, 0, 0x33), (std::pair<int, uint32_t>{0, 0}));

  for (auto [tx, rx] : {std::pair{0x40001u, 0u}, std::pair{0x40000u, 0x40001u}}) {
    SCOPED_TRACE(tx);
    EXPECT_EQ(c.spi(tx, rx, 1).first, -1);
  }
  // A transfer the controller fails, one that hangs: refused, the driver
  // closed; the next transfer opens it again.
  tee_.world().spi().fail_transfers(1);
  EXPECT_EQ(c.spi(100, 0, 5).first, -1);
  EXPECT_EQ(c.spi(100, 0, 5), (std::pair<int, uint32_t>{0, 0}));
  tee_.world().spi().hang_transfers(1);
  EXPECT_EQ(c.spi(100, 0, 6).first, -1);
  EXPECT_EQ(c.spi(100, 0, 6), (std::pair<int, uint32_t>{0, 0}));
}

// Two TAs' transfers and the eSE's traffic at once: each transfer's 4 KiB
// pieces stand together in the controller's log, and every byte comes back.
TEST_F(SpiTee, TwoTasAndTheEseNeverOverlapOnTheController) {
  constexpr uint32_t Len = 3 * Spi_chunk, Rounds = 6;
  tee_.world().spi().clear_log();
  Ta c1(dev(), Client1), c2(dev(), Client2), se(dev(), Test_se_uuid);
  std::atomic<int> failures{0};
  auto client = [&](Ta &c, uint8_t seed) {
    for (uint32_t k = 0; k < Rounds; ++k)
      if (c.spi(Len, 0, uint8_t(seed + k)) != std::pair<int, uint32_t>{0, 0}) ++failures;
  };
  std::thread t1(client, std::ref(c1), 0x10), t2(client, std::ref(c2), 0x60);
  std::thread t3([&] {
    std::vector<uint8_t> atr(64), data(300, 0x3C), answer(512);
    for (int i = 0; i < 4; ++i) {
      TEEC_Operation op{};
      op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_OUTPUT, TEEC_MEMREF_TEMP_INPUT, TEEC_MEMREF_TEMP_OUTPUT,
                                       TEEC_NONE);
      op.params[0].tmpref = {atr.data(), atr.size()};
      op.params[1].tmpref = {data.data(), data.size()};
      op.params[2].tmpref = {answer.data(), answer.size()};
      if (se.invoke(Test_se_cmd::Atr_and_echo, op) != TEEC_SUCCESS) ++failures;
    }
  });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(failures.load(), 0);

  auto log = tee_.world().spi().transfer_log();
  std::map<uint8_t, std::vector<size_t>> at;  // tag -> where its pieces ran
  size_t ese = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].cs == hw::spi::Cs_ese) {
      ++ese;
      continue;
    }
    EXPECT_EQ(log[i].cs, hw::spi::Cs_driver);
    EXPECT_FALSE(log[i].error);
    at[log[i].head[0]].push_back(i);
  }
  EXPECT_GT(ese, 0u) << "the eSE's traffic ran";
  EXPECT_EQ(at.size(), size_t(2 * Rounds)) << "every transfer in the log";
  for (const auto &[tag, where] : at) {
    SCOPED_TRACE(int(tag));
    ASSERT_EQ(where.size(), Len / Spi_chunk);
    for (size_t i = 1; i < where.size(); ++i) EXPECT_EQ(where[i], where[0] + i) << "nothing between its pieces";
  }
}

}  // namespace
