// TEE_LogPrintf and TEE_LogvPrintf: one coloured line on standard output.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "gp_ex.h"
#include "tee_panic.h"
#include "wy_log.h"

namespace {

constexpr size_t Line_buf = 512;  // 511 characters and the NUL
constexpr const char *Prefix = "\x1b[1;31m [TEE] ";  // bright red, the tag
constexpr const char *Suffix = "\x1b[0m";            // colour reset
constexpr uint32_t Bad_parameters = 0xFFFF0006;

[[noreturn]] void panic_null_format() {
  WY_LOG_ERR("panic happend the err num is %x \n!!\n", Bad_parameters);
  TEE_Panic(Bad_parameters);
}

void log_va(const char *format, va_list ap) {
  // (2) The text.
  char text[Line_buf];
  memset(text, 0, sizeof(text));
  vsnprintf(text, sizeof(text), format, ap);
  // (3) Prefix, text and suffix, cut as one line; the text is not a format
  // any more.
  char line[Line_buf];
  memset(line, 0, sizeof(line));
  size_t n = 0;
  for (const char *part : {Prefix, static_cast<const char *>(text), Suffix}) {
    size_t len = strnlen(part, sizeof(line) - 1 - n);
    memcpy(line + n, part, len);
    n += len;
  }
  // (4)
  for (const char *p = line; n;) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

}  // namespace

extern "C" {

GP_EX_EXPORT void TEE_LogPrintf(const char *format, ...) {
  if (!format) panic_null_format();  // (1)
  va_list ap;
  va_start(ap, format);
  log_va(format, ap);
  va_end(ap);
}

GP_EX_EXPORT void TEE_LogvPrintf(const char *format, va_list ap) {
  if (!format) panic_null_format();
  log_va(format, ap);
}

}  // extern "C"
