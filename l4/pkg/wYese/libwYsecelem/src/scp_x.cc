// SCP_X, the key agreement of libsecelem's secure channel with the card
// (se_secure_channel.h): the card's point, the shared secret and master
// key, the challenges, the session keys. Every secret lives in a buffer
// that is wiped on every path.
#include <cstring>

#include "opgp_internal.h"
#include "se_crypto.h"
#include "se_wipe.h"
#include "wy_log.h"

using namespace Opgp;

namespace {

constexpr uint8_t Ins_generate_master_key = 0x66;
constexpr uint8_t Ins_exchange_challenge = 0x67;
// The card's answer to GENERATE MASTER KEY: 04 X Y and the status word.
constexpr uint32_t Point_answer = 1 + 32 + 32 + 2;
// The card's answer to EXCHANGE CHALLENGE: the challenge and the status
// word.
constexpr uint32_t Challenge_answer = 8 + 2;
// Derivation constants of the session keys.
constexpr uint8_t Derive_c_mac = 0x06;
constexpr uint8_t Derive_enc = 0x04;

// What follows the shared secret in the master key's digest input: the
// counter 00 00 00 01 and the key's use and length, 88 10.
constexpr uint8_t Master_key_suffix[] = {0x00, 0x00, 0x00, 0x01, 0x88, 0x10};

// One command of the handshake, without secure messaging: the response
// and its length.
OPGP_RESULT_STATUS send_plain(uint64_t channel, const uint8_t *cmd, uint32_t len, uint8_t *rsp, uint32_t *rsp_len) {
  return OPGP_send_APDU(channel, nullptr, cmd, len, rsp, rsp_len);
}

}  // namespace

