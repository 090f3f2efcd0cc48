// The driver commands of "test_kta_client": calls by driver id through
// libwYdrv_call, SPI transfers through libwYpf_spi, and the time of a
// driver call next to a TA call (test_driver_cmds.h).
#include <algorithm>
#include <cstring>
#include <vector>

#include "hdrv.h"
#include "test_client_drv.h"
#include "test_driver_cmds.h"
#include "test_kta_cmds.h"
#include "wy_pf_spi.h"

namespace {

namespace D = Test_client_drv;

// Runs the driver commands that test_client_drv_command accepts and writes their outcome into the
// parameters. It handles handle-based calls itself and passes the rest to raw, spi and bench. A
// driver's own failure is mostly reported as data in p[0], while *r tells whether the command
// could be carried out. The timings go through bench_ready once, then bench_call for each sample,
// and share a driver handle and a session that stay open between commands.
const TEE_UUID Test_kta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};

uint32_t type(uint32_t types, unsigned i) { return TEE_PARAM_TYPE_GET(types, i); }

// Two pages of this TA's memory; the driver writes across their boundary.
alignas(4096) uint8_t user_pages[8192];
// Eight bytes before the page boundary at 0x1000, so a 16-byte write from here puts eight bytes in
// each page.
constexpr uint32_t User_offset = 0xFF8;
// The window shown runs from 0xFF0 to 0x100F: the 16 bytes with eight neighbours on either side.
constexpr uint32_t User_shown = 0xFF0, User_shown_size = 32;

TEE_Result raw(TEE_Param p[4]) {
  drv_param dp{p[0].value.b, 0, p[1].value.a, p[1].value.b, 0};
  TEE_Param ps[4] = {};
  ps[0].memref = {&dp, sizeof(dp)};
  // Going through int sign-extends the id, so 0xFFFFFFFF becomes a handle of -1 at full pointer
  // width, not a large positive number.
  auto s = reinterpret_cast<TEE_TASessionHandle>(intptr_t(int(p[0].value.a)));
  TEE_Result r = TEE_InvokeTACommand(s, 0, dp.cmd, DRV_PARAM_TYPES, ps, nullptr);
  // ps starts zeroed, so the second value reads 0 when the call stores nothing there.
  p[0].value = {r, ps[1].value.a};
  return TEE_SUCCESS;
}

TEE_Result spi(uint32_t types, TEE_Param p[4]) {
  uint32_t tx_len = p[0].value.a, rx_len = p[0].value.b;
  uint32_t repeat = p[1].value.b ? p[1].value.b : 1;
  // Room for the larger requests too (those are refused before use), and
  // a buffer even for nothing to send.
  size_t tx_room = tx_len < SPI_TX_MAX ? tx_len : SPI_TX_MAX;
  // The reply is expected to hold the sent bytes first and the fill after them: with tx_len 4 and
  // rx_len 2, bytes 0 to 3 are compared with tx and bytes 4 and 5 with Spi_rx_fill.
  size_t rx_room = tx_room + (rx_len < SPI_RX_MAX ? rx_len : SPI_RX_MAX);
  std::vector<uint8_t> tx(tx_room + 1), rx(rx_room + 1);
  int r = 0;
  uint32_t wrong = 0;
  for (uint32_t k = 0; k < repeat && r == 0; ++k) {
    // The seed moves on each round, so the pattern sent changes and an answer left from the round
    // before does not match it.
    auto seed = uint8_t(p[1].value.a + k);
    for (uint32_t i = 0; i < tx_room; ++i) tx[i] = spi_pattern(seed, i);
    // Overwriting the buffer makes bytes that the transfer did not fill show up as wrong.
    memset(rx.data(), 0xEE, rx.size());
    // The lengths asked for are passed on, not the capped room, so that an oversized request
    // reaches the library and its refusal is what gets reported.
    r = wy_pf_spi_send_and_receive(tx.data(), rx.data(), tx_len, rx_len, nullptr, 0);
    if (r != 0) break;
    for (size_t i = 0; i < rx_room; ++i)
      if (rx[i] != (i < tx_room ? tx[i] : Spi_rx_fill)) ++wrong;
  }
  if (type(types, 2) == TEE_PARAM_TYPE_MEMREF_OUTPUT) {
    uint32_t n = p[2].memref.size < rx_room ? p[2].memref.size : uint32_t(rx_room);
    memcpy(p[2].memref.buffer, rx.data(), n);
    p[2].memref.size = n;
  }
  p[0].value = {uint32_t(r), wrong};
  return TEE_SUCCESS;
}

// What the timings call, opened at their first use and kept.
int bench_handle = -1;
TEE_TASessionHandle bench_session = nullptr;
std::vector<uint8_t> bench_tx(4096, 0x5A), bench_rx(4096);

