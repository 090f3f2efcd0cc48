/* The result record of libsecelem's card library and secure channel
 * (OPGP_RESULT_STATUS), its codes and texts, the library's log helpers and
 * its small APDU helpers.
 *
 * errorCode: 0; 0x8030xxxx a code of the library (below); 0x8020xxxx an
 * ISO 7816 status word xxxx; 0x8021xxxx a status word with a meaning of its
 * command (SELECT); -10 "ENOMEM"; -11 "TRANSMIT_ERROR"; TEE results
 * (0xFFFFxxxx) where a call's arguments are refused. errorMessage is the text
 * of OPGP_stringify_error, or "Success". */
#ifndef OPGP_RESULT_H
#define OPGP_RESULT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OPGP_ERROR_MESSAGE_LEN 150

typedef struct {
  int64_t errorStatus; /* OPGP_ERROR_STATUS_SUCCESS or OPGP_ERROR_STATUS_FAILURE */
  int64_t errorCode;
  char errorMessage[OPGP_ERROR_MESSAGE_LEN + 1];
} OPGP_RESULT_STATUS;

#define OPGP_ERROR_STATUS_SUCCESS 0
#define OPGP_ERROR_STATUS_FAILURE 1

#define OPGP_ERROR_SUCCESS 0
#define OPGP_ERROR_ENOMEM (-10)
#define OPGP_ERROR_TRANSMIT (-11)

/* The library's own codes. */
#define OPGP_ERROR_UNRECOGNIZED_APDU_COMMAND 0x80301000 /* not a case 1-4 command */
#define OPGP_ERROR_CARD_CRYPTOGRAM_VERIFICATION 0x80302000
#define OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE 0x80303000
#define OPGP_ERROR_COMMAND_TOO_LARGE 0x80303001 /* data over 255 bytes */
#define OPGP_ERROR_INSUFFICIENT_BUFFER 0x80304000
#define OPGP_ERROR_MORE_APPLICATION_DATA 0x80305000 /* GET STATUS: more entries than room */
#define OPGP_ERROR_INVALID_AID 0x80305001           /* an AID over 16 bytes */
#define OPGP_ERROR_INVALID_KEY_VERSION 0x80306000
#define OPGP_ERROR_INVALID_KEY_INDEX 0x80307000
#define OPGP_ERROR_INVALID_LIFE_CYCLE_STATE 0x80308000
#define OPGP_ERROR_INVALID_SECURITY_LEVEL 0x80309000
#define OPGP_ERROR_NO_SECURE_MESSAGING 0x8030A000 /* no C-MAC for this protocol and level */
#define OPGP_ERROR_INVALID_KEY_TYPE 0x8030B000
#define OPGP_ERROR_INVALID_LOAD_FILE 0x8030C000
#define OPGP_ERROR_MORE_KEY_INFORMATION_DATA 0x8030D000 /* more keys than room */
#define OPGP_ERROR_SECURE_CHANNEL_NOT_OPEN 0x8030E000
#define OPGP_ERROR_VALIDATION_FAILED 0x8030F000
#define OPGP_ERROR_HOST_CRYPTOGRAM_CALCULATION 0x8030F002
#define OPGP_ERROR_INVALID_CHALLENGE 0x8030F003
#define OPGP_ERROR_INVALID_SEQUENCE_COUNTER 0x8030F004
#define OPGP_ERROR_INVALID_KEY_DATA 0x8030F005
#define OPGP_ERROR_VALIDATION_C_MAC 0x8030F006
#define OPGP_ERROR_VALIDATION_R_MAC 0x8030F007
#define OPGP_ERROR_INVALID_SIGNATURE 0x8030F008
#define OPGP_ERROR_INVALID_KEY_CHECK_VALUE 0x8030F009
#define OPGP_ERROR_INVALID_DERIVATION 0x8030F00A
#define OPGP_ERROR_INVALID_RESPONSE_DATA 0x8030F00B
#define OPGP_ERROR_CRYPT 0x8030F00C
#define OPGP_ERROR_SCP03_SECURITY_LEVEL_3_NOT_SUPPORTED 0x8030F00E

/* A status word as a code: general, or with its command's meaning. */
#define OPGP_ISO7816_ERROR_PREFIX 0x80200000
#define OPGP_ISO7816_ERROR_COMMAND_PREFIX 0x80210000

/* The text of a code. Formatted texts (6Cxx, 61xx, an unknown status word)
 * are built in a buffer of the calling thread, valid until its next call. */
const char *OPGP_stringify_error(int64_t errorCode);

/* Log helpers, at info level. OPGP_log_Msg: at most 160 characters. */
void OPGP_log_Msg(const char *format, ...) __attribute__((format(printf, 1, 2)));
void OPGP_log_Start(const char *msg, const char *file, int line);
void OPGP_log_End(const char *msg, const char *file, int line, OPGP_RESULT_STATUS status);
/* The bytes as pairs of hex digits after the prefix. Never given key
 * bytes by this library. */
void OPGP_log_Hex(const char *prefix, const void *buffer, uint32_t length);

/* An APDU length byte as a count: 0 means 256. */
uint32_t convert_byte(uint8_t b);
/* The big-endian 16-bit value at buffer[position]. */
uint32_t get_short(const uint8_t *buffer, uint32_t position);

/* One short-form TLV: a tag byte, a length byte below 128, the value. */
typedef struct {
  uint8_t tag;
  uint8_t length;
  uint8_t value[127];
} OPGP_TLV;
/* Reads the TLV at the start of `buffer` (`length` bytes) into *tlv: the
 * bytes it takes (2 + its length), or -1 when there is none, its length
 * byte is 128 or more, or its value runs past `length`. */
int read_TLV(const uint8_t *buffer, uint32_t length, OPGP_TLV *tlv);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(OPGP_RESULT_STATUS) == 168, "two i64 and the 151-byte message");
static_assert(sizeof(OPGP_TLV) == 129, "tag, length, value");
#endif

#endif
