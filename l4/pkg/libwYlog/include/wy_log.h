// libwYlog: the one log function of every TEE program, server and TA.
//
// A line is printed when its level reaches the threshold that the kernel
// publishes in its kernel info page (bits 2-4 of the word at 0x1E0, read at
// every call), cut at 447 characters. When the kernel offers log encryption
// (bit 29) and the process asked for it (bit 0 of __kestron_encrypted_flags)
// the kernel enciphers the line first.
#ifndef WY_LOG_H
#define WY_LOG_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WY_LOG_DEBUG 2
#define WY_LOG_INFO 3
#define WY_LOG_WARN 4
#define WY_LOG_ERROR 5

void wy_pf_log_msg(uint32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void wy_pf_emsg(uint32_t code, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The line of wy_pf_log_msg without its level: at most 447 characters,
// enciphered by the kernel when it offers log encryption and `encrypt` is
// nonzero, else printed as it is (a line of exactly 447 characters ends in
// a newline). For libraries that print lines of their own whatever the
// threshold (the driver libraries' hsee_printf_va, which encipher whenever
// the kernel offers it).
void wy_pf_log_vprint(int encrypt, const char *format, va_list ap);

// Provided by the process (the TA runtime sets bit 0); the layer gives a
// weak default of 0.
extern uint32_t __kestron_encrypted_flags;

#ifdef __cplusplus
}
#endif

// The error-line convention: "[file:line/function]<err>" then the message.
#define WY_LOG_ERR(fmt, ...)                                                           \
  wy_pf_log_msg(WY_LOG_ERROR, "[%s:%d/%s]<err>%s" fmt, wy_log_base_name(__FILE__), __LINE__, \
                __func__, "", ##__VA_ARGS__)

static inline const char *wy_log_base_name(const char *path) {
  const char *b = path;
  for (const char *p = path; *p; ++p)
    if (*p == '/') b = p + 1;
  return b;
}

#endif
