// The SPI library against the scripted "ta_mutex", "ta_manager" and driver
// TA of the TA-to-TA client's tests, in this process: the driver opened
// once, the message it receives, the refusals before anything is sent, the
// driver closed after a failed transfer, and "global_lock" held for each
// transfer and given back after every one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "drv_protocol.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "kta_control.h"
#include "kta_manager_protocol.h"
#include "ta_client.h"
#include "ta_client_fakes.h"
#include "test_support.h"
#include "wy_log.h"
#include "wy_pf_spi.h"

using namespace Client_test;

extern "C" {
TEE_UUID kta_uuid = {0xC11E0000, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 0x43}};
Tee_secure_info tee_secure_info;
}

namespace {

// The UUID that SetUp registers with the scripted manager for SPI_DRIVER_ID, so that hdrv_open can
// find its way from the id to the driver.
const TEE_UUID Spi_driver = {0x59100000, 1, 2, {3, 4, 5, 6, 7, 8, 9, 0x99}};
constexpr uint32_t Generic = 0xFFFF0000;

// The tokens "global_lock" holds now (taken and given back).
int tokens(kern::Cap_idx sem) {
  // Drains without waiting, counting each success. With the semaphore made with one token, 1 means
  // free, 0 still held and 2 given back twice.
  int n = 0;
  while (kern::sem_down(sem, kern::Timeout_zero) == 0) ++n;
  // Puts back what was drained, so the check leaves the semaphore as it found it for the next
  // transfer.
  for (int i = 0; i < n; ++i) kern::sem_up(sem);
  return n;
}

// SetUp resets the peers and held_, but not the library: msg_data, handle, open_flag and mflag
// live as long as the process, so a driver left open by one test is still open in the next one run
// there.
class Spi : public ::testing::Test {
 protected:
  void SetUp() override {
    kern::kip_set_log_threshold(WY_LOG_DEBUG);
    p.target.reset();
    p.manager.clear();
    p.manager.add_driver(SPI_DRIVER_ID, Spi_driver);
    // Static, so the semaphore is created and named once per process and every later fixture takes
    // the same one.
    static kern::Cap_idx lock = [] {
      kern::Cap_idx s = kern::cap_alloc();
      kern::create_semaphore(s, 1);
      kern::test::set_name("global_lock", s);
      return s;
    }();
    lock_ = lock;
    // At every command the driver notes whether "global_lock" was taken.
    p.target.on_invoke([this](uint32_t) {
      // A zero timeout, because the transfer holding the token is itself waiting for this command
      // to finish. Getting the token means the lock was free, so it goes straight back. The
      // handler captures this fixture, hence a new one is installed by each SetUp.
      if (kern::sem_down(lock_, kern::Timeout_zero) == 0)
        kern::sem_up(lock_);
      else
        ++held_;
    });
    held_ = 0;
  }
  // tx_len must be above 0: an empty vector's data() may be null, which the library refuses. rx_
  // gets room for both parts, 128 bytes for transfer(100, 28), since the library copies out tx_len
  // + rx_len.
  int transfer(uint32_t tx_len, uint32_t rx_len) {
    tx_.assign(tx_len, 0);
    for (uint32_t i = 0; i < tx_len; ++i) tx_[i] = uint8_t(i * 5 + 1);
    rx_.assign(size_t(tx_len) + rx_len, 0);
    return wy_pf_spi_send_and_receive(tx_.data(), rx_.data(), tx_len, rx_len, config_, 3);
  }
  std::vector<Ta_event> invokes() {
    std::vector<Ta_event> v;
    for (const Ta_event &e : p.target.events())
      if (e.op == KTA_CTRL_INVOKE_COMMAND) v.push_back(e);
    return v;
  }
  size_t queries() {
    size_t n = 0;
    for (const Mgr_event &e : p.manager.events()) n += e.op == KTA_MGR_QUERY_DRIVER_UUID;
    return n;
  }

