// The module's own string functions: it links no C library.
#include "internal.h"

extern "C" int vq_strlen(const char *s, int maxlen) {
  if (maxlen <= 0) maxlen = 30;
  int n = 0;
  while (n < maxlen && s[n]) ++n;
  return n;
}

extern "C" int vq_strncmp(const char *a, const char *b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) return int8_t(uint8_t(a[i]) - uint8_t(b[i]));
    if (a[i] == 0) return 0;
  }
  return 0;
}
