// The result record's texts, the log helpers and the APDU helpers
// (opgp_result.h).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opgp_internal.h"
#include "wy_log.h"

namespace {

// Builds the result records that the library's functions return, and provides logging and APDU
// helpers. A failure starts as a code, or as a status word that fail_sw turns into one;
// OPGP_stringify_error finds its text and fail copies that into the record. exchange sends a
// command and splits off the status word without judging it, which is left to expect_9000. Texts
// that contain a number from the code are formatted in a buffer per thread, so such a pointer
// holds only until the next formatted text on that thread.
struct Text {
  int64_t code;
  const char *text;
};

// Every fixed text, by code: the library's codes, then the ISO 7816 status
// words, then the status words with the meaning of their command.
const Text Texts[] = {
    {OPGP_ERROR_UNRECOGNIZED_APDU_COMMAND,
     "A APDU command can't be recognized as a valid T=0 protocol Case 1-4 ISO7816-4 APDU"},
    {OPGP_ERROR_CARD_CRYPTOGRAM_VERIFICATION, "The verification of the card cryptogram failed."},
    {OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE, "The command is too large for secure messaging."},
    {OPGP_ERROR_COMMAND_TOO_LARGE, "The command data is too large."},
    {OPGP_ERROR_INSUFFICIENT_BUFFER, "A used buffer is too small."},
    {OPGP_ERROR_MORE_APPLICATION_DATA, "More data is available than the given entries can hold."},
    {OPGP_ERROR_INVALID_AID, "An AID must not be longer than 16 bytes."},
    {OPGP_ERROR_INVALID_KEY_VERSION, "The key version is not valid."},
    {OPGP_ERROR_INVALID_KEY_INDEX, "The key index is not valid."},
    {OPGP_ERROR_INVALID_LIFE_CYCLE_STATE, "The life cycle state is not valid."},
    {OPGP_ERROR_INVALID_SECURITY_LEVEL, "The security level is not valid."},
    {OPGP_ERROR_NO_SECURE_MESSAGING, "Secure messaging is not supported for this protocol and security level."},
    {OPGP_ERROR_INVALID_KEY_TYPE, "The key type is not supported."},
    {OPGP_ERROR_INVALID_LOAD_FILE, "The load file is not valid."},
    {OPGP_ERROR_MORE_KEY_INFORMATION_DATA,
     "More key information templates are available than the given entries can hold."},
    {OPGP_ERROR_SECURE_CHANNEL_NOT_OPEN, "The secure channel is not open."},
    {OPGP_ERROR_VALIDATION_FAILED, "A validation has failed."},
    {OPGP_ERROR_HOST_CRYPTOGRAM_CALCULATION, "The host cryptogram could not be calculated."},
    {OPGP_ERROR_INVALID_CHALLENGE, "The challenge of the card is not valid."},
    {OPGP_ERROR_INVALID_SEQUENCE_COUNTER, "The sequence counter is not valid."},
    {OPGP_ERROR_INVALID_KEY_DATA, "The key data is not valid."},
    {OPGP_ERROR_VALIDATION_C_MAC, "The validation of the C-MAC has failed."},
    {OPGP_ERROR_VALIDATION_R_MAC, "The validation of the R-MAC has failed."},
    {OPGP_ERROR_INVALID_SIGNATURE, "The signature is not valid."},
    {OPGP_ERROR_INVALID_KEY_CHECK_VALUE, "The key check value does not match."},
    {OPGP_ERROR_INVALID_DERIVATION, "The key derivation method is not supported."},
    {OPGP_ERROR_INVALID_RESPONSE_DATA, "The response of the command was invalid."},
    {OPGP_ERROR_CRYPT, "OPGP_ERROR_CRYPT failed!!!"},
    {OPGP_ERROR_SCP03_SECURITY_LEVEL_3_NOT_SUPPORTED, "SCP03 with security level 3 is not supported."},

    {0x80206283, "6283: Selected file invalidated."},
    {0x80206285, "6285: Selected file in termination state."},
    {0x80206310, "6310: More data available."},
    {0x80206400, "6400: No specific diagnosis."},
    {0x80206581, "6581: Memory failure."},
    {0x80206700, "6700: Wrong length in Lc."},
    {0x80206881, "6881: Logical channel not supported or not active."},
    {0x80206882, "6882: Secure messaging not supported."},
    {0x80206982, "6982: Security status not satisfied."},
    {0x80206985, "6985: Conditions of use not satisfied."},
    {0x80206A80, "6A80: Wrong data."},
    {0x80206A81, "6A81: Function not supported."},
    {0x80206A82, "6A82: File not found."},
    {0x80206A84, "6A84: Not enough memory space."},
    {0x80206A86, "6A86: Incorrect parameters (P1,P2)."},
    {0x80206A88, "6A88: Referenced data not found."},
    {0x80206B00, "6B00: Wrong parameters (P1,P2)."},
    {0x80206D00, "6D00: Instruction code not supported or invalid."},
    {0x80206E00, "6E00: Class not supported."},
    {0x80206F74, "6F74: No precise diagnosis."},
    {0x80209000, "9000: Success."},
    {0x80209484, "9484: Algorithm not supported."},
    {0x80209485, "9485: Invalid key check value."},

    {0x80216283, "6283: Card life cycle state is CM_LOCKED."},
    {0x80216300, "6300: Authentication of the host cryptogram failed."},
    {0x80216985, "6985: The application to be selected is locked."},
    {0x80216999, "6999: The application could not be selected."},
    {0x80216A80, "6A80: The data of the command is not valid for this command."},
    {0x80216A81, "6A81: The card is locked or the command is not allowed in its life cycle state."},
    {0x80216A82, "6A82: The application to be selected could not be found."},
    {0x80216A86, "6A86: The parameters P1 and P2 are not valid for this command."},
};

// Formatted texts; one buffer per thread.
thread_local char t_formatted[OPGP_ERROR_MESSAGE_LEN];

// The characters kept of one message of OPGP_log_Msg; the rest is cut off. The buffer there has
// one more for the terminator.
constexpr size_t Log_msg_max = 160;

// Copies the text, cut to the field's size, so a record stays valid after the per-thread buffer is
// reused. The "%s" keeps percent signs in the text literal.
void set_text(OPGP_RESULT_STATUS *s, const char *text) {
  snprintf(s->errorMessage, sizeof(s->errorMessage), "%s", text);
}

}  // namespace

