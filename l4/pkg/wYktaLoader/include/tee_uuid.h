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

#include <stdio.h>

/* The 32 lower-case hex digits of a UUID's fields, as the TEE's file and
 * directory names spell it. */
static inline void tee_uuid_hex(const TEE_UUID *u, char out[33]) {
  const uint8_t *o = u->clockSeqAndNode;
  snprintf(out, 33, "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", (unsigned)u->timeLow,
           (unsigned)u->timeMid, (unsigned)u->timeHiAndVersion, o[0], o[1], o[2], o[3], o[4], o[5],
           o[6], o[7]);
}

#endif
