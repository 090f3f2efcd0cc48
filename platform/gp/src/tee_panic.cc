// TEE_Panic: the TA ends as a crash does (tee_panic.h).
#include "tee_panic.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void TEE_Panic(uint32_t code) {
  char line[48];
  int n = snprintf(line, sizeof(line), "TEE_Panic(0x%08x)\n", code);
  if (n > 0) (void)!::write(STDERR_FILENO, line, size_t(n));
  raise(SIGSEGV);
  // A handler that returned, or none that catches it: the TA still ends.
  abort();
}
