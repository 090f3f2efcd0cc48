// The device behind libese_spi_p73's handle: the mapped register window of
// the SPI controller, the lock around each transfer and the T=1 state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ese_spi_p73.h"
#include "kern/types.h"

struct spi_device {
  volatile uint8_t *regs = nullptr;
  unsigned cs = 0;
  kern::Cap_idx lock = kern::Cap_invalid;  // "global_lock", or invalid
  unsigned ns = 0;       // N(S) of the master's next I-block
  unsigned card_ns = 0;  // N(S) expected in the card's next I-block
  p73_link_stats stats{};
};

namespace p73 {

// One full-duplex transfer of len bytes (at most hw::spi::Max_transfer)
// under "global_lock"; false when it failed or did not end in time (it is
// then aborted).
bool spi_transfer(spi_device *dev, const uint8_t *tx, uint8_t *rx, size_t len);

// A device over a window already mapped (the probe's last step; tests).
spi_device *device_at(volatile uint8_t *regs);

}  // namespace p73
