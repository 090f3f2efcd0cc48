// Secure messaging of libsecelem (se_secure_channel.h): a command wrapped
// for the card, the R-MAC of a response, and OPGP_send_APDU, through which
// every command of the secure channel and of the card library goes.
#include <cstdlib>
#include <cstring>

#include "opgp_internal.h"
#include "se_crypto.h"
#include "se_wipe.h"
#include "utee_se.h"
#include "wy_log.h"

using namespace Opgp;

namespace {

// The largest command OPGP_send_APDU sends: a short command of 255 data
// bytes with Lc and Le, and one more byte.
constexpr uint32_t Wrapped_room = 261;
constexpr uint32_t Mac_len = 8;
constexpr uint8_t Cla_secure_messaging = 0x04;

enum Apdu_case { Case_none = 0, Case_1 = 1, Case_2 = 2, Case_3 = 3, Case_4 = 4 };

// The ISO 7816-4 case of a short command, and its Lc (cases 3 and 4).
Apdu_case classify(const uint8_t *apdu, uint32_t len, uint32_t *lc) {
  *lc = 0;
  if (len == 4) return Case_1;
  if (len == 5) return Case_2;
  if (len < 6) return Case_none;
  *lc = convert_byte(apdu[4]);
  if (len == *lc + 5) return Case_3;
  if (len == *lc + 6) return Case_4;
  return Case_none;
}

bool is_rmac_level(uint8_t level) { return level == 0x10 || level == 0x11 || level == 0x13; }

}  // namespace

extern "C" {

OPGP_RESULT_STATUS wrap_command(const uint8_t *apduCommand, uint32_t apduCommandLength, uint8_t *wrappedApduCommand,
                                uint32_t *wrappedApduCommandLength, GP211_SECURITY_INFO *secInfo) {
  if (!apduCommand || !wrappedApduCommand || !wrappedApduCommandLength) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  const uint32_t len = apduCommandLength, room = *wrappedApduCommandLength;
  wy_pf_log_msg(WY_LOG_DEBUG, "[%s-%d] APDU LENG:%d, out length = %d\n", __func__, __LINE__, int(len), int(room));
  // (1) Room for the command as it is.
  if (room < len) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  // (2) No session, or level 0: the command itself.
  if (!secInfo || secInfo->securityLevel == 0) {
    memcpy(wrappedApduCommand, apduCommand, len);
    *wrappedApduCommandLength = len;
    return ok();
  }
  const uint8_t level = secInfo->securityLevel, protocol = secInfo->secureChannelProtocol;
  // (3) Its case; Le set aside in cases 2 and 4.
  uint32_t lc = 0;
  Apdu_case c = classify(apduCommand, len, &lc);
  if (c == Case_none) return fail(OPGP_ERROR_UNRECOGNIZED_APDU_COMMAND);
  const bool has_le = c == Case_2 || c == Case_4;
  const uint8_t le = has_le ? apduCommand[len - 1] : 0;
  // (4) The size the level allows, the command without its Le.
  const uint32_t body = c == Case_4 ? len - 1 : len;
  if ((level == 0x01 || level == 0x11) && body >= 261) return fail(OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE);
  if ((level == 0x03 || level == 0x13) && body > (protocol == SE_SCP03 ? 244u : 252u))
    return fail(OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE);
  // (5) The new Lc: the data (at level 0x03 padded to a multiple of 16)
  // and the MAC. It must fit its byte.
  uint32_t data_len = (c == Case_3 || c == Case_4) ? lc : 0;
  uint32_t field = data_len;
  if (level == 0x03 && data_len % 16) field += 16 - data_len % 16;
  const uint32_t new_lc = field + Mac_len;
  if (new_lc > 255) return fail(OPGP_ERROR_COMMAND_SECURE_MESSAGING_TOO_LARGE);
  // (6) A C-MAC is written with SCP03 at levels 0x01 and 0x03 only; a
  // command reshaped for another would go out with 8 bytes nobody wrote.
  if (protocol != SE_SCP03 || (level != 0x01 && level != 0x03)) return fail(OPGP_ERROR_NO_SECURE_MESSAGING);
  // (7) Room for the wrapped command.
  const uint32_t wrapped_len = 5 + new_lc + (has_le ? 1 : 0);
  wy_pf_log_msg(WY_LOG_DEBUG, "[%s-%d] wrappedLength = %d\n", __func__, __LINE__, int(wrapped_len));
  if (room < wrapped_len) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);

  // (8) Header with the secure messaging bit, the new Lc, the data.
  uint8_t *out = wrappedApduCommand;
  memmove(out, apduCommand, 4);
  out[0] |= Cla_secure_messaging;
  out[4] = uint8_t(new_lc);
  wy_pf_log_msg(WY_LOG_DEBUG, "[%s-%d] apduCommandLength = %d\n", __func__, __LINE__, int(len));
  if (data_len) {
    if (level == 0x03) {
      // (8A) Padded with 80 00.. and enciphered under the encryption key,
      // zero IV.
      uint8_t plain[256] = {};
      memcpy(plain, apduCommand + 5, data_len);
      if (field != data_len) plain[data_len] = 0x80;
      static const uint8_t zero_iv[16] = {};
      uint32_t n = field;
      wy_pf_log_msg(WY_LOG_DEBUG, "[%s-%d] encryptionLength = %d\n", __func__, __LINE__, int(field));
      int r = AES_CBC(secInfo->encryptionSessionKey, zero_iv, plain, field, out + 5, &n);
      se_wipe(plain, sizeof(plain));
      if (r != 0 || n != field) return fail(OPGP_ERROR_CRYPT);
    } else {
      memmove(out + 5, apduCommand + 5, data_len);
    }
  }
  // (8B) The C-MAC over the last one and the command up to the MAC field.
  wy_pf_log_msg(WY_LOG_DEBUG, "[%s-%d] begin mac \n", __func__, __LINE__);
  uint8_t mac[16];
  OPGP_RESULT_STATUS s =
      calculate_CMAC_aes(secInfo->C_MACSessionKey, out, 5 + field, secInfo->lastC_MAC, mac);
  if (failed(s)) return s;
  wy_pf_log_msg(WY_LOG_DEBUG, "[%s-%d] after mac \n", __func__, __LINE__);
  memcpy(secInfo->lastC_MAC, mac, 16);
  memcpy(out + 5 + field, mac, Mac_len);
  // (8C) Le back in its place.
  if (has_le) out[5 + new_lc] = le;
  *wrappedApduCommandLength = wrapped_len;
  wy_pf_log_msg(WY_LOG_DEBUG, "[%s-%d] *wrappedApduCommandLength = %d\n", __func__, __LINE__, int(wrapped_len));
  return ok();
}

