// The driver's time, sleeps, traces and log line.
#include <cstdarg>

#include "drv_internal.h"
#include "hsee_counter.h"
#include "kern/kip.h"
#include "wy_log.h"

namespace {

// count / frequency, 0 for a frequency of 0.
unsigned long long trace_stamp() {
  uint32_t freq = hsee::cntfrq();
  return freq ? (unsigned long long)(hsee::cntvct() / freq) : 0;
}

}  // namespace

extern "C" {

HSEE_EXPORT void hsee_msleep(uint32_t ms) { kern::sleep_ms(ms); }

HSEE_EXPORT void hsee_get_system_time(uint32_t out[2]) {
  uint64_t us = kern::kip_clock();
  out[0] = uint32_t(us / 1000000);
  out[1] = uint32_t(us / 1000 % 1000);
}

HSEE_EXPORT uint64_t hsee_drv_get_cntvct(void) { return hsee::cntvct(); }
HSEE_EXPORT uint32_t hsee_drv_get_cntfrq(void) { return hsee::cntfrq(); }

HSEE_EXPORT void hsee_printf_va(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  wy_pf_log_vprint(1, fmt, ap);  // whatever the process asked for
  va_end(ap);
}

HSEE_EXPORT void hsee_trace_start(const char *name) {
  hsee_printf_va("%s:%llu:Drv_%s\n", "hsee_trace_start", trace_stamp(), name);
}

HSEE_EXPORT void hsee_trace_end(void) {
  hsee_printf_va("%s:%llu:Drv_end\n", "hsee_trace_end", trace_stamp());
}

}  // extern "C"
