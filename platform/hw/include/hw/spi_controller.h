// The SPI controller model: its register window (hw/spi_regs.h) lies in the
// physical memory map, where the masters map it; the model serves it on a
// thread of its own that sleeps on the window's doorbell and performs each
// transfer with the device on its chip select.
//
// Hosted by the normal-world stand-in (nw::Normal_world), the process that
// also holds the interrupt controller "icu", so the completion interrupt is
// raised there.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "hw/spi_device.h"
#include "hw/spi_regs.h"

namespace hw {

class Spi_controller {
 public:
  // Adds the window to the physical map (a window left by an earlier
  // controller of this process is taken over and cleared) and starts the
  // model. Tasks started later inherit the window.
  Spi_controller();
  ~Spi_controller();
  Spi_controller(const Spi_controller &) = delete;
  Spi_controller &operator=(const Spi_controller &) = delete;

  bool ok() const { return regs_ != nullptr; }
  // Wires a device to a chip select (null: none). The caller keeps it alive
  // while it is attached.
  void attach(unsigned cs, Spi_device *dev);

  // --- faults ---------------------------------------------------------------
  void fail_transfers(unsigned n);  // the next n transfers end with ERROR
  void hang_transfers(unsigned n);  // the next n transfers never end by themselves

  uint32_t transfers() const;  // the COUNT register
  volatile uint8_t *window() const { return regs_; }

 private:
  void run();
  void start_transfer();
  void finish_transfer(bool error);
  volatile uint32_t *reg(size_t off) const { return spi::reg(regs_, off); }

  volatile uint8_t *regs_ = nullptr;
  std::mutex lock_;  // guards devices_ and the fault counters
  Spi_device *devices_[spi::Chip_selects] = {};
  unsigned fail_ = 0, hang_ = 0;
  bool hung_ = false;  // a transfer that does not end (model thread only)
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace hw
