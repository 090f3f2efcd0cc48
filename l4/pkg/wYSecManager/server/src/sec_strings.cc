// Strings and hexadecimal text.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "sec_utils.h"
#include "wy_log.h"

bool str_is_empty(const char *s) { return !s || !*s; }

// Null equals nothing, not even another null.
bool str_equal(const char *a, const char *b) {
  if (!a || !b) return false;
  size_t n = strlen(a);
  return n == strlen(b) && memcmp(a, b, n) == 0;
}

// Gives the value of one hex digit, 0 to 15, not a character code: 'b' gives 11. `out` may be
// null.
int char_to_ascii(char c, uint8_t *out) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  else {
    WY_LOG_ERR("invalid char '%c' \n", c);
    return -1;
  }
  if (out) *out = uint8_t(v);
  return v;
}

int hex_to_bytes(const char *text, uint8_t *out, uint32_t *out_len) {
  if (!text || !out || !out_len) return -1;
  const size_t digits = strlen(text);
  const uint64_t need = (uint64_t(digits) + 1) / 2;
  // Checked before the first write. A bad digit found later may leave some bytes in out, but
  // *out_len is unchanged.
  if (need > *out_len) return -1;
  uint32_t n = 0;
  for (size_t i = 0; i < digits; i += 2) {
    uint8_t hi, lo = 0;
    if (char_to_ascii(text[i], &hi) < 0) return -1;
    // With an odd count the last digit is the high half of its byte: "ABC" needs (3 + 1) / 2 = 2
    // bytes and gives AB C0.
    if (i + 1 < digits && char_to_ascii(text[i + 1], &lo) < 0) return -1;
    out[n++] = uint8_t(hi << 4 | lo);
  }
  *out_len = n;
  return 0;
}

namespace {
uint8_t digit_or_zero(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
  return 0;
}
}  // namespace

// len counts digits, not bytes, and must be even; text needs no terminator. A bad digit counts as
// 0, so "4G" gives 40.
int hex_to_bytes_unchecked(uint8_t *out, const char *text, uint32_t len) {
  if (!out || !text || len % 2) return -1;
  for (uint32_t i = 0; i < len; i += 2)
    out[i / 2] = uint8_t(digit_or_zero(text[i]) << 4 | digit_or_zero(text[i + 1]));
  return int(len / 2);
}

// out needs 2 * len + 1 bytes for the terminator. The bytes 0F A0 give "0FA0" and the result 4.
int bytes_to_hex(char *out, const uint8_t *data, uint32_t len) {
  if (!out || (!data && len)) return -1;
  static const char Digits[] = "0123456789ABCDEF";
  for (uint32_t i = 0; i < len; ++i) {
    out[2 * i] = Digits[data[i] >> 4];
    out[2 * i + 1] = Digits[data[i] & 0xF];
  }
  out[2 * uint64_t(len)] = '\0';
  return int(2 * len);
}

void hex_dump(const void *data, uint32_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  printf("mem len %x\n", len);
  if (!p) return;
  constexpr uint32_t Per_line = 16;
  for (uint32_t at = 0; at < len; at += Per_line) {
    // The last line may be short: 20 bytes print 16 at 0000000 and 4 at 0000010.
    uint32_t n = len - at < Per_line ? len - at : Per_line;
    printf("%07x:", at);
    for (uint32_t i = 0; i < n; ++i) printf(" %02x", p[at + i]);
    printf("  ");
    // The bytes are unsigned, so isprint never gets a negative value.
    for (uint32_t i = 0; i < n; ++i) putchar(isprint(p[at + i]) ? p[at + i] : '.');
    putchar('\n');
  }
}