  Peers &p = peers();
  kern::Cap_idx lock_ = kern::Cap_invalid;
  std::atomic<int> held_{0};
  std::vector<uint8_t> tx_, rx_;
  uint8_t config_[SPI_CONFIG_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
};

TEST_F(Spi, TwoTransfersOpenTheDriverOnceAndTheMessageNamesTheBuffers) {
  ASSERT_EQ(transfer(100, 28), 0);
  ASSERT_EQ(transfer(4096, 0), 0);
  EXPECT_EQ(queries(), 1u) << "opened once";
  auto inv = invokes();
  // One open and two ioctls, provided no earlier transfer in the process has opened the driver.
  // Asserted, as inv[0] to inv[2] are indexed below.
  ASSERT_EQ(inv.size(), 3u);
  EXPECT_EQ(inv[0].command, uint32_t(DRV_CMD_OPEN));
  drv_param open;
  memcpy(&open, inv[0].ref0.data(), sizeof(open));
  EXPECT_EQ(open.arg, uint64_t(reinterpret_cast<uintptr_t>(msg_data))) << "the message as the open's parameter";
  for (unsigned i : {1u, 2u}) {
    EXPECT_EQ(inv[i].command, uint32_t(DRV_CMD_IOCTL));
    drv_param io;
    memcpy(&io, inv[i].ref0.data(), sizeof(io));
    EXPECT_EQ(io.word, SPI_IOCTL_TRANSFER);
    EXPECT_EQ(io.arg, uint64_t(reinterpret_cast<uintptr_t>(msg_data)));
  }
  // The message of the last transfer, its bytes and configuration copied.
  ASSERT_NE(msg_data, nullptr);
  EXPECT_EQ(msg_data->tx_len, 4096u);
  EXPECT_EQ(msg_data->rx_len, 0u);
  EXPECT_EQ(msg_data->mode, 3u);
  // The library runs in this process, so the addresses in the message can be read directly.
  EXPECT_EQ(memcmp(reinterpret_cast<void *>(msg_data->tx_buf), tx_.data(), 4096), 0);
  EXPECT_EQ(memcmp(reinterpret_cast<void *>(msg_data->config), config_, SPI_CONFIG_SIZE), 0);
  EXPECT_EQ(mflag, 1u);
  EXPECT_EQ(open_flag, 1u);
  EXPECT_GE(handle, 0x10000u);
  // The open counts too: the library takes the lock before it looks at open_flag.
  EXPECT_EQ(held_.load(), 3) << "every driver command under \"global_lock\"";
  EXPECT_EQ(tokens(lock_), 1);
}

TEST_F(Spi, RefusalsBeforeAnythingIsSent) {
  // The second case has tx_len exactly at its limit, so only the sum, 0x80001, is refused. In the
  // fourth, 0x10 + 0xFFFFFFF8 is 0x100000008, which would wrap to 8 in 32 bits; the library adds
  // in 64.
  struct Case {
    const char *what;
    uint32_t tx_len, rx_len;
    bool null_tx, null_rx;
  } cases[] = {{"tx above 256 KiB", 0x40001, 0, false, false},
               {"tx + rx above 512 KiB", 0x40000, 0x40001, false, false},
               {"rx alone above 512 KiB", 0, 0x80001, false, false},
               {"rx_len that would wrap 32 bits", 0x10, 0xFFFFFFF8, false, false},
               {"no tx", 4, 4, true, false},
               {"no rx", 4, 4, false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Just 16 bytes, far fewer than most cases claim: the refusal has to come before any copy, or
    // it would run past them.
    std::vector<uint8_t> tx(16), rx(16);
    EXPECT_EQ(wy_pf_spi_send_and_receive(c.null_tx ? nullptr : tx.data(), c.null_rx ? nullptr : rx.data(),
                                         c.tx_len, c.rx_len, config_, 0),
              -1);
    EXPECT_TRUE(p.target.events().empty());
    EXPECT_EQ(tokens(lock_), 1);
  }
  // The largest transfer the buffers hold goes out.
  EXPECT_EQ(transfer(0x40000, 0x40000), 0);
  EXPECT_EQ(tokens(lock_), 1);
}

TEST_F(Spi, AFailedTransferClosesTheDriverAndTheNextOpensAgain) {
  ASSERT_EQ(transfer(64, 0), 0);
  p.target.command_answer(KTA_CTRL_INVOKE_COMMAND, DRV_CMD_IOCTL, Generic, 4);
  EXPECT_EQ(transfer(64, 0), -1);
  EXPECT_EQ(mflag, 0u);
  EXPECT_EQ(open_flag, 0u);
  EXPECT_EQ(msg_data, nullptr) << "the message and buffers freed";
  auto ops = p.target.ops();
  ASSERT_GE(ops.size(), 2u);
  // free_buffers leaves handle alone, so the close that follows it still names the right driver.
  EXPECT_EQ(invokes().back().command, uint32_t(DRV_CMD_CLOSE));
  EXPECT_EQ(ops.back(), uint32_t(KTA_CTRL_CLOSE_SESSION));
  EXPECT_EQ(Kta::listed_agents(), 0);
  EXPECT_EQ(tokens(lock_), 1);

  p.target.reset();
  // Drops the queries recorded so far, so the count of 1 below belongs to the reopening alone.
  p.manager.clear();
  ASSERT_EQ(transfer(64, 0), 0);
  EXPECT_EQ(queries(), 1u) << "opened again";
  EXPECT_EQ(open_flag, 1u);
  EXPECT_EQ(tokens(lock_), 1);
}

// hdrv_open's negative results and results below 0x10000 (255 among
// them) are failed opens: no handle is ever below 0x10000.
TEST_F(Spi, AFailedOpenFreesTheBuffers) {
  // Needs the driver closed at the start, since an open one skips hdrv_open. Each failure leaves
  // open_flag 0, so the next case opens again. 0x1234 is positive yet below 0x10000, so a check
  // for negative results alone would miss it.
  struct Case {
    const char *what;
    uint32_t op, command, a;
  } cases[] = {{"the session refused: -1", KTA_CTRL_OPEN_SESSION, 0, uint32_t(-1)},
               {"an open's code of 255", KTA_CTRL_INVOKE_COMMAND, DRV_CMD_OPEN, 255},
               {"a code below any handle", KTA_CTRL_INVOKE_COMMAND, DRV_CMD_OPEN, 0x1234}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    p.target.reset();
    p.target.command_answer(c.op, c.command, Generic, c.a);
    int r = 0;
    std::string out = kern::test::capture_stdout([&] { r = transfer(8, 8); });
    EXPECT_EQ(r, -2);
    EXPECT_NE(out.find("hdrv_open(DRV_TEST_API_ID_59) fail"), std::string::npos) << out;
    EXPECT_EQ(mflag, 0u);
    EXPECT_EQ(open_flag, 0u);
    EXPECT_EQ(msg_data, nullptr);
    EXPECT_EQ(Kta::listed_agents(), 0);
    EXPECT_EQ(tokens(lock_), 1);
  }
}

// A table without "global_lock": the transfer goes on, unlocked.
TEST_F(Spi, WithoutGlobalLock) {
  // SetUp does not name the semaphore a second time, so the name stays gone for any test run later
  // in the same process.
  kern::test::set_name("global_lock", kern::Cap_invalid);
  int r = -9;
  std::string out = kern::test::capture_stdout([&] { r = transfer(32, 0); });
  EXPECT_EQ(r, 0);
  EXPECT_NE(out.find("failed to query 'global_lock'."), std::string::npos) << out;
  // The ioctl did reach the handler, but nobody had taken the semaphore, so its try succeeded.
  EXPECT_EQ(held_.load(), 0);
  EXPECT_EQ(wy_pf_spi_read(1, 2), 0);
  EXPECT_EQ(wy_pf_spi_setup(), 0);
  EXPECT_EQ(wy_pf_spi_get_dev(nullptr), 0);
}

}  // namespace
