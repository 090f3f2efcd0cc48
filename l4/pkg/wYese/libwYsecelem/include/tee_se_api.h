/* The TEE Secure Element API of TAs (libsecelem): services, readers,
 * sessions and channels of the embedded secure element, each call one
 * operation of the eSE server (utee_se.h), and secure channels on a channel
 * (se_secure_channel.h).
 *
 * Handles carry the eSE server's values. Arguments: a null handle or a null
 * pointer that a call needs is logged as the error "TEE_Panic(0)" and the
 * call goes on (nothing panics); a null output is then not written. When
 * the layer below answers TEE_ERROR_BAD_PARAMETERS (0xFFFF0006) the same
 * line is logged again and the code returned. Lengths are in/out: the room
 * on entry, what was written on success. */
#ifndef TEE_SE_API_H
#define TEE_SE_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tee_gp_objects.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __TEE_SEServiceHandle *TEE_SEServiceHandle;
typedef struct __TEE_SEReaderHandle *TEE_SEReaderHandle;
typedef struct __TEE_SESessionHandle *TEE_SESessionHandle;
typedef struct __TEE_SEChannelHandle *TEE_SEChannelHandle;

typedef struct {
  bool sePresent;
  bool teeOnly;
  bool selectResponseEnable;
} TEE_SEReaderProperties;

typedef struct {
  uint8_t *buffer;
  size_t bufferLen;
} TEE_SEAID;

/* --- secure channel parameters ------------------------------------------- */

/* scType, used when no OID is given. */
#define TEE_SC_TYPE_SCP02 0u
#define TEE_SC_TYPE_SCP03 1u
#define TEE_SC_TYPE_SCP11A 2u
#define TEE_SC_TYPE_SCP11B 3u

/* scSecurityLevel. */
#define TEE_SC_NO_SECURE_MESSAGING 0x00u
#define TEE_SC_C_MAC 0x01u
#define TEE_SC_C_ENC_MAC 0x03u
#define TEE_SC_R_MAC 0x10u
#define TEE_SC_CR_MAC 0x11u
#define TEE_SC_C_ENC_CR_MAC 0x13u
#define TEE_SC_R_ENC_MAC 0x30u
#define TEE_SC_C_ENC_R_ENC_CR_MAC 0x33u
#define TEE_SC_AUTHENTICATE 0x80u

/* scKeyType: one base key (16 bytes), or a key set (three values). */
#define TEE_SC_BASE_KEY 0u
#define TEE_SC_KEY_SET 1u

typedef struct {
  uint8_t *buffer; /* the DER of the protocol's OID (06 len ...), or null */
  uint64_t bufferLen;
} __TEE_SC_OID;

typedef struct {
  uint8_t scKeyID;
  uint8_t scKeyVersion;
} __TEE_SC_CardKeyRef;

/* Key objects with a secret value (TEE_ATTR_SECRET_VALUE). */
typedef struct {
  uint32_t scKeyType;
  TEE_ObjectHandle scBaseKeyHandle; /* the base key, or S-ENC of a key set */
  TEE_ObjectHandle scKeyMacHandle;  /* S-MAC */
  TEE_ObjectHandle scKeyDekHandle;  /* DEK */
} __TEE_SC_DeviceKeyRef;

typedef struct {
  uint32_t scType;
  __TEE_SC_OID scOID;
  uint32_t scSecurityLevel;
  __TEE_SC_CardKeyRef scCardKeyRef;
  __TEE_SC_DeviceKeyRef scDeviceKeyRef;
} __TEE_SC_Params;

typedef __TEE_SC_Params TEE_SC_Params;

/* --- services, readers, sessions ---------------------------------------------- */

TEE_Result TEE_SEServiceOpen(TEE_SEServiceHandle *seServiceHandle);
void TEE_SEServiceClose(TEE_SEServiceHandle seServiceHandle);
/* *seReaderHandleListLen: the room of the list (at most 62 are asked for),
 * then the readers returned. A null list or length: logged, 0, nothing
 * asked. */
TEE_Result TEE_SEServiceGetReaders(TEE_SEServiceHandle seServiceHandle, TEE_SEReaderHandle *seReaderHandleList,
                                   uint32_t *seReaderHandleListLen);

