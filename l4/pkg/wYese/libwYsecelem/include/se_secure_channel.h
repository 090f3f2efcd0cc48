/* libsecelem's secure channel: the key agreement SCP_X with the card (an
 * ECDH exchange with the card's point, a SHA-256 master key, an exchange of
 * challenges, two session keys derived in the SCP03 manner with AES-CMAC),
 * the per-channel records, and secure messaging: every command of a
 * channel with a secure channel is wrapped (C-MAC; at level 0x03 also its
 * data enciphered) before it goes to the card.
 *
 * The key set of the device: S-ENC is the own P-256 private scalar, S-MAC
 * and DEK the own public X and Y (32 bytes each), the inputs of the crypto
 * provider's ECDH in that order; the card answers its point.
 *
 * Wire form of SCP_X (no secure messaging):
 *   GENERATE MASTER KEY  80 66 00 00 00      -> 04 X(32) Y(32) 90 00
 *   EXCHANGE CHALLENGE   80 67 00 00 08 host challenge(8) 00
 *                                            -> card challenge(8) 90 00
 *   master key   first 16 bytes of SHA-256(shared secret || 00 00 00 01 || 88 10)
 *   session key  AES-CMAC(master key, 11 x 00 || constant || 00 || 00 80 || 01 ||
 *                host challenge || card challenge); constant 06 C-MAC, 04 encryption
 * A wrapped command: CLA | 0x04, Lc + 8 (an Lc of 8 inserted in cases 1 and
 * 2), at level 0x03 the data padded with 80 00.. to a multiple of 16 (when
 * it is not one) and AES-CBC enciphered under the encryption key with a
 * zero IV, then the first 8 bytes of AES-CMAC(C-MAC key, last C-MAC ||
 * the command up to the MAC field), whose 16 bytes become the last C-MAC;
 * then Le. The channel number is put into CLA after the MAC, by the eSE
 * server. */
#ifndef SE_SECURE_CHANNEL_H
#define SE_SECURE_CHANNEL_H

#include <stdint.h>

#include "opgp_result.h"
#include "tee_se_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Secure channel protocol codes, the index of scp_type_str. */
#define SE_SCP_NULL 0u
#define SE_SCP01 1u
#define SE_SCP02 2u
#define SE_SCP03 3u
#define SE_SCP11A 4u
#define SE_SCP11B 5u
extern const char *const scp_type_str[6]; /* "NULL", "SCP01", ... "SCP11b" */

/* The DER of the protocols' OIDs. */
extern const uint8_t SCP_02_OID_BUF[10];
extern const uint8_t SCP_03_OID_BUF[10];
extern const uint8_t SCP_11a_OID_BUF[11];
extern const uint8_t SCP_11b_OID_BUF[11];

/* The session of one secure channel, zero-filled when made; 120 bytes. */
typedef struct {
  uint8_t securityLevel;
  uint8_t secureChannelProtocol;
  uint8_t secureChannelProtocolImpl;
  uint8_t C_MACSessionKey[16];
  uint8_t R_MACSessionKey[16];
  uint8_t encryptionSessionKey[16];
  uint8_t dataEncryptionSessionKey[16];
  uint8_t lastC_MAC[16];
  uint8_t lastR_MAC[16];
  uint8_t reserved[21];
} GP211_SECURITY_INFO;

/* One open secure channel, in the process's list (newest first). */
typedef struct __secure_channel_info {
  struct __secure_channel_info *next;
  struct __secure_channel_info *prev;
  uint64_t channel;
  GP211_SECURITY_INFO *secInfo;
  uint8_t scType;
  uint32_t securityLevel;
  uint8_t protocolImpl;
} __secure_channel_info_t;

/* --- the channel's secure channel ------------------------------------------- */

/* Checks the parameters, runs SCP_X and keeps the session: 0; 0xFFFF0006
 * for parameters it refuses (another protocol than SCP03, a level it does
 * not know, a key reference that is not a set of three 32-byte values); -1
 * for a level other than 0x01 and 0x03 or no memory; a failed handshake
 * gives its errorStatus (1, its code logged). Nothing is kept on failure. */
