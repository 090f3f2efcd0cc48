// The signing tool against values it did not compute itself: the trailer's
// bytes at their offsets from the end, digests worked out with md5sum, the
// CRC-32 check value, AES-CTR of NIST SP 800-38A F.5, and signatures,
// wrapped keys and bodies checked with mbedtls directly.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <string>

#include "kern/boot.h"
#include "ta_sign.h"

using tasign::Bytes;

namespace {

const std::string Pki = WY_TA_PKI;

// Takes two digits at a time; a last digit without a partner is dropped, so "0a1" gives the single
// byte 0x0a.
Bytes unhex(const std::string &h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

// Needs n <= from_end <= img.size(); nothing checks it, so the tests compare the image's size
// first. at(img, 313, 4), for example, is the trailer's magic.
Bytes at(const Bytes &img, size_t from_end, size_t n) {
  const size_t s = img.size();
  return Bytes(img.begin() + long(s - from_end), img.begin() + long(s - from_end + n));
}

uint32_t u32_at(const Bytes &img, size_t from_end) {
  uint32_t v;
  memcpy(&v, img.data() + img.size() - from_end, 4);
  return v;
}

// The build's unsigned image of test_kta_signed (UUID ...0fa0).
Bytes elf() {
  // gtest's ASSERT macros work only in functions returning void, so the helpers use EXPECT: a
  // failure is recorded and the caller goes on with whatever bytes it gets.
  Bytes b;
  EXPECT_TRUE(tasign::read_file(kern::rom_dir() + "/test_kta_signed", &b));
  return b;
}

Bytes cert(const std::string &name) {
  Bytes der;
  EXPECT_EQ(tasign::cert_der(Pki, name, &der), "");
  return der;
}

Bytes sha256(const uint8_t *p, size_t n) {
  Bytes h(32);
  mbedtls_sha256_ret(p, n, h.data(), 0);
  return h;
}

// The certificate's key verifies `sig` over the SHA-256 of `data`.
bool verifies(const Bytes &der, const uint8_t *data, size_t n, const uint8_t *sig) {
  // Every step is joined to ok, so a certificate that does not parse skips the verification but
  // still reaches the free. `sig` must point at 256 readable bytes.
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  bool ok = mbedtls_x509_crt_parse_der(&crt, der.data(), der.size()) == 0;
  Bytes h = sha256(data, n);
  ok = ok && mbedtls_pk_verify(&crt.pk, MBEDTLS_MD_SHA256, h.data(), 32, sig, 256) == 0;
  mbedtls_x509_crt_free(&crt);
  return ok;
}

// The wrapped content-key blob as the unwrap key's private half opens it.
Bytes unwrap(const uint8_t *wrapped) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  mbedtls_entropy_context e;
  mbedtls_ctr_drbg_context d;
  mbedtls_entropy_init(&e);
  mbedtls_ctr_drbg_init(&d);
  mbedtls_ctr_drbg_seed(&d, mbedtls_entropy_func, &e, nullptr, 0);
  // 128 bytes is the RSA-1024 block size; the padding makes the content shorter, and the resize
  // below cuts the buffer to it. Any failure gives an empty result, which the caller's size check
  // catches.
  Bytes out(128);
  size_t n = 0;
  int r = mbedtls_pk_parse_keyfile(&pk, (Pki + "/keys/unwrap_key.pem").c_str(), nullptr);
  if (r == 0) r = mbedtls_pk_decrypt(&pk, wrapped, 128, out.data(), &n, out.size(), mbedtls_ctr_drbg_random, &d);
  out.resize(r == 0 ? n : 0);
  mbedtls_pk_free(&pk);
  mbedtls_ctr_drbg_free(&d);
  mbedtls_entropy_free(&e);
  return out;
}

TEST(TaImageFormat, Crc32CheckValueAndTheEncryptionHeader) {
  EXPECT_EQ(ta_image_crc32("123456789", 9), 0xCBF43926u);
  Ta_enc_header h = ta_enc_header_make();
  EXPECT_EQ(memcmp(h.magic, "ENC-TA\0\0", 8), 0);
  EXPECT_EQ(h.crc, 0x6c837ceeu) << "zlib's CRC-32 of the magic and 20 zero bytes";
  EXPECT_TRUE(ta_enc_header_ok(h));
  // A CRC-32 detects every single-bit change, so flipping one reserved bit is enough to make the
  // stored value wrong.
  h.reserved[3] ^= 0x10;
  EXPECT_FALSE(ta_enc_header_ok(h)) << "the CRC covers bytes 8 to 27";
}

TEST(TaSign, AesCtrOfSp800_38a) {
  // The counter block ends in 0xff, so the step to the second of the four blocks carries into the
  // next byte: ...fdfeff becomes ...fdff00. An increment of the last byte alone would fail from
  // there on.
  const Bytes iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    const char *what, *key, *cipher;
  } cases[] = {
      {"F.5.1 AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"F.5.3 AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
       "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
      {"F.5.5 AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const Case &c : cases) {
    // aes_ctr overwrites its input, so each case works on its own copy of the plain text.
    Bytes key = unhex(c.key), data = plain;
    ASSERT_EQ(tasign::aes_ctr(key.data(), unsigned(key.size()), iv.data(), data.data(), data.size()), "");
    EXPECT_EQ(data, unhex(c.cipher)) << c.what;
  }
}

// The signed image's bytes at their offsets from the end S.
TEST(TaSign, SignedImageTrailerAtItsOffsets) {
  const Bytes e = elf();
  ASSERT_FALSE(e.empty());
  struct Case {
    const char *what;
    int32_t counter;
    uint8_t protocol;
    const char *name;
    const char *digest;  // md5sum of the UUID's 32 digits, or of the name
  } cases[] = {
      {"protocol 2", 7, 2, "", "ecd463aa9b16a972d82f37858acaefbb"},
      {"protocol 1, a negative counter", -3, 1, "test_kta_signed", "b966ce24b239d412072f601ca5909789"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tasign::Sign_options o;
    o.pki = Pki;
    o.counter = c.counter;
    o.protocol = c.protocol;
    o.ta_name = c.name;
    Bytes img;
    ASSERT_EQ(tasign::sign_image(e, o, &img), "");
    // 313 is 57 signed trailer bytes plus the 256-byte signature. The offsets below follow by
    // subtraction: magic 313, counter 309, certificate hash 305, type digest 273, protocol 257,
    // signature 256.
    ASSERT_EQ(img.size(), e.size() + 313);
    EXPECT_TRUE(std::equal(e.begin(), e.end(), img.begin())) << "the ELF bytes unchanged";
    // 0xaa6e stored as a little-endian 32-bit word.
    EXPECT_EQ(at(img, 313, 4), (Bytes{0x6e, 0xaa, 0x00, 0x00}));
    EXPECT_EQ(int32_t(u32_at(img, 309)), c.counter);
    // The certificate named by default in Sign_options. Its file starts with a length word, so a
    // match also shows that the hash leaves that word out.
    const Bytes der = cert("key_custom0");
    EXPECT_EQ(at(img, 305, 32), sha256(der.data(), der.size()));
    EXPECT_EQ(at(img, 273, 16), unhex(c.digest));
    EXPECT_EQ(img[img.size() - 257], c.protocol);
    EXPECT_TRUE(verifies(der, img.data(), img.size() - 256, img.data() + img.size() - 256))
        << "RSA-2048 PKCS#1 v1.5 over the SHA-256 of every byte before the signature";
  }
}

TEST(TaSign, EncryptedImageBlockKeyAndBody) {
  const Bytes e = elf();
  for (unsigned bits : {128u, 192u, 256u}) {
    SCOPED_TRACE(bits);
    tasign::Sign_options o;
    o.pki = Pki;
    o.encrypt = true;
    o.key_bytes = bits / 8;
    Bytes img;
    ASSERT_EQ(tasign::sign_image(e, o, &img), "");
    // The 160-byte block sits between body and trailer, so it begins 160 + 313 = 473 bytes from
    // the end. Its CRC is 28 bytes further on, at 445, and the wrapped key at 441.
    ASSERT_EQ(img.size(), e.size() + 160 + 313);
    const size_t s = img.size();
    // The eight magic bytes "ENC-TA" and two zeros, then 20 reserved zero bytes.
    EXPECT_EQ(at(img, 473, 28), unhex("454e432d54410000" + std::string(40, '0')));
    EXPECT_EQ(u32_at(img, 445), ta_image_crc32(img.data() + s - 473, 28));
    // {1, 3, 0, 0, key padded to 32, key length, IV, 16}
    Bytes blob = unwrap(img.data() + s - 441);
    // 4 + 32 + 4 + 16 + 4 bytes. An unwrap that failed gives size 0 and stops here, before the
    // fixed offsets below are read.
    ASSERT_EQ(blob.size(), 60u);
    EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 4), (Bytes{1, 3, 0, 0}));
    uint32_t key_len, iv_len;
    memcpy(&key_len, blob.data() + 36, 4);
    memcpy(&iv_len, blob.data() + 56, 4);
    EXPECT_EQ(key_len, bits / 8);
    EXPECT_EQ(iv_len, 16u);
    // The unused end of the 32-byte key field must be zero: 16 bytes for AES-128, 8 for AES-192
    // and none for AES-256, where both sides are empty.
    EXPECT_EQ(Bytes(blob.begin() + 4 + key_len, blob.begin() + 36), Bytes(32 - key_len, 0));
    // The body deciphers to the ELF under mbedtls's own AES-CTR.
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    // CTR runs the block cipher forwards in both directions, so deciphering needs the encryption
    // key schedule too.
    ASSERT_EQ(mbedtls_aes_setkey_enc(&aes, blob.data() + 4, bits), 0);
    uint8_t nonce[16], stream[16];
    memcpy(nonce, blob.data() + 40, 16);
    size_t off = 0;
    Bytes body(e.size());
    // mbedtls advances nonce in place, hence the copy out of the blob. Only e.size() bytes are
    // deciphered, as the block and trailer behind them are not part of the AES-CTR body.
    ASSERT_EQ(mbedtls_aes_crypt_ctr(&aes, e.size(), &off, nonce, stream, img.data(), body.data()), 0);
    mbedtls_aes_free(&aes);
    EXPECT_EQ(body, e);
    // Shows that the image really holds cipher text; the size and header checks alone would also
    // pass with the body left plain.
    EXPECT_NE(Bytes(img.begin(), img.begin() + 64), Bytes(e.begin(), e.begin() + 64));
    // The signature covers body, block and the trailer's first 57 bytes.
    EXPECT_TRUE(verifies(cert("key_custom0"), img.data(), s - 256, img.data() + s - 256));
  }
}

TEST(TaSign, AnotherUuidAndOtherCertificates) {
  const Bytes e = elf();
  // Differs from the manifest's UUID, so the digest below can match only if the override was used.
  // Sign_options keeps just a pointer, so this object must live until sign_image returns.
  const TEE_UUID other = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
  tasign::Sign_options o;
  o.pki = Pki;
  o.uuid = &other;
  // A name without the key_custom prefix, which takes the other path in cert_der: a .cert file
  // holding the bare DER.
  o.cert = "spare_absent";
  Bytes img;
  ASSERT_EQ(tasign::sign_image(e, o, &img), "");
  EXPECT_EQ(at(img, 273, 16), unhex("80e142f59c3e370bd9c7eb01861e06f6")) << "md5sum of ...0f80";
  const Bytes der = cert("spare_absent");
  EXPECT_EQ(at(img, 305, 32), sha256(der.data(), der.size()));
  EXPECT_TRUE(verifies(der, img.data(), img.size() - 256, img.data() + img.size() - 256));
}

TEST(TaSign, Refusals) {
  const Bytes e = elf();
  struct Case {
    const char *what;
    Bytes image;
    tasign::Sign_options o;
  } cases[] = {
      {"not an ELF image", Bytes(4096, 0x11), {}},
      {"an ELF without a manifest", {}, {}},
      {"protocol 1 without a name", e, {}},
      {"protocol 3", e, {}},
      {"a content key of 20 bytes", e, {}},
      {"a certificate the PKI does not have", e, {}},
  };
  // The loop needs per-case settings, so they are filled in by index here; the indices must follow
  // the order of the table above.
  Bytes no_manifest;
  ASSERT_TRUE(tasign::read_file(kern::rom_dir() + "/l4re", &no_manifest));
  cases[1].image = no_manifest;
  cases[2].o.protocol = 1;
  cases[3].o.protocol = 3;
  cases[4].o.encrypt = true;
  cases[4].o.key_bytes = 20;
  // Fails last of all, in append_trailer, when the working copy of the image already exists. The
  // empty `out` checked below shows that such a partly built image does not leak to the caller.
  cases[5].o.cert = "nobody";
  for (Case &c : cases) {
    c.o.pki = Pki;
    Bytes out;
    EXPECT_NE(tasign::sign_image(c.image, c.o, &out), "") << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

TEST(TaSign, ShowDescribesTheFields) {
  tasign::Sign_options o;
  o.pki = Pki;
  o.counter = 12;
  o.encrypt = true;
  Bytes img;
  ASSERT_EQ(tasign::sign_image(elf(), o, &img), "");
  const std::string d = tasign::describe(img);
  // The line break right after the magic rules out the "(not a trailer)" suffix, and "encrypted:
  // block at " does not occur in the "not encrypted: body" line, so neither can match by accident.
  for (const char *line : {"magic 0xaa6e\n", "counter 12\n", "type digest ecd463aa9b16a972d82f37858acaefbb\n",
                           "protocol 2\n", "encrypted: block at "})
    EXPECT_NE(d.find(line), std::string::npos) << line << " in\n" << d;
  // 300 bytes cannot hold the 313-byte trailer, so describe has to stop before it looks for one.
  EXPECT_NE(tasign::describe(Bytes(300, 0)).find("no trailer"), std::string::npos);
}

}  // namespace