namespace Opgp {

OPGP_RESULT_STATUS ok() {
  OPGP_RESULT_STATUS s{};
  s.errorStatus = OPGP_ERROR_STATUS_SUCCESS;
  s.errorCode = OPGP_ERROR_SUCCESS;
  set_text(&s, "Success");
  return s;
}

OPGP_RESULT_STATUS fail(int64_t code, const char *text) {
  OPGP_RESULT_STATUS s{};
  s.errorStatus = OPGP_ERROR_STATUS_FAILURE;
  s.errorCode = code;
  set_text(&s, text);
  return s;
}

// Two codes get short texts of their own here; others are looked up. The returned pointer may be
// the per-thread buffer, which is copied at once.
OPGP_RESULT_STATUS fail(int64_t code) {
  if (code == OPGP_ERROR_ENOMEM) return fail(code, "ENOMEM");
  if (code == OPGP_ERROR_TRANSMIT) return fail(code, "TRANSMIT_ERROR");
  return fail(code, OPGP_stringify_error(code));
}

// The same word can give two texts: 6A82 becomes 0x80206A82, "File not found", or with
// `command_meaning` 0x80216A82, the application that could not be found.
OPGP_RESULT_STATUS fail_sw(uint32_t sw, bool command_meaning) {
  int64_t prefix = command_meaning ? OPGP_ISO7816_ERROR_COMMAND_PREFIX : OPGP_ISO7816_ERROR_PREFIX;
  return fail(prefix | (sw & 0xFFFF));
}

OPGP_RESULT_STATUS exchange(uint64_t channel, GP211_SECURITY_INFO *info, const uint8_t *cmd, uint32_t len,
                            Answer *a) {
  uint8_t rsp[Response_room + 2];
  uint32_t n = Response_room;
  OPGP_RESULT_STATUS s = OPGP_send_APDU(channel, info, cmd, len, rsp, &n);
  if (failed(s)) return s;
  // The count includes the status word, so fewer than 2 bytes cannot be an answer, and `n - 2`
  // below would wrap. With the upper limit, at most 254 data bytes are copied.
  if (n < 2 || n > Response_room) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
  a->len = n - 2;
  a->sw = get_short(rsp, n - 2);
  memcpy(a->data, rsp, a->len);
  // Success means only that a well-formed answer came back; the card may still have refused the
  // command in `sw`. When exchange fails, `*a` is left as it was.
  return ok();
}

// Any other word is a failure here, including 61xx and warnings such as 6283, and gets its general
// meaning.
OPGP_RESULT_STATUS expect_9000(const Answer &a) { return a.sw == 0x9000 ? ok() : fail_sw(a.sw); }

}  // namespace Opgp

