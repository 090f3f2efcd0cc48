// SPI transfers through the SPI driver TA: one message and its buffers per
// process, the driver kept open between transfers.
//
// A transfer, step by step:
//   (1) the process mutex, then "global_lock": one transfer at a time in the
//       process, and none beside an SMC or another master's transfer in the
//       whole system;
//   (2) the buffers and the sizes checked;
//   (3) the message and buffers made at the first transfer;
//   (4) the message filled, tx and the configuration copied in;
//   (5) the driver opened at the first transfer;
//   (6) the driver's ioctl;
//   (7) the bytes clocked in copied out;
//   (8) "global_lock" and the mutex given back, on every path.
#include "wy_pf_spi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hdrv.h"
#include "kern/caps.h"
#include "kern/factory.h"

#define SPI_EXPORT __attribute__((visibility("default")))

extern "C" {
SPI_EXPORT Spi_msg *msg_data = nullptr;
SPI_EXPORT uint32_t handle = 0;
SPI_EXPORT uint32_t open_flag = 0;
SPI_EXPORT uint32_t mflag = 0;
SPI_EXPORT void *_spi = nullptr;
}

namespace {

// Handles are never below this (hdrv.h); a smaller result of the open,
// 255 among them, is a failure.
constexpr int Handle_min = 0x10000;

// Guards the library's state and the buffers: a table without
// "global_lock" still gets one transfer at a time in this process.
std::mutex g_lock;
uint8_t *g_tx = nullptr, *g_rx = nullptr, *g_config = nullptr;

// (1), (8) "global_lock" for one transfer; without the name the transfer
// goes on unlocked.
class Global_lock {
 public:
  Global_lock() : cap_(kern::get_cap("global_lock")) {
    if (kern::cap_is_invalid(cap_) || !kern::cap_valid(cap_)) {
      printf("failed to query 'global_lock'.\n");
      return;
    }
    taken_ = kern::sem_down(cap_) == 0;
    failed_ = !taken_;
  }
  ~Global_lock() {
    if (taken_) kern::sem_up(cap_);
  }
  Global_lock(const Global_lock &) = delete;
  Global_lock &operator=(const Global_lock &) = delete;
  bool failed() const { return failed_; }

 private:
  kern::Cap_idx cap_;
  bool taken_ = false, failed_ = false;
};

void free_buffers() {
  free(msg_data);
  free(g_tx);
  free(g_rx);
  free(g_config);
  msg_data = nullptr;
  g_tx = g_rx = g_config = nullptr;
  mflag = 0;
  open_flag = 0;
}

// (3)
bool make_buffers() {
  msg_data = static_cast<Spi_msg *>(calloc(1, sizeof(Spi_msg)));
  g_tx = static_cast<uint8_t *>(malloc(SPI_TX_MAX));
  g_rx = static_cast<uint8_t *>(malloc(SPI_RX_MAX));
  g_config = static_cast<uint8_t *>(malloc(SPI_CONFIG_SIZE));
  if (!msg_data || !g_tx || !g_rx || !g_config) {
    free_buffers();
    return false;
  }
  mflag = 1;
  return true;
}

uint64_t address(const void *p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

int transfer(const uint8_t *tx, uint8_t *rx, uint32_t tx_len, uint32_t rx_len, const void *config,
             uint32_t mode) {
  // (2)
  if (!tx || !rx) {
    hsee_ta_printf_va("[%s][%d] tx_buf or rx_buf is NULL\n", __func__, __LINE__);
    return -1;
  }
  if (tx_len > SPI_TX_MAX || uint64_t(tx_len) + rx_len > SPI_RX_MAX) {
    hsee_ta_printf_va("[%s][%d] transfer of %u + %u bytes is larger than the buffers\n", __func__,
                      __LINE__, tx_len, rx_len);
    return -1;
  }
  // (3)
  if (!mflag && !make_buffers()) {
    hsee_ta_printf_va("[%s][%d] msg_data is NULL\n", __func__, __LINE__);
    return -1;
  }
  // (4)
  *msg_data = {tx_len, rx_len, mode, address(g_tx), address(g_rx), address(g_config)};
  memcpy(g_tx, tx, tx_len);
  if (config) memcpy(g_config, config, SPI_CONFIG_SIZE);
  else memset(g_config, 0, SPI_CONFIG_SIZE);
  // (5)
  if (!open_flag) {
    int h = hdrv_open(SPI_DRIVER_ID, address(msg_data));
    if (h < Handle_min) {
      hsee_ta_printf_va("[%s][%d] hdrv_open(DRV_TEST_API_ID_59) fail\n", __func__, __LINE__);
      free_buffers();
      return -2;
    }
    handle = uint32_t(h);
    open_flag = 1;
  }
  // (6)
  if (hdrv_ioctl(int(handle), SPI_IOCTL_TRANSFER, address(msg_data)) != 0) {
    hsee_ta_printf_va("[%s][%d] hdrv_ioctl fail\n", __func__, __LINE__);
    free_buffers();
    hdrv_close(int(handle));
    return -1;
  }
  // (7)
  memcpy(rx, g_rx, size_t(tx_len) + rx_len);
  return 0;
}

}  // namespace

extern "C" {

SPI_EXPORT int wy_pf_spi_send_and_receive(const uint8_t *tx, uint8_t *rx, uint32_t tx_len,
                                          uint32_t rx_len, const void *config, uint32_t mode) {
  std::lock_guard l(g_lock);  // (1)
  Global_lock global;
  if (global.failed()) return -1;
  return transfer(tx, rx, tx_len, rx_len, config, mode);  // (8) on return
}

SPI_EXPORT int wy_pf_spi_read(...) { return 0; }
SPI_EXPORT int wy_pf_spi_setup(...) { return 0; }
SPI_EXPORT int wy_pf_spi_get_dev(...) { return 0; }

}  // extern "C"