OPGP_RESULT_STATUS GP211_calculate_R_MAC(const uint8_t *apduCommand, uint32_t apduCommandLength,
                                         const uint8_t *responseData, uint32_t responseDataLength,
                                         uint8_t mac[8], GP211_SECURITY_INFO *secInfo) {
  if (!apduCommand || !responseData || !secInfo) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  uint32_t lc = 0;
  Apdu_case c = classify(apduCommand, apduCommandLength, &lc);
  if (c == Case_none) return fail(OPGP_ERROR_UNRECOGNIZED_APDU_COMMAND);
  if (responseDataLength < Mac_len + 2) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
  const uint32_t rdata = responseDataLength - Mac_len - 2;
  // Header, Lc, data, Li, response data, status word.
  const uint64_t total = 4 + 1 + uint64_t(lc) + 1 + rdata + 2;
  auto *buf = static_cast<uint8_t *>(malloc(size_t(total)));
  if (!buf) return fail(OPGP_ERROR_ENOMEM);
  uint8_t *p = buf;
  memcpy(p, apduCommand, 4);
  p += 4;
  *p++ = uint8_t(lc);
  if (lc) memcpy(p, apduCommand + 5, lc);
  p += lc;
  *p++ = uint8_t(rdata);
  if (rdata) memcpy(p, responseData, rdata);
  p += rdata;
  memcpy(p, responseData + responseDataLength - 2, 2);
  uint8_t out[8];
  uint32_t n = sizeof(out);
  // The last R-MAC is the IV (its first 8 bytes).
  int r = TDES_MAC(secInfo->R_MACSessionKey, secInfo->lastR_MAC, buf, uint32_t(total), out, &n);
  free(buf);
  if (r != 0) return fail(OPGP_ERROR_CRYPT);
  memcpy(mac, out, 8);
  return ok();
}

