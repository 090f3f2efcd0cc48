// Inside libsecelem's card library and secure channel: making result
// records, and one APDU exchange with its status word split off.
#pragma once

#include <cstdint>

#include "opgp_result.h"
#include "se_secure_channel.h"

namespace Opgp {

OPGP_RESULT_STATUS ok();
// errorStatus 1, the code and its text.
OPGP_RESULT_STATUS fail(int64_t code);
OPGP_RESULT_STATUS fail(int64_t code, const char *text);
// A status word as 0x8020xxxx, or 0x8021xxxx for a command meaning.
OPGP_RESULT_STATUS fail_sw(uint32_t sw, bool command_meaning = false);
inline bool failed(const OPGP_RESULT_STATUS &s) { return s.errorStatus != OPGP_ERROR_STATUS_SUCCESS; }

// The response room of the card library's commands.
constexpr uint32_t Response_room = 256;

// One command through OPGP_send_APDU: the response data (without its
// status word) and the status word. A response without a status word is
// an invalid response.
struct Answer {
  uint8_t data[Response_room];
  uint32_t len = 0;
  uint32_t sw = 0;
};
OPGP_RESULT_STATUS exchange(uint64_t channel, GP211_SECURITY_INFO *info, const uint8_t *cmd, uint32_t len,
                            Answer *a);

// Fails unless the answer's status word is 90 00.
OPGP_RESULT_STATUS expect_9000(const Answer &a);

}  // namespace Opgp