extern "C" {

OPGP_RESULT_STATUS calculate_scpx_MAC_aes(const uint8_t key[16], const uint8_t *data, uint32_t length,
                                          uint8_t mac[16]) {
  return AES_MAC(key, data, length, mac) == 0 ? ok() : fail(OPGP_ERROR_CRYPT);
}

OPGP_RESULT_STATUS calculate_CMAC_aes(const uint8_t key[16], const uint8_t *data, uint32_t length,
                                      const uint8_t chain[16], uint8_t mac[16]) {
  return AES_CMAC(key, data, length, chain, mac) == 0 ? ok() : fail(OPGP_ERROR_CRYPT);
}

OPGP_RESULT_STATUS get_random(uint8_t *buffer, uint32_t length) {
  return generate_random(buffer, length) == 0 ? ok() : fail(OPGP_ERROR_CRYPT);
}

OPGP_RESULT_STATUS get_SCP_X_SHS(const uint8_t S_ENC[32], const uint8_t S_MAC[32], const uint8_t DEK[32],
                                 const uint8_t cardX[32], const uint8_t cardY[32], uint8_t secret[32]) {
  Se_secret<40> out;
  uint32_t n = out.size();
  if (calculate_ecdh(S_ENC, 32, S_MAC, 32, DEK, 32, cardX, 32, cardY, 32, out.data(), &n) != 0 || n != 32)
    return fail(OPGP_ERROR_CRYPT);
  memcpy(secret, out.data(), 32);
  return ok();
}

OPGP_RESULT_STATUS get_SCP_X_MK(const uint8_t secret[32], uint8_t masterKey[16]) {
  Se_secret<32 + sizeof(Master_key_suffix)> in;
  memcpy(in.data(), secret, 32);
  memcpy(in.data() + 32, Master_key_suffix, sizeof(Master_key_suffix));
  Se_secret<32> digest;
  uint32_t n = digest.size();
  if (calculate_sha256(in.data(), uint32_t(in.size()), digest.data(), &n) != 0) return fail(OPGP_ERROR_CRYPT);
  if (n != 32) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
  memcpy(masterKey, digest.data(), 16);
  return ok();
}

OPGP_RESULT_STATUS create_session_key_SCP_X(const uint8_t masterKey[16], uint8_t constant,
                                            const uint8_t cardChallenge[8], const uint8_t hostChallenge[8],
                                            uint8_t sessionKey[16]) {
  // 11 x 00, the constant, 00, the key's length in bits (00 80), the
  // counter 01, the host challenge, the card challenge.
  uint8_t data[32] = {};
  data[11] = constant;
  data[13] = 0x00;
  data[14] = 0x80;
  data[15] = 0x01;
  memcpy(data + 16, hostChallenge, 8);
  memcpy(data + 24, cardChallenge, 8);
  wy_pf_log_msg(WY_LOG_DEBUG, "[%s-%d] the derivationDatLength = %d.\n", "calculate_cryptogram_SCP_X", __LINE__,
                int(sizeof(data)));
  return calculate_scpx_MAC_aes(masterKey, data, sizeof(data), sessionKey);
}

OPGP_RESULT_STATUS mutual_authentication(uint64_t channel, const uint8_t *baseKey, const uint8_t S_ENC[32],
                                         const uint8_t S_MAC[32], const uint8_t DEK[32], uint8_t keyIndex,
                                         uint8_t secureChannelProtocol, uint8_t secureChannelProtocolImpl,
                                         uint8_t securityLevel, GP211_SECURITY_INFO *secInfo) {
  wy_pf_log_msg(WY_LOG_DEBUG, "mutual_authentication\n");
  if (!S_ENC || !S_MAC || !DEK || !secInfo) return fail(0xFFFF0006, "bad parameters");
  // (1) The key set, and what the session is.
  Se_secret<32> enc, mac, dek;
  memcpy(enc.data(), S_ENC, 32);
  memcpy(mac.data(), S_MAC, 32);
  memcpy(dek.data(), DEK, 32);
  secInfo->securityLevel = securityLevel;
  secInfo->secureChannelProtocol = secureChannelProtocol;
  secInfo->secureChannelProtocolImpl = secureChannelProtocolImpl;

  // (2) The card's point.
  const uint8_t generate[] = {0x80, Ins_generate_master_key, 0x00, 0x00, 0x00};
  uint8_t rsp[256];
  uint32_t n = sizeof(rsp);
  OPGP_RESULT_STATUS s = send_plain(channel, generate, sizeof(generate), rsp, &n);
  if (failed(s)) {
    WY_LOG_ERR("[%s-%d]GENERATE MASTER KEY failed\n", __func__, __LINE__);
    return s;
  }
  if (n < 2) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
  if (get_short(rsp, n - 2) != 0x9000) return fail_sw(get_short(rsp, n - 2));
  if (n != Point_answer || rsp[0] != 0x04) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
  uint8_t card_x[32], card_y[32];
  memcpy(card_x, rsp + 1, 32);
  memcpy(card_y, rsp + 33, 32);

  // (3) The shared secret; (4) the master key.
  Se_secret<32> shared;
  Se_secret<16> master;
  s = get_SCP_X_SHS(enc.data(), mac.data(), dek.data(), card_x, card_y, shared.data());
  if (failed(s)) return s;
  s = get_SCP_X_MK(shared.data(), master.data());
  if (failed(s)) return s;

  // (5) The host challenge; (6) the card's.
  uint8_t exchange[14] = {0x80, Ins_exchange_challenge, 0x00, 0x00, 0x08};
  s = get_random(exchange + 5, 8);
  if (failed(s)) return s;
  n = sizeof(rsp);
  s = send_plain(channel, exchange, sizeof(exchange), rsp, &n);
  if (failed(s)) return s;
  if (n < 2) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);
  if (get_short(rsp, n - 2) != 0x9000) return fail_sw(get_short(rsp, n - 2));
  // Eight challenge bytes before the status word, not fewer.
  if (n < Challenge_answer) return fail(OPGP_ERROR_INVALID_RESPONSE_DATA);

  // (7) The session keys; the C-MAC chain starts from zero.
  s = create_session_key_SCP_X(master.data(), Derive_c_mac, rsp, exchange + 5, secInfo->C_MACSessionKey);
  if (!failed(s)) s = create_session_key_SCP_X(master.data(), Derive_enc, rsp, exchange + 5,
                                               secInfo->encryptionSessionKey);
  if (failed(s)) return s;
  memset(secInfo->lastC_MAC, 0, sizeof(secInfo->lastC_MAC));
  return ok();
}

OPGP_RESULT_STATUS GP211_mutual_authentication(uint64_t channel, const uint8_t *baseKey, const uint8_t S_ENC[32],
                                               const uint8_t S_MAC[32], const uint8_t DEK[32],
                                               uint8_t keySetVersion, uint8_t keyIndex,
                                               uint8_t secureChannelProtocol, uint8_t secureChannelProtocolImpl,
                                               uint8_t securityLevel, uint8_t derivationMethod,
                                               GP211_SECURITY_INFO *secInfo) {
  return mutual_authentication(channel, baseKey, S_ENC, S_MAC, DEK, keyIndex, secureChannelProtocol,
                               secureChannelProtocolImpl, securityLevel, secInfo);
}

}  // extern "C"