OPGP_RESULT_STATUS GP211_check_R_MAC(const uint8_t *apduCommand, uint32_t apduCommandLength,
                                     const uint8_t *responseData, uint32_t responseDataLength,
                                     GP211_SECURITY_INFO *secInfo) {
  if (!secInfo || !is_rmac_level(secInfo->securityLevel)) return ok();
  uint32_t lc;
  if (!apduCommand || classify(apduCommand, apduCommandLength, &lc) == Case_none)
    return fail(OPGP_ERROR_UNRECOGNIZED_APDU_COMMAND);
  // The R-MAC and the status word must be there before anything is read.
  if (!responseData || responseDataLength < Mac_len + 2) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
  uint8_t mac[8];
  OPGP_RESULT_STATUS s =
      GP211_calculate_R_MAC(apduCommand, apduCommandLength, responseData, responseDataLength, mac, secInfo);
  if (failed(s)) return s;
  if (memcmp(mac, responseData + responseDataLength - 2 - Mac_len, Mac_len) != 0)
    return fail(OPGP_ERROR_VALIDATION_R_MAC);
  memset(secInfo->lastR_MAC, 0, sizeof(secInfo->lastR_MAC));
  memcpy(secInfo->lastR_MAC, mac, Mac_len);
  return ok();
}

OPGP_RESULT_STATUS OPGP_send_APDU(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t *capdu,
                                  uint32_t capduLength, uint8_t *rapdu, uint32_t *rapduLength) {
  if (!rapdu || !rapduLength) return fail(OPGP_ERROR_INSUFFICIENT_BUFFER);
  uint8_t wrapped[Wrapped_room];
  uint32_t wrapped_len = sizeof(wrapped);
  OPGP_RESULT_STATUS s = wrap_command(capdu, capduLength, wrapped, &wrapped_len, secInfo);
  if (failed(s)) return s;
  uint64_t n = *rapduLength;
  uint32_t r = utee_se_channel_transmit(channel, wrapped, wrapped_len, rapdu, &n);
  if (r != 0) {
    WY_LOG_ERR("utee_se_channel_transmit failed, ret = %#x\n", r);
    return fail(OPGP_ERROR_TRANSMIT);
  }
  *rapduLength = uint32_t(n);
  return GP211_check_R_MAC(capdu, capduLength, rapdu, *rapduLength, secInfo);
}

TEE_Result secure_channel_transmit(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t *command,
                                   uint32_t commandLen, uint8_t *response, uint32_t *responseLen) {
  OPGP_RESULT_STATUS s = OPGP_send_APDU(channel, secInfo, command, commandLen, response, responseLen);
  return failed(s) ? TEE_Result(uint64_t(s.errorCode)) : 0;
}

int secure_channel_encryptdata(GP211_SECURITY_INFO *secInfo, const uint8_t *data, uint32_t dataLen, uint8_t *out,
                               uint32_t *outLen) {
  if (dataLen % 8) {
    WY_LOG_ERR("input_len error!!!\n");
    return -2;
  }
  // SCP_X derives no data-encryption key: an all-zero one is no key.
  static const uint8_t unset[16] = {};
  if (!secInfo || memcmp(secInfo->dataEncryptionSessionKey, unset, sizeof(unset)) == 0) {
    WY_LOG_ERR("secInfo or dataEncryptionSessionKey are null!!!\n");
    return -3;
  }
  return DES3_ECB(secInfo->dataEncryptionSessionKey, data, dataLen, out, outLen);
}

int64_t send_initinate_update(uint64_t channel) {
  const uint8_t cmd[14] = {0x80, 0x50, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
  uint8_t rsp[256];
  uint32_t n = sizeof(rsp);
  return OPGP_send_APDU(channel, nullptr, cmd, sizeof(cmd), rsp, &n).errorCode;
}

void secure_channel_close(uint64_t channel) {
  int64_t r = send_initinate_update(channel);
  if (r != 0) WY_LOG_ERR("send_initinate_update error!!! ,ret=%d\n", int(r));
}

}  // extern "C"
