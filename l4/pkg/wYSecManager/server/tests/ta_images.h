// TA images for the security manager's tests, made with the signing tool's
// core over the build's PKI and test TA images: signed and encrypted images
// for any UUID, images assembled field by field, and variants spoiled on
// purpose.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/mem.h"
#include "ta_sign.h"
#include "test_support.h"

namespace sectest {

using Bytes = std::vector<uint8_t>;

inline const std::string &pki() {
  static const std::string p = WY_TA_PKI;
  return p;
}

// An unsigned image of the ROM directory (the build's test TAs).
inline Bytes rom_image(const std::string &name) {
  Bytes b;
  EXPECT_TRUE(tasign::read_file(kern::rom_dir() + "/" + name, &b)) << name;
  return b;
}

// test_kta's code under the UUID ...0fa0, unsigned.
inline Bytes test_elf() { return rom_image("test_kta_signed"); }

struct Image_spec {
  const TEE_UUID *uuid = nullptr;  // the type digest's UUID; null: the manifest's
  std::string cert = "key_custom0";
  int32_t counter = 0;
  uint8_t protocol = 2;
  std::string name;  // protocol 1
  bool encrypt = false;
  unsigned key_bytes = 16;
};

// `elf` signed (and encrypted) by the signing tool with the build's test PKI, as `s` asks.
inline Bytes signed_image(const Bytes &elf, const Image_spec &s = {}) {
  tasign::Sign_options o;
  o.pki = pki();
  o.uuid = s.uuid;
  o.cert = s.cert;
  o.counter = s.counter;
  o.protocol = s.protocol;
  o.ta_name = s.name;
  o.encrypt = s.encrypt;
  o.key_bytes = s.key_bytes;
  Bytes out;
  EXPECT_EQ(tasign::sign_image(elf, o, &out), "");
  return out;
}

// The type digest of a UUID's 32 hex digits.
inline Bytes uuid_digest(const TEE_UUID &u) {
  char hex[33];
  tee_uuid_hex(&u, hex);
  Bytes d(Ta_type_digest_size);
  EXPECT_EQ(tasign::type_digest(hex, d.data()), "");
  return d;
}

// `body` (and `block`, when not empty) with a trailer signed by `cert`.
inline Bytes assembled(const Bytes &body, const Bytes &block, const TEE_UUID &uuid, int32_t counter = 0,
                       uint8_t protocol = 2, const std::string &cert = "key_custom0") {
  Bytes img = body;
  img.insert(img.end(), block.begin(), block.end());
  Bytes d = uuid_digest(uuid);
  EXPECT_EQ(tasign::append_trailer(img, pki(), cert, counter, protocol, d.data()), "");
  return img;
}

// An encryption block of the blob, wrapped with the PKI's unwrap key.
inline Bytes block_of(const Ta_content_key_blob &blob) {
  Bytes b;
  EXPECT_EQ(tasign::enc_block(blob, pki() + "/unwrap_key.pub.pem", &b), "");
  return b;
}

inline Ta_content_key_blob key_blob(unsigned key_len, uint8_t seed = 0x40) {
  Ta_content_key_blob k{};
  k.version = 1;
  k.mode = 3;
  for (unsigned i = 0; i < key_len && i < sizeof(k.key); ++i) k.key[i] = uint8_t(seed + i);
  k.key_len = key_len;
  for (unsigned i = 0; i < 16; ++i) k.iv[i] = uint8_t(0xF0 + i);
  k.iv_len = 16;
  return k;
}

// A dataspace holding the bytes, in a slot of its own.
inline kern::Cap_idx image_ds(const Bytes &b) { return kern::test::bytes_ds(b); }

// The first `n` bytes of a dataspace.
inline Bytes ds_bytes(kern::Cap_idx ds, size_t n) {
  void *a = nullptr;
  Bytes out;
  if (kern::rm_attach(&a, 0, kern::Rm_flags::Search | kern::Rm_flags::R, ds) != 0) return out;
  out.assign(static_cast<uint8_t *>(a), static_cast<uint8_t *>(a) + n);
  kern::rm_detach(a);
  return out;
}

}  // namespace sectest
