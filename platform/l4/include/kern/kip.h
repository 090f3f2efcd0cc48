// The kernel info page and the layer's clock.
//
// The page is shared by every task of one system: read-only in the tasks,
// writable through an alias that only the boot and tests use. The programs
// read the log configuration word at 0x1E0 and the microsecond clock at
// 0x140 afresh at every use.
#pragma once

#include <cstdint>

#include "kern/types.h"

namespace kern {

namespace Kip_off {
constexpr unsigned Clock = 0x140;
constexpr unsigned Config = 0x1E0;
}  // namespace Kip_off

// Bits of the configuration word.
namespace Kip_cfg {
constexpr uint64_t Log_shift = 2;  // bits 2-4: log threshold
constexpr uint64_t Log_mask = 0x7ULL << Log_shift;
constexpr uint64_t Log_encrypt = 1ULL << 29;
constexpr uint64_t Rollback_check = 3ULL << 6;
constexpr uint64_t Efuse_off = 1ULL << 14;
}  // namespace Kip_cfg

// The page as the programs see it (read-only).
const volatile uint8_t *kip();
inline uint64_t kip_config() {
  return *reinterpret_cast<const volatile uint64_t *>(kip() + Kip_off::Config);
}
// The microsecond clock at 0x140, brought up to date and returned.
uint64_t kip_clock();

// Writable alias (boot and tests).
volatile uint8_t *kip_writable();
void kip_set_config(uint64_t v);
void kip_set_log_threshold(unsigned level);

// --- clock and sleeps ------------------------------------------------------------

// Every time-out and sleep of the layer goes through one clock whose rate a
// test can raise: with a scale of 0.001 a 15 s wait takes 15 ms. Children
// started by this task inherit the scale.
void set_time_scale(double scale);
double time_scale();

// Microseconds of system time (scaled: runs 1/scale times faster).
uint64_t now_us();
// Sleeps, scaled.
void sleep_ms(uint64_t ms);
void sleep_us(uint64_t us);
// Real time span of a system time span (for poll and friends).
int64_t real_ms(uint64_t system_ms);

// The generic timer the task protocol's counter operation reads.
constexpr uint64_t Counter_freq = 24000000;  // 24 MHz
uint64_t counter();

}  // namespace kern
