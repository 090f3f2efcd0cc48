// The SPI controller "HVN1001_SPI" as its masters see it: the register
// window in the physical map, its chip selects and its interrupt.
//
// The window is 16 KiB of device memory: registers in the first page, the
// transmit buffer in the second, the receive buffer in the third. A master
// programs one full-duplex transfer at a time: it writes the bytes to send
// into the transmit buffer, the chip select and the length, then writes
// 1 to GO and rings the doorbell. The controller clocks LEN bytes out to
// the device on that chip select and, at the same time, LEN bytes in into
// the receive buffer; then it sets that chip select's DONE bit (and its
// ERROR bit when the transfer failed), clears BUSY and GO, and raises its
// interrupt when the chip select's bit in IRQ_EN is set.
//
//   0x000  ID        (ro)  Spi_id
//   0x004  CTRL      (rw)  bit 0 enable; bit 1 abort (write 1: the transfer
//                          in progress ends without DONE; reads 0)
//   0x008  DEVICES   (ro)  bit n: a device is wired to chip select n
//   0x00C  CS        (rw)  chip select of the next transfer (0-3)
//   0x010  LEN       (rw)  bytes of the next transfer (1-4096)
//   0x014  GO        (rw)  write 1 to start; reads 1 until the transfer ends
//   0x018  STATUS    (rw)  bit 0 busy; bits 8-11 DONE, bits 16-19 ERROR, one
//                          per chip select; write 1 to a DONE or ERROR bit to
//                          clear it
//   0x01C  IRQ_EN    (rw)  bit n: interrupt at the end of a transfer on chip
//                          select n
//   0x020  IRQ_NUM   (ro)  the interrupt number at the interrupt controller
//   0x024  COUNT     (ro)  transfers completed since the controller started
//   0x028  DOORBELL  (rw)  the master adds 1 after each write of GO or abort
//   0x1000 TX buffer, 4096 bytes
//   0x2000 RX buffer, 4096 bytes
//
// Chip select 0 carries the embedded secure element. Chip select 1 is the
// SPI driver TA's (its master enables the interrupt for it), where the
// normal world wires a loopback device; chip selects 2 and 3 are not wired.
//
// Masters share the controller: each holds the system's "global_lock"
// around a whole transfer (programming, completion and the read of the
// receive buffer), and reads only its own chip select's DONE and ERROR
// bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw::spi {

constexpr uint64_t Base = 0x11100000;  // physical address of the window
constexpr uint64_t Size = 0x4000;
constexpr unsigned Irq = 0x70;         // interrupt number at "icu"
constexpr const char *Name = "HVN1001_SPI";

constexpr uint32_t Spi_id = 0x48535031;  // "HSP1"

namespace Reg {
constexpr size_t Id = 0x000;
constexpr size_t Ctrl = 0x004;
constexpr size_t Devices = 0x008;
constexpr size_t Cs = 0x00C;
constexpr size_t Len = 0x010;
constexpr size_t Go = 0x014;
constexpr size_t Status = 0x018;
constexpr size_t Irq_en = 0x01C;
constexpr size_t Irq_num = 0x020;
constexpr size_t Count = 0x024;
constexpr size_t Doorbell = 0x028;
}  // namespace Reg

constexpr size_t Tx_buf = 0x1000;
constexpr size_t Rx_buf = 0x2000;
constexpr size_t Max_transfer = 0x1000;

namespace Ctrl {
constexpr uint32_t Enable = 1u << 0;
constexpr uint32_t Abort = 1u << 1;
}  // namespace Ctrl

namespace Status {
constexpr uint32_t Busy = 1u << 0;
constexpr uint32_t done(unsigned cs) { return 1u << (8 + cs); }
constexpr uint32_t error(unsigned cs) { return 1u << (16 + cs); }
}  // namespace Status

constexpr unsigned Chip_selects = 4;
constexpr unsigned Cs_ese = 0;     // the embedded secure element
constexpr unsigned Cs_driver = 1;  // the SPI driver TA's, a loopback device (hw/spi_loopback.h)

// Registers are 32-bit words of the window, read and written whole: the
// master's writes are seen by the model (and the model's by the master) in
// the order they were made.
inline volatile uint32_t *reg(volatile uint8_t *window, size_t off) {
  return reinterpret_cast<volatile uint32_t *>(window + off);
}
inline uint32_t load(volatile uint32_t *r) {
  return __atomic_load_n(const_cast<uint32_t *>(r), __ATOMIC_ACQUIRE);
}
inline void store(volatile uint32_t *r, uint32_t v) {
  __atomic_store_n(const_cast<uint32_t *>(r), v, __ATOMIC_RELEASE);
}

}  // namespace hw::spi
