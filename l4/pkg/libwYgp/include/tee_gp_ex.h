/* libwYgp_ex: extensions of the GlobalPlatform TEE Internal API for TAs:
 * a coloured console log and a small RPMB API over the TA's own RPMB
 * region in the storage server.
 *
 * TEE_LogPrintf and TEE_LogvPrintf print one line on standard output:
 * ESC "[1;31m [TEE] ", the formatted text, ESC "[0m", the whole cut at 511
 * characters (a long text loses its colour reset). The text is printed as
 * it came out of the formatting: a percent sign in it stays. A null format
 * ends the TA as a crash does (TEE_Panic(TEE_ERROR_BAD_PARAMETERS)).
 *
 * The RPMB calls always address the TA's region from its block 1 on (block
 * 0 is never read or written through them), at most 16 KiB per call. Each
 * writes its result to *result as well (when result is not null):
 * TEE_ERROR_BAD_PARAMETERS for a null buffer or a size above 16 KiB, with
 * no storage call; TEE_ERROR_GENERIC when the storage call fails (its own
 * code is only logged). */
#ifndef TEE_GP_EX_H
#define TEE_GP_EX_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest transfer of one RPMB call. */
#define TEE_RPMB_MAX_DATA 0x4000u

/* The session of the RPMB calls: not used. */
typedef void *TEE_RpmbSession;

void TEE_LogPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void TEE_LogvPrintf(const char *format, va_list ap);

/* 0; they do nothing. */
uint32_t TEE_RpmbOpenSession(TEE_RpmbSession *session);
uint32_t TEE_RpmbCloseSession(TEE_RpmbSession session);

uint32_t TEE_RpmbReadData(TEE_RpmbSession session, void *buf, uint32_t size, uint32_t *result);
uint32_t TEE_RpmbWriteData(TEE_RpmbSession session, const void *buf, uint32_t size, uint32_t *result);

#ifdef __cplusplus
}
#endif

#endif
