// The stand-in's own log lines (it is outside the TEE): standard error,
// prefixed "[nw] ".
#pragma once

namespace nw {
void log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
}
