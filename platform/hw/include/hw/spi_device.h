// A device on a chip select of the SPI controller model.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

class Spi_device {
 public:
  virtual ~Spi_device() = default;
  // One full-duplex transfer: `len` bytes in from the master (tx) while
  // `len` bytes go out to it (rx). Runs on the controller's thread.
  virtual void transfer(const uint8_t *tx, uint8_t *rx, size_t len) = 0;
};

}  // namespace hw
