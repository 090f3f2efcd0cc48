/*
 * Formats each message into a fixed stack buffer and hands the line with its level to an
 * atomically replaceable sink, stderr by default.
 */
#include "cmdq_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

// Longest line kept; the rest is cut.
constexpr size_t kLineBytes = 512;

void to_stderr(int, const char *line) { std::fprintf(stderr, "%s\n", line); }

std::atomic<cmdq_log_sink> g_sink{to_stderr};

}  // namespace

// Null selects to_stderr, so cmdq_log can call the loaded sink without a check.
void cmdq_set_log_sink(cmdq_log_sink sink) { g_sink.store(sink ? sink : to_stderr); }

void cmdq_log(int level, const char *format, ...) {
  char line[kLineBytes];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  g_sink.load()(level, line);
}
