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
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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

  // --- transaction log --------------------------------------------------------
  // Every transfer that ended (the last Log_size of them), in the order the
  // controller ran them: masters' transfers never overlap on it, so the log
  // shows whose came between whose.
  struct Transfer_record {
    unsigned cs;
    uint32_t len;
    bool error;
    uint8_t head[8];  // the first bytes sent (fewer for a shorter transfer)
  };
  static constexpr size_t Log_size = 4096;
  std::vector<Transfer_record> transfer_log() const;
  void clear_log();

 private:
  void run();
  void start_transfer();
  void finish_transfer(bool error);
  volatile uint32_t *reg(size_t off) const { return spi::reg(regs_, off); }

  volatile uint8_t *regs_ = nullptr;
  mutable std::mutex lock_;  // guards devices_, the fault counters and log_
  Spi_device *devices_[spi::Chip_selects] = {};
  unsigned fail_ = 0, hang_ = 0;
  std::deque<Transfer_record> log_;
  bool hung_ = false;  // a transfer that does not end (model thread only)
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace hw