TEE_Result wy_se_secure_channel_open(uint64_t channel, const __TEE_SC_Params *params);
uint32_t wy_se_secure_channel_GetSecurityLevel(uint64_t channel);
/* With the channel's session when it has one (secure_channel_transmit),
 * else plainly (utee_se_channel_transmit). */
TEE_Result wy_se_secure_channel_transmit(uint64_t channel, const uint8_t *command, uint32_t commandLen,
                                         uint8_t *response, uint32_t *responseLen);
/* Drops the channel's session (its keys wiped); 0. Nothing is sent. */
TEE_Result wy_se_secure_channel_close(uint64_t channel);
/* secure_channel_encryptdata with the channel's session; none: -1. */
TEE_Result wy_se_secure_channel_encryptdata(uint64_t channel, const uint8_t *data, uint32_t dataLen,
                                            uint8_t *out, uint32_t *outLen);

/* --- checks ---------------------------------------------------------------------- */

/* The protocol code (SE_SCP02..SE_SCP11B) of the parameters' OID, or of
 * scType when no OID is given (null buffer, length 0); 0xFFFF0006 when
 * neither names one. */
TEE_Result check_SC_TYPE(const __TEE_SC_Params *params, uint8_t *scpType);
TEE_Result check_SC_SecurityLevel(uint32_t level);
TEE_Result check_SC_SecurityLevel_Scp02(uint32_t level); /* without 0x30 and 0x33 */
TEE_Result check_SC_ProtocolImpl(uint8_t impl);          /* implementation 0 */
/* 0 when the first `length` bytes are equal. */
int compare_oid(const uint8_t *a, const uint8_t *b, uint32_t length);

/* Reads the key set, checks the level and runs the handshake into a new
 * session of the record. */
TEE_Result initiate_secure_session(__secure_channel_info_t *record, const __TEE_SC_Params *params);

/* --- SCP_X --------------------------------------------------------------------------- */

OPGP_RESULT_STATUS GP211_mutual_authentication(uint64_t channel, const uint8_t *baseKey, const uint8_t S_ENC[32],
                                               const uint8_t S_MAC[32], const uint8_t DEK[32],
                                               uint8_t keySetVersion, uint8_t keyIndex,
                                               uint8_t secureChannelProtocol, uint8_t secureChannelProtocolImpl,
                                               uint8_t securityLevel, uint8_t derivationMethod,
                                               GP211_SECURITY_INFO *secInfo);
OPGP_RESULT_STATUS mutual_authentication(uint64_t channel, const uint8_t *baseKey, const uint8_t S_ENC[32],
                                         const uint8_t S_MAC[32], const uint8_t DEK[32], uint8_t keyIndex,
                                         uint8_t secureChannelProtocol, uint8_t secureChannelProtocolImpl,
                                         uint8_t securityLevel, GP211_SECURITY_INFO *secInfo);
OPGP_RESULT_STATUS create_session_key_SCP_X(const uint8_t masterKey[16], uint8_t constant,
                                            const uint8_t cardChallenge[8], const uint8_t hostChallenge[8],
                                            uint8_t sessionKey[16]);
/* AES-CMAC over the data (AES_MAC), over chaining value and data
 * (AES_CMAC); crypto failures 0x8030F00C. */
OPGP_RESULT_STATUS calculate_scpx_MAC_aes(const uint8_t key[16], const uint8_t *data, uint32_t length,
                                          uint8_t mac[16]);
OPGP_RESULT_STATUS calculate_CMAC_aes(const uint8_t key[16], const uint8_t *data, uint32_t length,
                                      const uint8_t chain[16], uint8_t mac[16]);
OPGP_RESULT_STATUS get_random(uint8_t *buffer, uint32_t length);
/* The shared secret of the key set and the card's point (32 bytes each). */
OPGP_RESULT_STATUS get_SCP_X_SHS(const uint8_t S_ENC[32], const uint8_t S_MAC[32], const uint8_t DEK[32],
                                 const uint8_t cardX[32], const uint8_t cardY[32], uint8_t secret[32]);
