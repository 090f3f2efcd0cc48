/* libsecelem's card library: GlobalPlatform card commands on a channel,
 * sent through OPGP_send_APDU (se_secure_channel.h) with the caller's
 * session (null: no secure messaging), and the cryptographic helpers of the
 * older secure channel protocols SCP01, SCP02 and SCP03. Nothing else in
 * libsecelem calls them.
 *
 * Every function returns an OPGP_RESULT_STATUS (opgp_result.h). The card
 * commands read the status word themselves: 90 00 succeeds; another is
 * 0x8020xxxx (SELECT: 0x8021xxxx for the words with a meaning of its own).
 * Input from the card is checked before it is copied: an AID over 16 bytes,
 * a length past the response, a TLV past its data give 0x8030F00B. Caller
 * input: an AID over 16 bytes gives 0x80305001, data over 255 bytes
 * 0x80303001, both before anything is sent.
 *
 * Padding is ISO/IEC 9797-1 method 2 (80 00..); 3DES keys are two-key (16
 * bytes). */
#ifndef GP_CARD_H
#define GP_CARD_H

#include <stdint.h>

#include "opgp_result.h"
#include "se_secure_channel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Card elements of GET STATUS and SET STATUS (P1). */
#define GP211_STATUS_ISSUER_SECURITY_DOMAIN 0x80
#define GP211_STATUS_APPLICATIONS 0x40
#define GP211_STATUS_LOAD_FILES 0x20
#define GP211_STATUS_LOAD_FILES_AND_EXECUTABLE_MODULES 0x10

#define GP211_MAX_AID 16
#define GP211_MAX_EXECUTABLE_MODULES 16

typedef struct {
  uint8_t AIDLength;
  uint8_t AID[GP211_MAX_AID];
} GP211_AID;

/* One entry of GET STATUS for the issuer security domain, applications and
 * load files (privileges 0 for load files); 19 bytes. */
typedef struct {
  uint8_t AIDLength;
  uint8_t AID[GP211_MAX_AID];
  uint8_t lifeCycleState;
  uint8_t privileges;
} GP211_APPLICATION_DATA;

/* One entry of GET STATUS for load files with their executable modules. */
typedef struct {
  uint8_t AIDLength;
  uint8_t AID[GP211_MAX_AID];
  uint8_t lifeCycleState;
  uint8_t numExecutableModules;
  GP211_AID executableModules[GP211_MAX_EXECUTABLE_MODULES];
} GP211_EXECUTABLE_MODULES_DATA;

/* One key of the key information template. */
typedef struct {
  uint8_t keySetVersion;
  uint8_t keyIndex;
  uint8_t keyType;
  uint8_t keyLength;
} GP211_KEY_INFORMATION;

/* --- card commands ------------------------------------------------------------ */

/* SELECT by name, 00 A4 04 00 Lc AID 00, without secure messaging. */
OPGP_RESULT_STATUS OPGP_select_application(uint64_t channel, const uint8_t *AID, uint32_t AIDLength);

/* PUT DATA 80 DA P1 P2 Lc data. */
OPGP_RESULT_STATUS put_data(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t identifier[2],
                            const uint8_t *dataObject, uint32_t dataObjectLength);
OPGP_RESULT_STATUS GP211_put_data(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t identifier[2],
                                  const uint8_t *dataObject, uint32_t dataObjectLength);

/* GET DATA 80 CA P1 P2 00 (GP211_get_data_iso7816_4: 00 CA): the response
 * data; *recvBufferLength the room on entry (too little: 0x80304000). */
OPGP_RESULT_STATUS get_data(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t identifier[2],
                            uint8_t *recvBuffer, uint32_t *recvBufferLength);
OPGP_RESULT_STATUS GP211_get_data(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t identifier[2],
                                  uint8_t *recvBuffer, uint32_t *recvBufferLength);
OPGP_RESULT_STATUS GP211_get_data_iso7816_4(uint64_t channel, const uint8_t identifier[2], uint8_t *recvBuffer,
                                            uint32_t *recvBufferLength);

/* The secure channel protocol and its implementation from the card
 * recognition data (GET DATA 00 66: 66 { 73 { ... 64 { 06 OID } } }, the
 * OID's last two bytes). */
OPGP_RESULT_STATUS GP211_get_secure_channel_protocol_details(uint64_t channel, uint8_t *secureChannelProtocol,
                                                             uint8_t *secureChannelProtocolImpl);

/* The keys of key information template number `keyInformationTemplate` of
 * GET DATA 00 E0 (E0 { C0 04 index version type length ... }). *keyCount
 * the room on entry; more keys: 0x8030D000. */
OPGP_RESULT_STATUS get_key_information_templates(uint64_t channel, GP211_SECURITY_INFO *secInfo,
                                                 uint8_t keyInformationTemplate,
                                                 GP211_KEY_INFORMATION *keyInformation, uint32_t *keyCount);
