// RSA-CRT decryption and ECDH on P-256 (the encodings in wy_crypto.h).
#pragma once

#include <cstdint>

namespace wycrypto {

int rsa_crt_decrypt(const void *key, uint32_t key_len, const void *in, uint32_t in_len, void *out,
                    uint32_t *out_len);
int ecdh_p256(const void *priv, const void *peer_x, const void *peer_y, void *out,
              uint32_t *out_len);

}  // namespace wycrypto
