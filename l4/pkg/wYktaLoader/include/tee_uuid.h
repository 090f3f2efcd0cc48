// TEE_UUID: the identity of every TA and storage client.
#ifndef TEE_UUID_H
#define TEE_UUID_H

#include <stdint.h>

typedef struct {
  uint32_t timeLow;
  uint16_t timeMid;
  uint16_t timeHiAndVersion;
  uint8_t clockSeqAndNode[8];
} TEE_UUID;

#ifdef __cplusplus
static_assert(sizeof(TEE_UUID) == 16, "TEE_UUID is 16 bytes");
#endif

#endif
