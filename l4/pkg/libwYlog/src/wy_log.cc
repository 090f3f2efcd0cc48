// The log library: threshold from the kernel info page, a bounded line, the
// kernel's encipher path or the plain path.
#include "wy_log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/kip.h"

namespace {

constexpr size_t Line_buf = 512;
constexpr size_t Line_max = 448;   // 447 characters and the NUL
constexpr size_t Emsg_max = 515;   // 514 characters and the NUL

// Whole lines go to standard output in one write each, so that lines of
// concurrent threads do not interleave.
void print(const char *s) {
  size_t n = strlen(s);
  while (n) {
    ssize_t w = ::write(STDOUT_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}

void log_va(uint32_t level, const char *format, va_list ap) {
  // (1) Threshold, read afresh.
  uint64_t cfg = kern::kip_config();
  uint32_t threshold = uint32_t((cfg & kern::Kip_cfg::Log_mask) >> kern::Kip_cfg::Log_shift);
  if (level < threshold) return;
  wy_pf_log_vprint(__kestron_encrypted_flags & 1, format, ap);
}

}  // namespace

extern "C" void wy_pf_log_vprint(int encrypt, const char *format, va_list ap) {
  // (2) Format into a cleared buffer, at most 448 bytes.
  char line[Line_buf];
  memset(line, 0, sizeof(line));
  int n = vsnprintf(line, Line_max, format, ap);
  if (n < 0) return;

  // (3) Kernel path: the kernel enciphers the line into a second buffer.
  if ((kern::kip_config() & kern::Kip_cfg::Log_encrypt) && encrypt) {
    char out[Line_buf];
    memset(out, 0, sizeof(out));
    kern::Utcb *u = kern::utcb();
    u->mr[0] = kern::Task_op::Log_encrypt;
    u->mr[1] = reinterpret_cast<uint64_t>(out);
    u->mr[2] = Line_max;
    u->mr[3] = reinterpret_cast<uint64_t>(line);
    u->mr[4] = uint64_t(n < int(Line_max - 1) ? n : int(Line_max - 1));
    kern::ipc_call(kern::own_task(), kern::Msg_tag(kern::Proto::Task, 5));
    out[Line_max - 1] = '\0';
    print(out);
    return;
  }

  // (4) Plain path: a line of exactly 447 characters ends in a newline.
  if (n == int(Line_max - 1) && line[Line_max - 2] != '\n') line[Line_max - 2] = '\n';
  print(line);
}

extern "C" void wy_pf_log_msg(uint32_t level, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  log_va(level, format, ap);
  va_end(ap);
}

extern "C" void wy_pf_emsg(uint32_t code, const char *format, ...) {
  char text[Emsg_max];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  wy_pf_log_msg(WY_LOG_ERROR, "<ecode>[#%x]%s\n", code, text);
}
