// The framework side's clock: every time-out and sleep of the framework
// kernel, its programs and its normal-world client runs on one monotonic
// clock whose rate a test can raise. With a scale of 0.001 a 10 s wait takes
// 10 ms. The kernel hands its scale to every program it starts.
#pragma once

#include <cstdint>

namespace fwk::clock {

void set_scale(double scale);
double scale();
// Nanoseconds of system time (scaled).
uint64_t now_ns();
// Sleeps `ns` of system time.
void sleep_ns(uint64_t ns);
// Real milliseconds of a system-time span, rounded up; -1 for Infinite.
int real_ms(uint32_t system_ms);
// Counter ticks at this frequency.
constexpr uint64_t Counter_freq = 13000000;  // 13 MHz
uint64_t counter();

// The environment variable that carries the scale to started programs.
constexpr const char *Scale_env = "HTEE_TIME_SCALE";
// Reads the scale from the environment, once.
void adopt_env();

}  // namespace fwk::clock
