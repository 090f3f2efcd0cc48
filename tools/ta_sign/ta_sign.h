// The TA signing tool's core (library taSign), which the tool wy_ta_sign
// and the tests that make image variants link.
//
// A signed image is the ELF image (after wy_ta_manifest) unchanged, then the
// trailer of ta_image_format.h: magic, counter, the SHA-256 of the signing
// certificate's DER, the type digest, the protocol, and an RSA-2048 PKCS#1
// v1.5 signature with SHA-256 over every byte before it. An encrypted image
// has its body in AES-CTR under a fresh random content key and IV, then the
// 160-byte encryption block (the header and the content-key blob wrapped
// with the public half of the unwrap key, RSA-1024 PKCS#1 v1.5), then the
// trailer, whose signature covers body and block as well.
//
// The type digest (the crypto provider's 0x1000) and AES-CTR (0x2002, the
// provider's counter increment) go through the crypto provider, so that the
// images and the security manager that reads them cannot drift apart.
//
// A PKI is a directory as make_pki writes it: a certificate <name>.cert
// (DER) or, for the key_custom files, <name> (a u32 length, then the DER);
// its private key keys/<name>.key.pem; the unwrap key's public half
// unwrap_key.pub.pem.
//
// Every function that can fail returns "" on success, else what went wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ta_image_format.h"
#include "tee_uuid.h"

namespace tasign {

using Bytes = std::vector<uint8_t>;

struct Sign_options {
  std::string pki;                  // the PKI directory
  std::string cert = "key_custom0";  // the signing certificate's name in the PKI
  int32_t counter = 0;
  uint8_t protocol = Ta_protocol_uuid;
  std::string ta_name;               // protocol 1: the name the type digest is of
  bool encrypt = false;
  unsigned key_bytes = 16;           // content key: 16, 24 or 32 bytes
  std::string unwrap_pub;            // the unwrap key's public half; empty: the PKI's
  // The UUID the protocol-2 type digest names; null: the manifest's. Tests
  // sign an image for another UUID with it.
  const TEE_UUID *uuid = nullptr;
};

// --- pieces ---------------------------------------------------------------------

// The UUID of a TA image's manifest, read with the loader's ELF view.
std::string manifest_uuid(const Bytes &elf, TEE_UUID *uuid);

// The 16-byte type digest of a text (the UUID's 32 lower-case hex digits
// for protocol 2, the TA's name for protocol 1).
std::string type_digest(const std::string &text, uint8_t out[Ta_type_digest_size]);

// AES-CTR over `len` bytes in place from counter block `iv`.
std::string aes_ctr(const uint8_t *key, unsigned key_len, const uint8_t iv[16], uint8_t *data,
                    size_t len);

// The encryption block of `blob`: the header, then the blob wrapped with the
// RSA-1024 public key in `pub_pem`.
std::string enc_block(const Ta_content_key_blob &blob, const std::string &pub_pem, Bytes *out);

// The signing certificate's DER and its private key in the PKI.
std::string cert_der(const std::string &pki, const std::string &cert, Bytes *der);

// Appends the trailer to `image` (the body and any encryption block):
// magic, counter, the certificate's hash, the type digest, the protocol,
// and the signature over everything before the signature, made with the
// certificate's key.
std::string append_trailer(Bytes &image, const std::string &pki, const std::string &cert,
                           int32_t counter, uint8_t protocol,
                           const uint8_t type_digest[Ta_type_digest_size]);

// --- the tool's operations -------------------------------------------------------

// The signed (and, with o.encrypt, encrypted) image of `elf`.
std::string sign_image(const Bytes &elf, const Sign_options &o, Bytes *out);

// The fields of an image, one per line, as `wy_ta_sign show` prints them.
std::string describe(const Bytes &image);

// Makes the test PKI in `dir` (kept when it is complete already). Ends the
// program with a message when anything fails.
int make_pki(const std::string &dir);

// Whole files.
bool read_file(const std::string &path, Bytes *out);
bool write_file(const std::string &path, const void *data, size_t n, unsigned mode);

}  // namespace tasign
