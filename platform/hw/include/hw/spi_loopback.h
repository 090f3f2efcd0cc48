// The loopback device the normal world wires to chip select 1 of the SPI
// controller, for the SPI driver TA: its input is wired to its output, so
// every byte the master clocks out comes back in the same clock.
#pragma once

#include <cstring>

#include "hw/spi_device.h"

namespace hw {

class Spi_loopback : public Spi_device {
 public:
  void transfer(const uint8_t *tx, uint8_t *rx, size_t len) override { memcpy(rx, tx, len); }
};

}  // namespace hw
