/* libsecelem's crypto adapter: the ciphers, MACs, digest, ECDH and random
 * bytes of the secure channel and the card library, each one operation of
 * the crypto provider libwYcrypto (open a context, run, close it).
 *
 * Results: 0, or the provider's negative code (the context is closed
 * first), or -1 when a buffer cannot be allocated. Output lengths are in/out:
 * the room at the output on entry, what was written on return. Nothing is
 * padded here: ECB and CBC inputs are whole blocks (8 bytes DES and 3DES,
 * 16 AES); TDES_MAC pads itself. Keys: DES 8 bytes, 3DES 16 bytes (two-key),
 * AES 16 bytes. */
#ifndef SE_CRYPTO_H
#define SE_CRYPTO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The provider's random bytes. */
int generate_random(uint8_t *buffer, uint32_t length);

int DES_ECB(const uint8_t key[8], const uint8_t *input, uint32_t length, uint8_t *output, uint32_t *outLength);
int de_DES_ECB(const uint8_t key[8], const uint8_t *input, uint32_t length, uint8_t *output,
               uint32_t *outLength);
int DES3_ECB(const uint8_t key[16], const uint8_t *input, uint32_t length, uint8_t *output,
             uint32_t *outLength);
int DES_CBC(const uint8_t key[8], const uint8_t iv[8], const uint8_t *input, uint32_t length, uint8_t *output,
            uint32_t *outLength);
int DES3_CBC(const uint8_t key[16], const uint8_t iv[8], const uint8_t *input, uint32_t length, uint8_t *output,
             uint32_t *outLength);
/* The same as DES3_CBC. */
int TDES_CBC(const uint8_t key[16], const uint8_t iv[8], const uint8_t *input, uint32_t length, uint8_t *output,
             uint32_t *outLength);
int AES_CBC(const uint8_t key[16], const uint8_t iv[16], const uint8_t *input, uint32_t length, uint8_t *output,
            uint32_t *outLength);

/* The retail MAC (ISO/IEC 9797-1 MAC algorithm 3, padding method 2) under
 * a two-key 3DES key with an 8-byte IV: 8 bytes. The data is shorter than
 * TDES_MAC_MAX_DATA bytes (longer data: -2, nothing computed). */
#define TDES_MAC_MAX_DATA 1024u
int TDES_MAC(const uint8_t key[16], const uint8_t iv[8], const uint8_t *data, uint32_t length, uint8_t *output,
             uint32_t *outLength);

/* AES-CMAC over the 16-byte chaining value followed by the data (AES_CMAC),
 * or over the data alone (AES_MAC): 16 bytes. */
int AES_CMAC(const uint8_t key[16], const uint8_t *data, uint32_t length, const uint8_t chain[16],
             uint8_t output[16]);
int AES_MAC(const uint8_t key[16], const uint8_t *data, uint32_t length, uint8_t output[16]);

/* ECDH on P-256 with the provider's five inputs in order (each 32 bytes:
 * the own private scalar, the own public X and Y, the peer's X and Y): the
 * 32-byte shared secret. An input of another length: -2. */
int calculate_ecdh(const uint8_t *in1, uint32_t len1, const uint8_t *in2, uint32_t len2, const uint8_t *in3,
                   uint32_t len3, const uint8_t *in4, uint32_t len4, const uint8_t *in5, uint32_t len5,
                   uint8_t *output, uint32_t *outLength);

/* SHA-256: 32 bytes. */
int calculate_sha256(const uint8_t *data, uint32_t length, uint8_t *output, uint32_t *outLength);

#ifdef __cplusplus
}
#endif

#endif
