/* The GlobalPlatform TEE Internal API library that TAs link, on the host:
 * TEE_Panic.
 *
 * TEE_Panic ends the TA as a crash does. It reports the code on standard
 * error and raises SIGSEGV on the calling thread: the TA runtime's crash
 * handler answers the request in progress with -2, so the TA's caller sees
 * TEE_ERROR_TARGET_DEAD (0xFFFF3024), and the TA ends when the loader tells
 * it to. In a process without that handler the signal ends the process. It
 * never returns. */
#ifndef TEE_PANIC_H
#define TEE_PANIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void TEE_Panic(uint32_t code) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
