// The start gates of the gateway.
#include "start_gates.h"

namespace {
Token_gate g_boot_request_gate, g_boot_done_gate;
}  // namespace

Token_gate &boot_request_gate() { return g_boot_request_gate; }
Token_gate &boot_done_gate() { return g_boot_done_gate; }

bool init_start_gates() {
  if (!g_boot_request_gate.init(true) || !g_boot_done_gate.init(true)) return false;
  // Each gate is made with its token and drained here, so the next take() blocks until another
  // thread calls release().
  g_boot_request_gate.take();
  g_boot_done_gate.take();
  return true;
}
