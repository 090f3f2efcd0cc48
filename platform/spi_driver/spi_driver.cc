// The SPI driver TA (driver id 0x90999) on the host: a driver TA on
// libwYdrv_framework that serves libwYpf_spi's transfers on chip select 1
// of the SPI controller model (hw/spi_regs.h), where the normal world
// wires a loopback device.
//
// A transfer (ioctl SPI_IOCTL_TRANSFER, arg = the client's Spi_msg):
//   (1) the Spi_msg read through the client's Usermap_dataspace, its sizes
//       checked;
//   (2) the client's transmit and receive buffers mapped;
//   (3) per 4 KiB: the bytes out (tx, then Spi_rx_fill), chip select 1,
//       LEN, GO, the doorbell; the completion interrupt awaited until GO
//       reads 0 and our DONE bit is set (a signal left from an earlier
//       interrupt does not end the wait); the bytes in;
//   (4) the buffers unmapped, which writes the received bytes back.
//
// Its caller holds "global_lock" for the whole transfer, so the driver
// makes no secure monitor call meanwhile (hsee_smc_call takes that lock
// and would wait for ever), and no other master uses the controller.
#include <cstring>

#include "hsee_drv.h"
#include "hw/doorbell.h"
#include "hw/spi_regs.h"
#include "wy_pf_spi.h"

namespace {

namespace spi = hw::spi;
using spi::load;
using spi::store;

constexpr unsigned Cs = spi::Cs_driver;
// What the driver clocks out while it only receives.
constexpr uint8_t Rx_fill = 0x00;
// Waits for one 4 KiB transfer (each the framework's 500 ms of system
// time) before it is taken for hung and aborted. A transfer takes
// microseconds; the margin is for a loaded host, where the controller's
// thread may wait long to run (its speed does not follow a scaled clock).
constexpr int Max_waits = 10;

volatile uint8_t *g_regs = nullptr;

volatile uint32_t *reg(size_t off) { return spi::reg(g_regs, off); }

void ring() { hw::doorbell_ring(reg(spi::Reg::Doorbell)); }

bool ended() { return load(reg(spi::Reg::Go)) == 0 && (load(reg(spi::Reg::Status)) & spi::Status::done(Cs)); }

// Aborts a transfer that does not end; the controller is free again after.
void abort_transfer() {
  store(reg(spi::Reg::Go), 2);
  ring();
  for (int i = 0; i < 1000 && load(reg(spi::Reg::Go)) != 0; ++i) hsee_msleep(1);
}

// (3) One transfer of n bytes from `out` into `in`.
bool transfer_chunk(const uint8_t *out, uint8_t *in, uint32_t n) {
  memcpy(const_cast<uint8_t *>(g_regs + spi::Tx_buf), out, n);
  store(reg(spi::Reg::Cs), Cs);
  store(reg(spi::Reg::Len), n);
  store(reg(spi::Reg::Go), 1);
  ring();
  int waits = 0;
  while (!ended()) {
    if (hsee_wait_for_irq_complete() != 0 && ++waits >= Max_waits && !ended()) {
      abort_transfer();
      return false;
    }
  }
  if (load(reg(spi::Reg::Status)) & spi::Status::error(Cs)) return false;
  memcpy(in, const_cast<const uint8_t *>(g_regs + spi::Rx_buf), n);
  return true;
}

// The client's buffers for one transfer, unmapped when it ends.
struct Client_buffers {
  void *tx = nullptr, *rx = nullptr;
  ~Client_buffers() {
    if (tx) hsee_unmap_user(tx);
    if (rx) hsee_unmap_user(rx);
  }
};

int transfer(uint64_t msg_address) {
  // (1)
  Spi_msg m;
  void *p = nullptr;
  if (hsee_map_user(&p, msg_address, sizeof(m), HSEE_MAP_READABLE) != 0) return 1;
  memcpy(&m, p, sizeof(m));
  hsee_unmap_user(p);
  const uint64_t total = uint64_t(m.tx_len) + m.rx_len;
  if (m.tx_len > SPI_TX_MAX || total > SPI_RX_MAX) return 2;
  if (total == 0) return 0;
  // (2)
  Client_buffers b;
  if ((m.tx_len && hsee_map_user(&b.tx, m.tx_buf, m.tx_len, HSEE_MAP_READABLE) != 0) ||
      hsee_map_user(&b.rx, m.rx_buf, total, HSEE_MAP_READABLE | HSEE_MAP_WRITABLE) != 0)
    return 3;
  const auto *tx = static_cast<const uint8_t *>(b.tx);
  auto *rx = static_cast<uint8_t *>(b.rx);
  // (3)
  uint8_t out[spi::Max_transfer];
  for (uint64_t off = 0; off < total; off += spi::Max_transfer) {
    uint32_t n = uint32_t(total - off < spi::Max_transfer ? total - off : spi::Max_transfer);
    for (uint32_t i = 0; i < n; ++i) out[i] = off + i < m.tx_len ? tx[off + i] : Rx_fill;
    if (!transfer_chunk(out, rx + off, n)) return 4;
  }
  return 0;  // (4) as b goes
}

int on_irq(uint32_t, void *) { return 0; }

int init(struct hsee_drv_module *) {
  void *va = nullptr;
  if (hsee_mmap_region(spi::Base, &va, uint32_t(spi::Size),
                       HSEE_MAP_READABLE | HSEE_MAP_WRITABLE | HSEE_MAP_UNCACHED) != 0)
    return 1;
  g_regs = static_cast<volatile uint8_t *>(va);
  if (load(reg(spi::Reg::Id)) != spi::Spi_id || !(load(reg(spi::Reg::Devices)) & (1u << Cs))) return 2;
  store(reg(spi::Reg::Ctrl), load(reg(spi::Reg::Ctrl)) | spi::Ctrl::Enable);
  store(reg(spi::Reg::Irq_en), load(reg(spi::Reg::Irq_en)) | (1u << Cs));
  return hsee_request_irq(load(reg(spi::Reg::Irq_num)), on_irq, 0, 0, nullptr) == 0 ? 0 : 3;
}

int invoke_command(uint32_t, uint32_t cmd, uint64_t arg) {
  if (cmd != SPI_IOCTL_TRANSFER) return -1;
  if (!g_regs) return 5;
  return transfer(arg);
}

int open_session(uint32_t, uint64_t) { return 0; }
int close_session(uint32_t) { return 0; }

}  // namespace

extern "C" {
struct hsee_drv_module hsee_drv_module = {"spi_driver", SPI_DRIVER_ID, init, invoke_command, nullptr,
                                          open_session, close_session};
}
