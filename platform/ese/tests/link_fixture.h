// The SPI controller and eSE models in the test's process, with the
// transport's device over the controller's window (as the probe makes it
// after mapping the window). Time runs 10 times faster.
#pragma once

#include <vector>

#include "hw/ese_card.h"
#include "hw/spi_controller.h"
#include "kern/kip.h"
#include "p73_device.h"

namespace esetest {

using Bytes = std::vector<uint8_t>;

struct Link_models {
  hw::Spi_controller spi;
  hw::Ese_card card;
  spi_device *dev = nullptr;

  explicit Link_models(double scale = 0.1) {
    kern::set_time_scale(scale);
    spi.attach(hw::spi::Cs_ese, &card);
    dev = p73::device_at(spi.window());
  }
  ~Link_models() {
    spi.attach(hw::spi::Cs_ese, nullptr);
    delete dev;
  }

  // One APDU; the answer, empty after a failure (*r the result).
  Bytes apdu(const Bytes &cmd, int *r = nullptr) {
    Bytes rsp(0x10000 + 2);
    size_t n = 0;
    int res = p73_t1_transceive(dev, cmd.data(), cmd.size(), rsp.data(), rsp.size(), &n);
    if (r) *r = res;
    if (res != P73_OK) return {};
    rsp.resize(n);
    return rsp;
  }
  p73_link_stats stats() const {
    p73_link_stats s{};
    p73_get_link_stats(dev, &s);
    return s;
  }
};

inline Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// SELECT by name, short form with Le.
inline Bytes select_apdu(uint8_t cla, const Bytes &aid) {
  return cat(cat({cla, 0xA4, 0x04, 0x00, uint8_t(aid.size())}, aid), {0x00});
}

// An extended echo command of `total` bytes (header, Lc, data, Le) and the
// answer the echo applet gives to it.
inline Bytes echo_apdu(size_t total, uint8_t cla = 0x00) {
  size_t data = total - 9;
  Bytes c{cla, 0x10, 0x00, 0x00, 0x00, uint8_t(data >> 8), uint8_t(data)};
  for (size_t i = 0; i < data; ++i) c.push_back(uint8_t(i * 31 + 7));
  c.push_back(0x00);
  c.push_back(0x00);
  return c;
}
inline Bytes echo_answer(const Bytes &cmd) {
  Bytes a(cmd.begin() + 7, cmd.end() - 2);
  a.push_back(0x90);
  a.push_back(0x00);
  return a;
}

}  // namespace esetest
