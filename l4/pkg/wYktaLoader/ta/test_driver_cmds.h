// The driver TAs of the tests and their clients' commands.
//
// "test_driver" (01020304-0506-0708-990a-0b0c0d0e0f90, driver id 1,
// keep-alive): a driver TA on libwYdrv_framework. The normal world drives it
// through DRV_CMD_NOTIFY_FROM_REE with a word of Test_ree and the
// arguments and answers in its DCI buffer (Test_dci); client TAs through
// DRV_CMD_IOCTL with a Test_ioctl command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tee_uuid.h"

constexpr TEE_UUID Test_driver_uuid = {0x01020304, 0x0506, 0x0708,
                                       {0x99, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x90}};
constexpr uint32_t Test_driver_id = 1;

// The DCI buffer as test_driver reads and writes it.
struct Test_dci {
  int32_t result;  // +0 what the command gave
  uint32_t len;    // +4 bytes of data
  uint32_t a, b, c, d;  // +8 arguments and answers
  uint64_t e;      // +24
  uint8_t data[64];  // +32
  uint32_t irq_runs;  // +96 the interrupt handler's runs, written by the handler
};
static_assert(offsetof(Test_dci, e) == 24);
static_assert(offsetof(Test_dci, data) == 32);
static_assert(offsetof(Test_dci, irq_runs) == 96);

namespace Test_ree {
// data[0..len) reversed in place; result = the sum of the bytes.
constexpr uint32_t Reverse = 1;
// result = hsee_notify_ree().
constexpr uint32_t Notify = 2;
// The callback answers a (nonzero: the normal world sees it with
// TEE_ERROR_GENERIC).
constexpr uint32_t Fail = 3;
// result = hsee_request_irq(a, the handler, b, c ms); the handler answers d
// at every interrupt.
constexpr uint32_t Irq_request = 4;
// result = hsee_free_irq(a).
constexpr uint32_t Irq_free = 5;
// result = hsee_wait_for_irq_complete(); e = the milliseconds of system
// time it took.
constexpr uint32_t Irq_wait = 6;
// result = the handler's runs so far.
constexpr uint32_t Irq_count = 7;
// result = hsee_map_user of 16 bytes at e (no current session here).
constexpr uint32_t Map_user = 8;
// Two contiguous allocations of a pages: the first freed, the second
// written, read and freed; result 0 or the number of the step that failed;
// e = the second's physical address.
constexpr uint32_t Contiguous = 9;
// a seconds, b milliseconds of hsee_get_system_time; e the counter, c its
// frequency.
constexpr uint32_t Time = 10;
// result = hsee_mmap_region(e, c bytes, flags d); a = the first word read
// there; unmapped again.
constexpr uint32_t Map_region = 11;
}  // namespace Test_ree

namespace Test_ioctl {
// arg: a client address of 16 bytes, written through hsee_map_user as
// {u32 session, u32 offset of the mapping in its page, 8 bytes
// test_driver_mark(session, i)}.
constexpr uint32_t Write_user = 1;
// Returns int32(arg).
constexpr uint32_t Code = 2;
// Faults.
constexpr uint32_t Crash = 3;
// Nothing: 0.
constexpr uint32_t Empty = 4;
}  // namespace Test_ioctl

constexpr uint8_t test_driver_mark(uint32_t session, unsigned i) { return uint8_t(session * 7 + i); }

// An open whose param has these upper 16 bits is refused with its low byte.
constexpr uint32_t Test_driver_refuse = 0x0BAD0000;

// The SPI transfers of the tests: byte i of a message of tag `seed`. The
// first byte of every 4 KiB transfer is the tag, so the controller's log
// tells whose transfer it ran; the rest differs from transfer to transfer.
constexpr uint32_t Spi_chunk = 4096;
constexpr uint8_t spi_pattern(uint8_t seed, uint32_t i) {
  return i % Spi_chunk == 0 ? seed : uint8_t(seed * 3 + i * 7 + i / Spi_chunk * 31);
}
// What the SPI driver clocks out while it receives (after tx_len bytes).
constexpr uint8_t Spi_rx_fill = 0x00;

// Commands of "test_kta_client" (and "test_kta_client2") for drivers, next
// to those of test_kta_cmds.h.
namespace Test_client_drv {
// p0 value inout: in {driver id, param}, out {hdrv_open's result, 0}.
constexpr uint32_t Open = 30;
// p0 value inout: in {handle, cmd}, out {hdrv_ioctl's result, 0}; p1 value
// input {arg low, arg high}.
constexpr uint32_t Ioctl = 31;
// p0 value inout: in {handle}, out {hdrv_close's result}.
constexpr uint32_t Close = 32;
// p0 value inout: in {handle}, out {the result of Test_ioctl::Write_user on
// this TA's buffer at the page offset 0xFF8}; p1 memory output: the 32
// bytes of the buffer from 0xFF0.
constexpr uint32_t User = 33;
// One driver command as it is: p0 value inout in {handle, command id},
// out {TEE result, the driver's return code}; p1 value input {arg, word}.
constexpr uint32_t Raw = 34;
// One SPI transfer: p0 value inout in {tx_len, rx_len}, out {result, bytes
// of rx that differ from tx followed by Spi_rx_fill}; p1 value input
// {seed, repeat}: the transfer is made `repeat` times (0 counts as 1), each
// with the pattern of seed + k; p2 memory output (or none): the first bytes
// of the last rx.
constexpr uint32_t Spi = 35;
// Time of one call, the median of a loop of calls: p0 value input {what,
// count}; p1 value output {nanoseconds, 0}; p0's what: Bench_ioctl (hdrv_ioctl
// of Test_ioctl::Empty on test_driver), Bench_invoke (TEE_InvokeTACommand
// of an empty command on test_kta), Bench_spi (a transfer of 4 KiB out).
constexpr uint32_t Bench = 36;
constexpr uint32_t Bench_ioctl = 0, Bench_invoke = 1, Bench_spi = 2;
}  // namespace Test_client_drv