OPGP_RESULT_STATUS get_SCP_X_MK(const uint8_t secret[32], uint8_t masterKey[16]);

/* --- secure messaging ---------------------------------------------------------------- */

/* The command as it goes to the card. *wrappedLength: the room on entry.
 * Checks, in this order: room for the command (0x80304000); without a
 * session or at level 0 the command itself; not a case 1-4 command
 * (0x80301000); too large for the level (0x80303000: levels 0x01 and 0x11
 * up to 260 bytes without Le, 0x03 and 0x13 up to 244 with SCP03 and 252
 * otherwise); an Lc that would pass 255 (0x80303000); a protocol other
 * than SCP03 or a level other than 0x01 and 0x03, for which no C-MAC is
 * written (0x8030A000); room for the wrapped command (0x80304000). */
OPGP_RESULT_STATUS wrap_command(const uint8_t *apduCommand, uint32_t apduCommandLength, uint8_t *wrappedApduCommand,
                                uint32_t *wrappedApduCommandLength, GP211_SECURITY_INFO *secInfo);
/* The R-MAC of a response: the retail MAC under the R-MAC key with the last
 * R-MAC as IV over header, Lc, data, the response data length, the response
 * data and the status word (the response ends with R-MAC(8) and SW). */
OPGP_RESULT_STATUS GP211_calculate_R_MAC(const uint8_t *apduCommand, uint32_t apduCommandLength,
                                         const uint8_t *responseData, uint32_t responseDataLength,
                                         uint8_t mac[8], GP211_SECURITY_INFO *secInfo);
/* Only at levels 0x10, 0x11 and 0x13. A response below 10 bytes:
 * 0x8030F00B; a wrong R-MAC: 0x8030F007. */
OPGP_RESULT_STATUS GP211_check_R_MAC(const uint8_t *apduCommand, uint32_t apduCommandLength,
                                     const uint8_t *responseData, uint32_t responseDataLength,
                                     GP211_SECURITY_INFO *secInfo);
/* wrap_command, the channel's transmit, GP211_check_R_MAC. The response is
 * the card's, status word included. secInfo null: no secure messaging. */
OPGP_RESULT_STATUS OPGP_send_APDU(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t *capdu,
                                  uint32_t capduLength, uint8_t *rapdu, uint32_t *rapduLength);

/* OPGP_send_APDU: 0, or its errorCode's low 32 bits. */
TEE_Result secure_channel_transmit(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t *command,
                                   uint32_t commandLen, uint8_t *response, uint32_t *responseLen);
/* 3DES-ECB under the data-encryption key: -2 for a length that is not a
 * multiple of 8, -3 without a session or while that key is unset (SCP_X
 * does not derive it), else the crypto adapter's result. */
int secure_channel_encryptdata(GP211_SECURITY_INFO *secInfo, const uint8_t *data, uint32_t dataLen, uint8_t *out,
                               uint32_t *outLen);
/* INITIALIZE UPDATE with a zero challenge, without secure messaging: the
 * errorCode. */
int64_t send_initinate_update(uint64_t channel);
void secure_channel_close(uint64_t channel);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(GP211_SECURITY_INFO) == 120, "the session record");
static_assert(offsetof(GP211_SECURITY_INFO, C_MACSessionKey) == 3 &&
                  offsetof(GP211_SECURITY_INFO, R_MACSessionKey) == 19 &&
                  offsetof(GP211_SECURITY_INFO, encryptionSessionKey) == 35 &&
                  offsetof(GP211_SECURITY_INFO, dataEncryptionSessionKey) == 51 &&
                  offsetof(GP211_SECURITY_INFO, lastC_MAC) == 67 && offsetof(GP211_SECURITY_INFO, lastR_MAC) == 83,
              "the session record's fields");
#endif

#endif
