// The SPI controller model driven through its registers, as a master in
// another task drives it: transfers with a scripted device, the chip
// selects, the completion interrupt, failed and hung transfers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "hw/doorbell.h"
#include "hw/spi_controller.h"
#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"

using namespace hw;

namespace {

// Answers each transfer with its bytes plus one, and keeps what it got.
struct Plus_one : Spi_device {
  std::vector<std::vector<uint8_t>> got;
  void transfer(const uint8_t *tx, uint8_t *rx, size_t len) override {
    got.emplace_back(tx, tx + len);
    for (size_t i = 0; i < len; ++i) rx[i] = uint8_t(tx[i] + 1);
  }
};

class Master {
 public:
  explicit Master(volatile uint8_t *w) : w_(w) { *spi::reg(w_, spi::Reg::Ctrl) = spi::Ctrl::Enable; }
  volatile uint32_t &r(size_t off) { return *spi::reg(w_, off); }

  // One transfer on `cs`; false when it did not end within `ms` real
  // milliseconds.
  bool transfer(unsigned cs, const std::vector<uint8_t> &out, std::vector<uint8_t> *in = nullptr,
                int ms = 1000) {
    memcpy(const_cast<uint8_t *>(w_ + spi::Tx_buf), out.data(), out.size());
    r(spi::Reg::Cs) = cs;
    r(spi::Reg::Len) = uint32_t(out.size());
    r(spi::Reg::Go) = 1;
    doorbell_ring(&r(spi::Reg::Doorbell));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (__atomic_load_n(const_cast<uint32_t *>(&r(spi::Reg::Go)), __ATOMIC_ACQUIRE) != 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    if (in) in->assign(w_ + spi::Rx_buf, w_ + spi::Rx_buf + out.size());
    return true;
  }
  void abort() {
    r(spi::Reg::Go) = 2;
    doorbell_ring(&r(spi::Reg::Doorbell));
    while (__atomic_load_n(const_cast<uint32_t *>(&r(spi::Reg::Go)), __ATOMIC_ACQUIRE) != 0)
      std::this_thread::yield();
  }

 private:
  volatile uint8_t *w_;
};

TEST(SpiController, TransfersOnEachChipSelectSetOnlyTheirOwnBits) {
  Spi_controller spi;
  ASSERT_TRUE(spi.ok());
  Plus_one dev0, dev1;
  spi.attach(spi::Cs_ese, &dev0);
  spi.attach(spi::Cs_driver, &dev1);
  Master m(spi.window());
  EXPECT_EQ(m.r(spi::Reg::Id), spi::Spi_id);
  EXPECT_EQ(m.r(spi::Reg::Irq_num), spi::Irq);
  EXPECT_EQ(m.r(spi::Reg::Devices), 0x3u);

  std::vector<uint8_t> in;
  ASSERT_TRUE(m.transfer(0, {1, 2, 3}, &in));
  EXPECT_EQ(in, (std::vector<uint8_t>{2, 3, 4}));
  EXPECT_EQ(m.r(spi::Reg::Status), spi::Status::done(0));
  ASSERT_TRUE(m.transfer(1, {9}, &in));
  EXPECT_EQ(in, std::vector<uint8_t>{10});
  EXPECT_EQ(m.r(spi::Reg::Status), spi::Status::done(0) | spi::Status::done(1));
  // A chip select's bits go when its next transfer begins; no device: ones.
  ASSERT_TRUE(m.transfer(2, {5, 5}, &in));
  EXPECT_EQ(in, (std::vector<uint8_t>{0xFF, 0xFF}));
  ASSERT_EQ(dev0.got.size(), 1u);
  ASSERT_EQ(dev1.got.size(), 1u);
  EXPECT_EQ(spi.transfers(), 3u);

  // The largest transfer, byte-exact; one byte more is refused.
  std::vector<uint8_t> big(spi::Max_transfer);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  ASSERT_TRUE(m.transfer(0, big, &in));
  for (size_t i = 0; i < big.size(); ++i) ASSERT_EQ(in[i], uint8_t(big[i] + 1)) << i;
  m.r(spi::Reg::Len) = spi::Max_transfer + 1;
  m.r(spi::Reg::Go) = 1;
  doorbell_ring(&m.r(spi::Reg::Doorbell));
  while (m.r(spi::Reg::Go) != 0) std::this_thread::yield();
  EXPECT_TRUE(m.r(spi::Reg::Status) & spi::Status::error(0));
}

TEST(SpiController, FailedAndHungTransfers) {
  Spi_controller spi;
  Plus_one dev;
  spi.attach(0, &dev);
  Master m(spi.window());
  spi.fail_transfers(1);
  ASSERT_TRUE(m.transfer(0, {1}));
  EXPECT_EQ(m.r(spi::Reg::Status), spi::Status::done(0) | spi::Status::error(0));
  EXPECT_TRUE(dev.got.empty());

  // A hung transfer stays busy until the master aborts it; the next one
  // works.
  spi.hang_transfers(1);
  EXPECT_FALSE(m.transfer(0, {1}, nullptr, 20));
  EXPECT_TRUE(m.r(spi::Reg::Status) & spi::Status::Busy);
  m.abort();
  EXPECT_EQ(m.r(spi::Reg::Status) & (spi::Status::Busy | spi::Status::done(0)), 0u);
  std::vector<uint8_t> in;
  ASSERT_TRUE(m.transfer(0, {4}, &in));
  EXPECT_EQ(in, std::vector<uint8_t>{5});

  // A disabled controller ends every transfer with ERROR.
  m.r(spi::Reg::Ctrl) = 0;
  ASSERT_TRUE(m.transfer(0, {1}));
  EXPECT_TRUE(m.r(spi::Reg::Status) & spi::Status::error(0));
}

// The completion interrupt reaches "icu" only for a chip select whose bit
// the master set in IRQ_EN.
TEST(SpiController, InterruptOnlyForEnabledChipSelects) {
  kern::Cap_idx icu = kern::cap_alloc(), irq = kern::cap_alloc();
  ASSERT_EQ(kern::create_icu(icu), 0);
  ASSERT_EQ(kern::create_irq(irq), 0);
  kern::Utcb *u = kern::utcb();
  u->mr[0] = 0;
  u->mr[1] = spi::Irq;
  kern::put_cap_item(2, irq, kern::Rights::RWS);
  ASSERT_EQ(kern::ipc_call(icu, kern::Msg_tag(0, 2, 1)).label, 0);

  Spi_controller spi;
  Plus_one d0, d1;
  spi.attach(0, &d0);
  spi.attach(1, &d1);
  Master m(spi.window());
  m.r(spi::Reg::Irq_en) = 1u << spi::Cs_driver;
  ASSERT_TRUE(m.transfer(0, {1}));
  EXPECT_EQ(kern::irq_wait(irq, kern::timeout_rcv_us(20000)), kern::ipc_error_result(kern::Ipc_err::Rcv_timeout));
  ASSERT_TRUE(m.transfer(1, {1}));
  EXPECT_EQ(kern::irq_wait(irq, kern::timeout_rcv_us(1000000)), 0);
}

}  // namespace
