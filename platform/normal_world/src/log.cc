#include "nw/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace nw {

void log(const char *fmt, ...) {
  char line[512] = "[nw] ";
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line + 5, sizeof(line) - 5, fmt, ap);
  va_end(ap);
  // One write per line, so that lines of several threads stay whole.
  size_t n = 0;
  while (line[n]) ++n;
  (void)!::write(STDERR_FILENO, line, n);
}

}  // namespace nw