OPGP_RESULT_STATUS GP211_get_key_information_templates(uint64_t channel, GP211_SECURITY_INFO *secInfo,
                                                       uint8_t keyInformationTemplate,
                                                       GP211_KEY_INFORMATION *keyInformation,
                                                       uint32_t *keyCount);

/* SET STATUS 80 F0 element state Lc AID. */
OPGP_RESULT_STATUS set_status(uint64_t channel, GP211_SECURITY_INFO *secInfo, uint8_t cardElement,
                              const uint8_t *AID, uint32_t AIDLength, uint8_t lifeCycleState);
OPGP_RESULT_STATUS GP211_set_status(uint64_t channel, GP211_SECURITY_INFO *secInfo, uint8_t cardElement,
                                    const uint8_t *AID, uint32_t AIDLength, uint8_t lifeCycleState);

/* GET STATUS 80 F2 element P2 02 4F 00 00, again with P2 01 while the card
 * answers 63 10. Entries of element 0x10 go to executablesData, the others
 * to applData; *dataLength the room on entry and the entries on return
 * (more: 0x80305000). On the wire an entry is AID length, AID, life cycle
 * state, then the privileges (elements 0x80 and 0x40), or the number of
 * modules and each module's length and AID (element 0x10). */
OPGP_RESULT_STATUS GP211_get_status(uint64_t channel, GP211_SECURITY_INFO *secInfo, uint8_t cardElement,
                                    GP211_APPLICATION_DATA *applData, GP211_EXECUTABLE_MODULES_DATA *executablesData,
                                    uint32_t *dataLength);

/* GET DATA 00 CA 00 C1 00: the first two bytes. */
OPGP_RESULT_STATUS GP211_get_sequence_counter(uint64_t channel, uint8_t sequenceCounter[2]);

OPGP_RESULT_STATUS GP211_send_APDU(uint64_t channel, GP211_SECURITY_INFO *secInfo, const uint8_t *capdu,
                                   uint32_t capduLength, uint8_t *rapdu, uint32_t *rapduLength);

/* --- cryptographic helpers ------------------------------------------------------- */

/* Padded (always at least one byte), 3DES-CBC with a zero IV. */
OPGP_RESULT_STATUS calculate_enc_cbc_SCP02(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                           uint8_t *encryption, uint32_t *encryptionLength);
OPGP_RESULT_STATUS calculate_enc_ecb_single_des(const uint8_t key[8], const uint8_t *message,
                                                uint32_t messageLength, uint8_t *encryption,
                                                uint32_t *encryptionLength);
/* Padded when not a multiple of 8, 3DES-CBC with a zero IV. */
OPGP_RESULT_STATUS calculate_enc_3des_cbc(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                          uint8_t *encryption, uint32_t *encryptionLength);
/* Padded, 3DES-CBC with the IV, the last block. */
OPGP_RESULT_STATUS calculate_MAC_3des(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                      const uint8_t icv[8], uint8_t mac[8]);
/* The retail MAC (TDES_MAC); icv null: zero. */
OPGP_RESULT_STATUS calculate_MAC_des_3des(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                          const uint8_t *icv, uint8_t mac[8]);

/* Two-key 3DES-ECB of whole blocks. */
OPGP_RESULT_STATUS calculate_enc_ecb_two_key_triple_des(const uint8_t key[16], const uint8_t *message,
                                                        uint32_t messageLength, uint8_t *encryption,
                                                        uint32_t *encryptionLength);
/* The full 3DES MAC: padded, 3DES-CBC with a zero IV, the last block. */
OPGP_RESULT_STATUS calculate_MAC(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                 uint8_t mac[8]);
/* AES-CMAC (16 bytes). */
OPGP_RESULT_STATUS calculate_MAC_aes(const uint8_t key[16], const uint8_t *message, uint32_t messageLength,
                                     uint8_t mac[16]);
/* Single-DES CBC with a zero IV, padded when not a multiple of 8. */
OPGP_RESULT_STATUS calculate_enc_cbc(const uint8_t key[8], const uint8_t *message, uint32_t messageLength,
                                     uint8_t *encryption, uint32_t *encryptionLength);
/* Not provided by this library: 0x8030F00C. */
OPGP_RESULT_STATUS calculate_rsa_signature(const uint8_t *message, uint32_t messageLength, const char *PEMKeyFileName,
                                           const char *passPhrase, uint8_t signature[128]);
OPGP_RESULT_STATUS read_public_rsa_key(const char *PEMKeyFileName, const char *passPhrase, uint8_t rsaModulus[128],
                                       int32_t *rsaExponent);

/* SCP02. */
OPGP_RESULT_STATUS calculate_card_cryptogram_SCP02(const uint8_t S_ENCSessionKey[16],
                                                   const uint8_t sequenceCounter[2], const uint8_t cardChallenge[6],
                                                   const uint8_t hostChallenge[8], uint8_t cardCryptogram[8]);
OPGP_RESULT_STATUS calculate_host_cryptogram_SCP02(const uint8_t S_ENCSessionKey[16],
                                                   const uint8_t sequenceCounter[2], const uint8_t cardChallenge[6],
                                                   const uint8_t hostChallenge[8], uint8_t hostCryptogram[8]);