bool bench_ready(uint32_t what) {
  switch (what) {
    case D::Bench_ioctl:
      // A failed open leaves a negative value here, so the next timing command tries again.
      if (bench_handle < 0) bench_handle = hdrv_open(Test_driver_id, 0);
      return bench_handle >= 0;
    case D::Bench_invoke:
      return bench_session ||
             TEE_OpenTASession(&Test_kta, 0, 0, nullptr, &bench_session, nullptr) == TEE_SUCCESS;
    default:
      // One untimed transfer serves as the check that SPI works.
      return wy_pf_spi_send_and_receive(bench_tx.data(), bench_rx.data(), 4096, 0, nullptr, 0) == 0;
  }
}

bool bench_call(uint32_t what) {
  switch (what) {
    case D::Bench_ioctl: return hdrv_ioctl(bench_handle, Test_ioctl::Empty, 0) == 0;
    case D::Bench_invoke:
      return TEE_InvokeTACommand(bench_session, 0, Test_kta_cmd::Stats, 0, nullptr, nullptr) == TEE_SUCCESS;
    default: return wy_pf_spi_send_and_receive(bench_tx.data(), bench_rx.data(), 4096, 0, nullptr, 0) == 0;
  }
}

// Nanoseconds of a call of `what`: the median of `count` calls, each timed
// on its own, so that the machine's other work does not decide the figure.
TEE_Result bench(TEE_Param p[4]) {
  uint32_t what = p[0].value.a, count = p[0].value.b ? p[0].value.b : 1;
  // Without this bound a larger number would fall into the default cases and be timed as SPI.
  if (what > D::Bench_spi) return TEE_ERROR_BAD_PARAMETERS;
  // Opening happens before the loop, so its cost is in none of the samples.
  if (!bench_ready(what)) return TEE_ERROR_ITEM_NOT_FOUND;
  std::vector<uint64_t> ticks(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t start = hsee_ta_get_cntvct();
    if (!bench_call(what)) return TEE_ERROR_GENERIC;
    ticks[i] = hsee_ta_get_cntvct() - start;
  }
  // Only the middle element has to be in its sorted place, which needs no full sort. For 5 samples
  // that is index 2; for 4 it is also index 2, the upper of the two middle ones.
  std::nth_element(ticks.begin(), ticks.begin() + count / 2, ticks.end());
  uint32_t freq = hsee_ta_get_cntfrq();
  if (freq == 0) return TEE_ERROR_GENERIC;
  // Multiplying before dividing keeps the precision: 50 ticks at 25 MHz give 2000 ns.
  p[1].value = {uint32_t(ticks[count / 2] * 1000000000ull / freq), 0};
  return TEE_SUCCESS;
}

}  // namespace

bool test_client_drv_command(uint32_t cmd, uint32_t types, TEE_Param p[4], TEE_Result *r) {
  // On false *r is left unset, and the caller goes on to its own commands.
  if (cmd < D::Open || cmd > D::Bench) return false;
  if (type(types, 0) != TEE_PARAM_TYPE_VALUE_INOUT && type(types, 0) != TEE_PARAM_TYPE_VALUE_INPUT) {
    *r = TEE_ERROR_BAD_PARAMETERS;
    return true;
  }
  *r = TEE_SUCCESS;
  // Read before the switch, because the cases overwrite p[0] with their results.
  int handle = int(p[0].value.a);
  switch (cmd) {
    case D::Open: p[0].value = {uint32_t(hdrv_open(p[0].value.a, p[0].value.b)), 0}; break;
    case D::Ioctl:
      // The argument's low half is in a and its high half in b: {1, 2} gives 0x200000001. The cast
      // must come before the shift, as shifting a 32-bit value by 32 is undefined.
      p[0].value = {uint32_t(hdrv_ioctl(handle, p[0].value.b,
                                        uint64_t(p[1].value.a) | uint64_t(p[1].value.b) << 32)),
                    0};
      break;
    case D::Close: p[0].value = {uint32_t(hdrv_close(handle)), 0}; break;
    case D::User: {
      // Clearing first keeps bytes of an earlier run out of the stray count, which sees nonzero
      // bytes only.
      memset(user_pages, 0, sizeof(user_pages));
      int res = hdrv_ioctl(handle, Test_ioctl::Write_user,
                           uint64_t(reinterpret_cast<uintptr_t>(user_pages + User_offset)));
      if (type(types, 1) == TEE_PARAM_TYPE_MEMREF_OUTPUT && p[1].memref.size >= User_shown_size) {
        memcpy(p[1].memref.buffer, user_pages + User_shown, User_shown_size);
        p[1].memref.size = User_shown_size;
      }
      // Nothing outside the 16 bytes.
      uint32_t stray = 0;
      for (uint32_t i = 0; i < sizeof(user_pages); ++i)
        if (user_pages[i] && (i < User_offset || i >= User_offset + 16)) ++stray;
      p[0].value = {uint32_t(res), stray};
      break;
    }
    case D::Raw: *r = raw(p); break;
    case D::Spi: *r = spi(types, p); break;
    default: *r = bench(p); break;
  }
  return true;
}