extern "C" {

// Exact codes are searched first, then families whose low bits carry a number. A new fixed text in
// the table thus takes precedence over the formatted ones.
const char *OPGP_stringify_error(int64_t errorCode) {
  if (errorCode == OPGP_ERROR_SUCCESS) return "OPGP_ERROR_SUCCESS";
  for (const Text &t : Texts)
    if (t.code == errorCode) return t.text;
  // The low byte is the length the card wants: 0x80206C10 gives "Exact length: 0x10".
  if ((errorCode & ~int64_t(0xFF)) == 0x80206C00) {
    snprintf(t_formatted, sizeof(t_formatted), "Wrong length Le: Exact length: 0x%02lX",
             static_cast<unsigned long>(errorCode & 0xFF));
    return t_formatted;
  }
  if ((errorCode & ~int64_t(0xFF)) == 0x80206100) {
    snprintf(t_formatted, sizeof(t_formatted), "Number of response bytes still available: 0x%02lX",
             static_cast<unsigned long>(errorCode & 0xFF));
    return t_formatted;
  }
  // The mask leaves out the low 20 bits, so status words of both prefixes match: 0x80216D00 is not
  // in the table and is shown as 0x6D00.
  if ((errorCode & ~int64_t(0xFFFFF)) == 0x80200000) {
    snprintf(t_formatted, sizeof(t_formatted), "Unknown ISO7816 error: 0x%04lX",
             static_cast<unsigned long>(errorCode & 0xFFFF));
    return t_formatted;
  }
  return "Unknown Error";
}

void OPGP_log_Msg(const char *format, ...) {
  char line[Log_msg_max + 1];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof(line), format, ap);
  va_end(ap);
  // The newline is added after the cut, so a shortened message still ends its line. The finished
  // text is passed as an argument, not as a format, so percent signs in it are not read again.
  wy_pf_log_msg(WY_LOG_INFO, "%s\n", line);
}

void OPGP_log_Start(const char *msg, const char *file, int line) {
  // Null strings are replaced by empty ones, since "%s" with a null pointer is undefined.
  OPGP_log_Msg("+%s/%s:%d : start", msg ? msg : "", file ? file : "", line);
}

void OPGP_log_End(const char *msg, const char *file, int line, OPGP_RESULT_STATUS status) {
  // `status` is passed by value, so the terminator goes into this function's copy and the caller's
  // record is unchanged.
  status.errorMessage[OPGP_ERROR_MESSAGE_LEN] = 0;
  OPGP_log_Msg(" -%s/%s:%d : end status %d, error code(0x%0X): %s", msg ? msg : "", file ? file : "", line,
               int(status.errorStatus), unsigned(status.errorCode), status.errorMessage);
}

// Allocates a line to fit instead of using OPGP_log_Msg, whose limit would cut long dumps. A null
// buffer logs the prefix alone.
void OPGP_log_Hex(const char *prefix, const void *buffer, uint32_t length) {
  if (!prefix) prefix = "";
  if (!buffer) length = 0;
  size_t plen = strlen(prefix);
  auto *line = static_cast<char *>(malloc(plen + 2 * size_t(length) + 1));
  if (!line) {
    wy_pf_log_msg(WY_LOG_INFO, "%sLOG ERROR: Could not allocate log buffer.\n", prefix);
    return;
  }
  memcpy(line, prefix, plen);
  const auto *b = static_cast<const uint8_t *>(buffer);
  // Each call writes two digits and a terminator, which the next pair overwrites. Prefix "K=" with
  // bytes 0A FF takes 2 + 4 + 1 characters and gives "K=0AFF".
  for (uint32_t i = 0; i < length; ++i) snprintf(line + plen + 2 * i, 3, "%02X", b[i]);
  // Needed for an empty buffer, where the loop writes nothing and the prefix was copied without
  // its terminator.
  line[plen + 2 * size_t(length)] = 0;
  wy_pf_log_msg(WY_LOG_INFO, "%s\n", line);
  free(line);
}

// A length byte of 00 stands for 256, as in the Le of a short APDU; other values stand for
// themselves.
uint32_t convert_byte(uint8_t b) { return b == 0 ? 256 : b; }

// High byte first: 90 00 gives 0x9000. It reads `position` and the byte after it without a check,
// so the caller must ensure both exist.
uint32_t get_short(const uint8_t *buffer, uint32_t position) {
  return uint32_t(buffer[position]) << 8 | buffer[position + 1];
}

// Reads one element with a one-byte tag and a one-byte length, and returns the bytes it took so
// that a caller can step to the next. 4F 02 A0 00 gives tag 4F, length 2 and a return of 4; bytes
// after the element are ignored.
int read_TLV(const uint8_t *buffer, uint32_t length, OPGP_TLV *tlv) {
  if (!buffer || !tlv || length < 2) return -1;
  uint8_t n = buffer[1];
  // Lengths from 128 up would need the longer coding, which is not read here. A value running past
  // the buffer is refused too, before `tlv` is written.
  if (n >= 128 || uint64_t(n) + 2 > length) return -1;
  tlv->tag = buffer[0];
  tlv->length = n;
  memcpy(tlv->value, buffer + 2, n);
  return 2 + n;
}

}  // extern "C"