OPGP_RESULT_STATUS create_session_key_SCP02(const uint8_t key[16], const uint8_t constant[2],
                                            const uint8_t sequenceCounter[2], uint8_t sessionKey[16]);

/* SCP03: the derivation data 11 x 00, constant, 00, the bit length (2
 * bytes), 01, the context, under AES-CMAC; the first bitLength / 8 bytes. A
 * context over 224 bytes: 0x80304000. */
OPGP_RESULT_STATUS calculate_cryptogram_SCP03(const uint8_t key[16], uint8_t derivationConstant,
                                              const uint8_t *context, uint32_t contextLength, uint8_t *cryptogram,
                                              uint32_t cryptogramBitLength);
/* Context host challenge || card challenge. */
OPGP_RESULT_STATUS calculate_card_cryptogram_SCP03(const uint8_t S_MACSessionKey[16], const uint8_t cardChallenge[8],
                                                   const uint8_t hostChallenge[8], uint8_t cardCryptogram[8]);
OPGP_RESULT_STATUS calculate_host_cryptogram_SCP03(const uint8_t S_MACSessionKey[16], const uint8_t cardChallenge[8],
                                                   const uint8_t hostChallenge[8], uint8_t hostCryptogram[8]);
/* Context sequence counter || invoking AID. */
OPGP_RESULT_STATUS calculate_card_challenge_SCP03(const uint8_t S_ENC[16], const uint8_t sequenceCounter[3],
                                                  const uint8_t *invokingAID, uint32_t invokingAIDLength,
                                                  uint8_t cardChallenge[8]);
/* Context: 16 bytes, host challenge || card challenge. */
OPGP_RESULT_STATUS create_session_key_SCP03(const uint8_t key[16], uint8_t derivationConstant,
                                            const uint8_t context[16], uint8_t sessionKey[16]);

/* SCP01: the derivation card challenge[4..7] host[0..3] card[0..3]
 * host[4..7] under two-key 3DES-ECB; cryptograms the full 3DES MAC. */
OPGP_RESULT_STATUS create_session_key_SCP01(const uint8_t key[16], const uint8_t cardChallenge[8],
                                            const uint8_t hostChallenge[8], uint8_t sessionKey[16]);
OPGP_RESULT_STATUS calculate_card_cryptogram_SCP01(const uint8_t S_ENCSessionKey[16], const uint8_t cardChallenge[8],
                                                   const uint8_t hostChallenge[8], uint8_t cardCryptogram[8]);
OPGP_RESULT_STATUS calculate_host_cryptogram_SCP01(const uint8_t S_ENCSessionKey[16], const uint8_t cardChallenge[8],
                                                   const uint8_t hostChallenge[8], uint8_t hostCryptogram[8]);

/* Receipts: 02, the confirmation counter (16 bits, big-endian), then each
 * value after its length byte: the card unique data and the operation's
 * AIDs; compared with the retail MAC under the receipt key (0x8030F000
 * "A validation has failed." on a mismatch). */
OPGP_RESULT_STATUS validate_receipt(const uint8_t *validationData, uint32_t validationDataLength,
                                    const uint8_t receipt[8], const uint8_t receiptKey[16]);
OPGP_RESULT_STATUS validate_delete_receipt(uint32_t confirmationCounter, const uint8_t *cardUniqueData,
                                           uint32_t cardUniqueDataLength, const uint8_t receiptKey[16],
                                           const uint8_t receipt[8], const uint8_t *AID, uint32_t AIDLength);
OPGP_RESULT_STATUS validate_install_receipt(uint32_t confirmationCounter, const uint8_t *cardUniqueData,
                                            uint32_t cardUniqueDataLength, const uint8_t receiptKey[16],
                                            const uint8_t receipt[8], const uint8_t *executableLoadFileAID,
                                            uint32_t executableLoadFileAIDLength, const uint8_t *applicationAID,
                                            uint32_t applicationAIDLength);
OPGP_RESULT_STATUS validate_load_receipt(uint32_t confirmationCounter, const uint8_t *cardUniqueData,
                                         uint32_t cardUniqueDataLength, const uint8_t receiptKey[16],
                                         const uint8_t receipt[8], const uint8_t *executableLoadFileAID,
                                         uint32_t executableLoadFileAIDLength, const uint8_t *securityDomainAID,
                                         uint32_t securityDomainAIDLength);

/* A PUT KEY key data field: key type, 16, the key under two-key 3DES-ECB
 * with the data-encryption key, 03, the key check value (the first 3 bytes
 * of 3DES-ECB of eight zero bytes under the key): 22 bytes. */
OPGP_RESULT_STATUS get_key_data_field(const uint8_t key[16], uint8_t keyType, const uint8_t dek[16],
                                      uint8_t *keyDataField, uint32_t *keyDataFieldLength,
                                      uint8_t keyCheckValue[3]);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(GP211_APPLICATION_DATA) == 19, "AID length, AID, state, privileges");
#endif

#endif
