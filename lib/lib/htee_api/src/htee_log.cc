/*
 * Formats a printf-style message into a 1024-byte stack buffer and hands at most 1023 characters
 * to fwk::log_line.
 */
#include "htee_log.h"

#include <stdarg.h>

#include <cstdio>

#include "fwk/sys.h"

extern "C" void htee_log_printf(const char *fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  size_t len = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
  fwk::log_line(line, len);
}
