// The SPI controller model (hw/spi_controller.h, register map hw/spi_regs.h).
#include "hw/spi_controller.h"

#include <cstdio>
#include <cstring>

#include "hw/doorbell.h"
#include "kern/boot.h"
#include "kern/mem.h"

namespace hw {

using spi::load;
using spi::store;

Spi_controller::Spi_controller() {
  long r = kern::phys_add_region({"spi_hvn1001", spi::Base, spi::Size, kern::Phys_kind::Device});
  if (r != 0 && r != kern::Err::Exist) {
    fprintf(stderr, "spi model: cannot add its window at %#llx (%ld)\n",
            static_cast<unsigned long long>(spi::Base), r);
    return;
  }
  regs_ = static_cast<volatile uint8_t *>(kern::phys_ptr(spi::Base, spi::Size));
  if (!regs_) return;
  memset(const_cast<uint8_t *>(regs_), 0, spi::Size);
  store(reg(spi::Reg::Id), spi::Spi_id);
  store(reg(spi::Reg::Irq_num), spi::Irq);
  th_ = std::thread([this] { run(); });
}

Spi_controller::~Spi_controller() {
  if (!th_.joinable()) return;
  stop_ = true;
  doorbell_ring(reg(spi::Reg::Doorbell));
  th_.join();
}

void Spi_controller::attach(unsigned cs, Spi_device *dev) {
  if (cs >= spi::Chip_selects || !regs_) return;
  std::lock_guard l(lock_);
  devices_[cs] = dev;
  uint32_t bits = 0;
  for (unsigned i = 0; i < spi::Chip_selects; ++i)
    if (devices_[i]) bits |= 1u << i;
  store(reg(spi::Reg::Devices), bits);
}

void Spi_controller::fail_transfers(unsigned n) {
  std::lock_guard l(lock_);
  fail_ = n;
}

void Spi_controller::hang_transfers(unsigned n) {
  std::lock_guard l(lock_);
  hang_ = n;
}

uint32_t Spi_controller::transfers() const { return regs_ ? load(reg(spi::Reg::Count)) : 0; }

std::vector<Spi_controller::Transfer_record> Spi_controller::transfer_log() const {
  std::lock_guard l(lock_);
  return {log_.begin(), log_.end()};
}

void Spi_controller::clear_log() {
  std::lock_guard l(lock_);
  log_.clear();
}

// Sleeps on the doorbell; at each ring looks at GO: 1 starts a transfer, 2
// ends the one in progress without DONE.
void Spi_controller::run() {
  volatile uint32_t *bell = reg(spi::Reg::Doorbell);
  uint32_t seen = 0;  // the window was cleared before the thread started
  while (!stop_) {
    seen = doorbell_wait(bell, seen, -1);
    if (stop_) break;
    uint32_t go = load(reg(spi::Reg::Go));
    if (go == 2) {
      // An abort: whatever was in progress ends here.
      hung_ = false;
      store(reg(spi::Reg::Status), load(reg(spi::Reg::Status)) & ~spi::Status::Busy);
      store(reg(spi::Reg::Go), 0);
    } else if (go == 1 && !hung_) {
      start_transfer();
    }
  }
}

void Spi_controller::start_transfer() {
  unsigned cs = load(reg(spi::Reg::Cs));
  uint32_t len = load(reg(spi::Reg::Len));
  // (1) This chip select's DONE and ERROR bits go as the transfer begins.
  uint32_t st = load(reg(spi::Reg::Status));
  if (cs < spi::Chip_selects) st &= ~(spi::Status::done(cs) | spi::Status::error(cs));
  store(reg(spi::Reg::Status), st | spi::Status::Busy);
  Spi_device *dev = nullptr;
  bool fail = false, hang = false;
  {
    std::lock_guard l(lock_);
    if (cs < spi::Chip_selects) dev = devices_[cs];
    if (hang_) {
      --hang_;
      hang = true;
    } else if (fail_) {
      --fail_;
      fail = true;
    }
  }
  if (hang) {
    // (2A) It never ends by itself: only an abort frees the controller.
    hung_ = true;
    return;
  }
  bool enabled = load(reg(spi::Reg::Ctrl)) & spi::Ctrl::Enable;
  if (fail || !enabled || cs >= spi::Chip_selects || len == 0 || len > spi::Max_transfer) {
    finish_transfer(true);
    return;
  }
  // (2) Full duplex: every byte out has a byte in; a chip select without a
  // device answers all ones.
  uint8_t tx[spi::Max_transfer], rx[spi::Max_transfer];
  memcpy(tx, const_cast<const uint8_t *>(regs_ + spi::Tx_buf), len);
  if (dev) dev->transfer(tx, rx, len);
  else memset(rx, 0xFF, len);
  memcpy(const_cast<uint8_t *>(regs_ + spi::Rx_buf), rx, len);
  finish_transfer(false);
}

// (3) The log, DONE (and ERROR), BUSY and GO cleared, the count, the
// interrupt.
void Spi_controller::finish_transfer(bool error) {
  unsigned cs = load(reg(spi::Reg::Cs)) % spi::Chip_selects;
  {
    Transfer_record rec{cs, load(reg(spi::Reg::Len)), error, {}};
    memcpy(rec.head, const_cast<const uint8_t *>(regs_ + spi::Tx_buf), sizeof(rec.head));
    std::lock_guard l(lock_);
    log_.push_back(rec);
    if (log_.size() > Log_size) log_.pop_front();
  }
  uint32_t st = load(reg(spi::Reg::Status)) & ~spi::Status::Busy;
  st |= spi::Status::done(cs) | (error ? spi::Status::error(cs) : 0);
  store(reg(spi::Reg::Status), st);
  store(reg(spi::Reg::Count), load(reg(spi::Reg::Count)) + 1);
  store(reg(spi::Reg::Go), 0);
  if (load(reg(spi::Reg::Irq_en)) & (1u << cs)) kern::icu_raise(spi::Irq);
}

}  // namespace hw