/* All false when the properties cannot be read. */
void TEE_SEReaderGetProperties(TEE_SEReaderHandle seReaderHandle, TEE_SEReaderProperties *readerProperties);
TEE_Result TEE_SEReaderGetName(TEE_SEReaderHandle seReaderHandle, char *readerName, uint32_t *readerNameLen);
TEE_Result TEE_SEReaderOpenSession(TEE_SEReaderHandle seReaderHandle, TEE_SESessionHandle *seSessionHandle);
void TEE_SEReaderCloseSessions(TEE_SEReaderHandle seReaderHandle);
/* Resets the secure element (an extension of the API). */
TEE_Result TEE_SEReaderJcopReset(TEE_SEReaderHandle seReaderHandle);

TEE_Result TEE_SESessionGetATR(TEE_SESessionHandle seSessionHandle, void *atr, uint32_t *atrLen);
/* The eSE server's answer: 0 while the session is open. */
TEE_Result TEE_SESessionIsClosed(TEE_SESessionHandle seSessionHandle);
void TEE_SESessionClose(TEE_SESessionHandle seSessionHandle);
void TEE_SESessionCloseChannels(TEE_SESessionHandle seSessionHandle);
/* seAID null: no AID (the card's default selection). */
TEE_Result TEE_SESessionOpenBasicChannel(TEE_SESessionHandle seSessionHandle, TEE_SEAID *seAID,
                                         TEE_SEChannelHandle *seChannelHandle);
TEE_Result TEE_SESessionOpenLogicalChannel(TEE_SESessionHandle seSessionHandle, TEE_SEAID *seAID,
                                           TEE_SEChannelHandle *seChannelHandle);

/* --- channels ------------------------------------------------------------------- */

/* Also forgets the channel's secure channel. */
void TEE_SEChannelClose(TEE_SEChannelHandle seChannelHandle);
TEE_Result TEE_SEChannelSelectNext(TEE_SEChannelHandle seChannelHandle);
TEE_Result TEE_SEChannelGetSelectResponse(TEE_SEChannelHandle seChannelHandle, void *response,
                                          uint32_t *responseLen);
TEE_Result TEE_SEChannelGetCurrentChannelId(TEE_SEChannelHandle seChannelHandle, void *channelId,
                                            uint32_t *channelIdLen);
/* With secure messaging when the channel has a secure channel: the command
 * goes out wrapped (C-MAC, and at level 0x03 its data enciphered); a
 * failure of the wrapping or of the transport gives the card library's code
 * (low 32 bits, opgp_result.h). The response is the card's, status word
 * included. */
TEE_Result TEE_SEChannelTransmit(TEE_SEChannelHandle seChannelHandle, void *command, uint32_t commandLen,
                                 void *response, uint32_t *responseLen);

/* --- secure channels --------------------------------------------------------------- */

/* The key agreement with the card (SCP03 only) and its session keys;
 * afterwards every transmit on the channel is wrapped. */
TEE_Result TEE_SESecureChannelOpen(TEE_SEChannelHandle seChannelHandle, TEE_SC_Params *sc_params);
/* The level of the channel's secure channel, 0 without one. */
uint32_t TEE_SESecureChannelGetSecurityLevel(TEE_SEChannelHandle seChannelHandle);
/* Forgets the secure channel; nothing is sent to the card. */
void TEE_SESecureChannelClose(TEE_SEChannelHandle seChannelHandle);

/* --- extensions ------------------------------------------------------------------- */

/* An APDU sent as it is, without argument checks. */
TEE_Result TEE_SEDirectTransmit(void *command, uint32_t commandLen, void *response, uint32_t *responseLen);
/* 3DES-ECB under the secure channel's data-encryption key, whole 8-byte
 * blocks (se_secure_channel.h: -1 without a secure channel, -2 for a length
 * that is not a multiple of 8, -3 while that key is unset). */
TEE_Result TEE_SESecureChannelEncryptData(TEE_SEChannelHandle seChannelHandle, void *data, uint32_t dataLen,
                                          void *out, uint32_t *outLen);

#ifdef __cplusplus
}
#endif

#endif
