// The certificate checks of the chain, on the certificate under the DER walk
// (seclib_asn1.h). Each returns 0 or the status of the first failing check.
#pragma once

#include <cstdint>

#include "seclib_img.h"

namespace seclib {

// The next rsaEncryption key: searched from the certificate's start, or on
// from the cursor. A failure after an identifier resumes at the next one;
// none left: SECLIB_ERR_FIELD_NOT_FOUND.
uint32_t cert_get_pubk(seclib_pubk *out, bool from_start);

// Only 2048-bit moduli (SECLIB_ERR_N_LEN) with the exponent 65537
// (SECLIB_ERR_E) are keys here: the signature check knows no other.
uint32_t check_rsa_key(const seclib_pubk &k);

// The trust anchor: with secure boot on, the SHA-256 of the blob (as the
// certificate carries it) must be the fused hash; with it off, the key must
// be the OEM key. A failed fuse query ends the check with its status.
uint32_t key_hash_vfy(const uint8_t *blob, uint32_t blob_len, const seclib_pubk &k);

// The signature of the certificate under the walk, with g_pubk.
uint32_t cert_auth_core();

// cert1 and cert2 in an entry of entry_size bytes whose header g_cert_img_info
// holds.
uint32_t cert1_verify(const uint8_t *entry, uint32_t entry_size, cert1_info *info);
uint32_t cert2_verify(const uint8_t *entry, uint32_t entry_size, const cert1_info *c1, cert2_info *c2,
                      uint32_t flags);

}  // namespace seclib
