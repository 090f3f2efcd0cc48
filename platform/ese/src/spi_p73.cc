// libese_spi_p73: the probe and one SPI transfer through the controller's
// registers (hw/spi_regs.h).
#include <sched.h>

#include <cstring>

#include "hw/doorbell.h"
#include "hw/spi_regs.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/kip.h"
#include "p73_device.h"
#include "wy_log.h"
#include "wy_pf_mm.h"

namespace p73 {

namespace {

namespace spi = hw::spi;
using spi::load;
using spi::store;

// A transfer of at most 4 KiB takes microseconds; one that has not ended
// after this long (system time, but never less than Transfer_floor_us of
// real time: the controller's speed does not follow a scaled clock) is
// taken for hung.
constexpr uint64_t Transfer_timeout_us = 50000;
constexpr double Transfer_floor_us = 20000;
// The first checks of a transfer's end only yield the processor; later
// ones sleep this long between checks.
constexpr uint64_t Spin_us = 200;
constexpr uint64_t Poll_us = 20;

// Waits until GO reads 0; false after the time-out.
bool wait_idle(spi_device *dev) {
  volatile uint32_t *go = spi::reg(dev->regs, spi::Reg::Go);
  uint64_t start = kern::now_us();
  double scale = kern::time_scale();
  uint64_t floor = scale > 0 ? uint64_t(Transfer_floor_us / scale) : Transfer_timeout_us;
  uint64_t timeout = floor > Transfer_timeout_us ? floor : Transfer_timeout_us;
  for (;;) {
    if (load(go) == 0) return true;
    uint64_t spent = kern::now_us() - start;
    if (spent > timeout) return false;
    if (spent < Spin_us) sched_yield();
    else kern::sleep_us(Poll_us);
  }
}

}  // namespace

bool spi_transfer(spi_device *dev, const uint8_t *tx, uint8_t *rx, size_t len) {
  if (len == 0 || len > spi::Max_transfer) return false;
  if (!kern::cap_is_invalid(dev->lock)) kern::sem_down(dev->lock);
  // (1) The bytes out, the chip select, the length; GO and the doorbell.
  memcpy(const_cast<uint8_t *>(dev->regs + spi::Tx_buf), tx, len);
  store(spi::reg(dev->regs, spi::Reg::Cs), dev->cs);
  store(spi::reg(dev->regs, spi::Reg::Len), uint32_t(len));
  store(spi::reg(dev->regs, spi::Reg::Go), 1);
  hw::doorbell_ring(spi::reg(dev->regs, spi::Reg::Doorbell));
  // (2) The end: GO back to 0, then our chip select's bits.
  bool ok = wait_idle(dev);
  if (!ok) {
    // (2A) Hung: abort it, so that the controller is free for the next one.
    store(spi::reg(dev->regs, spi::Reg::Go), 2);
    hw::doorbell_ring(spi::reg(dev->regs, spi::Reg::Doorbell));
    wait_idle(dev);
  } else {
    uint32_t st = load(spi::reg(dev->regs, spi::Reg::Status));
    ok = (st & spi::Status::done(dev->cs)) && !(st & spi::Status::error(dev->cs));
  }
  // (3) The bytes in.
  if (ok) memcpy(rx, const_cast<const uint8_t *>(dev->regs + spi::Rx_buf), len);
  if (!kern::cap_is_invalid(dev->lock)) kern::sem_up(dev->lock);
  ++dev->stats.transfers;
  if (!ok) ++dev->stats.spi_errors;
  return ok;
}

spi_device *device_at(volatile uint8_t *regs) {
  if (load(spi::reg(regs, spi::Reg::Id)) != spi::Spi_id) return nullptr;
  if (!(load(spi::reg(regs, spi::Reg::Devices)) & (1u << spi::Cs_ese))) return nullptr;
  auto *dev = new spi_device;
  dev->regs = regs;
  dev->cs = spi::Cs_ese;
  dev->lock = kern::get_cap("global_lock");
  if (kern::cap_is_invalid(dev->lock)) wy_pf_log_msg(WY_LOG_INFO, "failed to query 'global_lock'.\n");
  // Enabled; our chip select's interrupt stays masked (its bit in IRQ_EN
  // is never set here): this master polls.
  store(spi::reg(regs, spi::Reg::Ctrl), load(spi::reg(regs, spi::Reg::Ctrl)) | spi::Ctrl::Enable);
  return dev;
}

}  // namespace p73

extern "C" int spi_module_init(void) { return 0; }

extern "C" spi_device *arm_spi_probe(const char *name) {
  namespace spi = hw::spi;
  if (!name || strcmp(name, spi::Name) != 0) return nullptr;
  void *va = nullptr;
  if (wy_pf_mm_map_s(spi::Base, uint32_t(spi::Size), WY_MM_READ | WY_MM_WRITE | WY_MM_UNCACHED, &va) != 0)
    return nullptr;
  spi_device *dev = p73::device_at(static_cast<volatile uint8_t *>(va));
  if (!dev) wy_pf_mm_unmap_s(va);
  return dev;
}

extern "C" void p73_get_link_stats(const spi_device *dev, p73_link_stats *out) {
  if (dev && out) *out = dev->stats;
}
