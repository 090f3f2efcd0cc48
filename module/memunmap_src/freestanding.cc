// What the compiler may call in a freestanding image: the module image
// links no C library, so it carries these itself. Only the image links
// this file; the library form of the module uses the host's.
#include <stddef.h>

extern "C" {

void *memset(void *dst, int c, size_t n) {
  volatile unsigned char *d = static_cast<unsigned char *>(dst);
  while (n--) *d++ = static_cast<unsigned char>(c);
  return dst;
}

void *memcpy(void *dst, const void *src, size_t n) {
  volatile unsigned char *d = static_cast<unsigned char *>(dst);
  const volatile unsigned char *s = static_cast<const unsigned char *>(src);
  while (n--) *d++ = *s++;
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  volatile unsigned char *d = static_cast<unsigned char *>(dst);
  const volatile unsigned char *s = static_cast<const unsigned char *>(src);
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    d += n;
    s += n;
    while (n--) *--d = *--s;
  }
  return dst;
}

int memcmp(const void *a, const void *b, size_t n) {
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}

}  // extern "C"
