/*
 * Converts between digit arrays and mbedtls numbers, makes signatures with key files, and runs the
 * signature check under test. Test_key signs with salts drawn from its own seeded generator, so
 * runs repeat exactly. verify_pss takes such a signature through key installation, exponentiation
 * and PSS decoding, sharing the global g_pubk with other users of the library. Helpers throw when
 * mbedtls reports an error they check, which ends the test instead of comparing bad reference
 * values.
 */
#include "seclib_test_support.h"

#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <cstring>
#include <stdexcept>

#include "seclib_rsa.h"

namespace seclib_test {

// Reads the digits' memory as one little-endian number, which matches their order on a
// little-endian host.
void digits_to_mpi(Mpi &out, const uint32_t *digits, size_t count) {
  if (mbedtls_mpi_read_binary_le(&out.v, reinterpret_cast<const unsigned char *>(digits), count * 4) != 0)
    throw std::runtime_error("mbedtls_mpi_read_binary_le");
}

// Pads with zeros up to `count` digits, so results compare at full width, and throws when the
// value needs more.
std::vector<uint32_t> mpi_to_digits(const Mpi &in, size_t count) {
  std::vector<uint32_t> digits(count);
  if (mbedtls_mpi_write_binary_le(&in.v, reinterpret_cast<unsigned char *>(digits.data()), count * 4) != 0)
    throw std::runtime_error("mbedtls_mpi_write_binary_le: value does not fit");
  return digits;
}

uint64_t Rng::next() {
  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Has the signature mbedtls expects of a random callback: `rng` must point to an Rng, and 0 means
// success. One step of the generator is spent per byte.
int Rng::fill(void *rng, unsigned char *out, size_t len) {
  auto *self = static_cast<Rng *>(rng);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(self->next() >> 56);
  return 0;
}

Hash sha256_of(std::string_view message) {
  Hash h;
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(message.data()), message.size(), h.data(), 0);
  return h;
}

Test_key::Test_key(const std::string &name) {
  mbedtls_pk_init(&pk_);
  const std::string path = std::string(SECLIB_TEST_KEY_DIR) + "/" + name + ".pem";
  if (mbedtls_pk_parse_keyfile(&pk_, path.c_str(), nullptr) != 0 ||
      mbedtls_pk_get_type(&pk_) != MBEDTLS_PK_RSA)
    throw std::runtime_error("cannot load the test key " + path);
  // Selects PSS padding with SHA-256 for the signing call; keys are set to PKCS#1 v1.5 by default.
  mbedtls_rsa_set_padding(mbedtls_pk_rsa(pk_), MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA256);
}

Test_key::~Test_key() { mbedtls_pk_free(&pk_); }

Bytes256 Test_key::modulus() const {
  Bytes256 n{};
  // The null pointers skip the other key parts; only the modulus is written, big-endian and padded
  // to 256 bytes.
  if (mbedtls_rsa_export_raw(mbedtls_pk_rsa(pk_), n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0,
                             nullptr, 0) != 0)
    throw std::runtime_error("mbedtls_rsa_export_raw");
  return n;
}

// Advances rng_, so signing the same message twice gives different salts and different signatures.
Bytes256 Test_key::sign_pss(std::string_view message, int saltlen) {
  const Hash h = sha256_of(message);
  Bytes256 sig{};
  if (mbedtls_rsa_rsassa_pss_sign_ext(mbedtls_pk_rsa(pk_), Rng::fill, &rng_, MBEDTLS_MD_SHA256, h.size(),
                                      h.data(), saltlen, sig.data()) != 0)
    throw std::runtime_error("mbedtls_rsa_rsassa_pss_sign_ext");
  return sig;
}

Bytes256 Test_key::encoded_message(const Bytes256 &signature) const {
  Bytes256 em{};
  if (mbedtls_rsa_public(mbedtls_pk_rsa(pk_), signature.data(), em.data()) != 0)
    throw std::runtime_error("mbedtls_rsa_public");
  return em;
}

// Clears `valid` first, so an early return reads as not verified. The modulus stays installed in
// g_pubk after the call.
int verify_pss(const Bytes256 &modulus, const Bytes256 &signature, std::string_view message, size_t saltlen,
               int *valid) {
  *valid = 0;
  if (int rc = sec_set_pubk(modulus.data(), modulus.size()); rc != 0) return rc;
  Bytes256 s = signature;
  rev_buf(s.data());
  Bytes256 em{};
  uint32_t s_digits[SECLIB_RSA_DIGITS];
  std::memcpy(s_digits, s.data(), sizeof s_digits);
  // As the certificate check does: the status of the exponentiation is not
  // looked at; a failed one leaves EM zero, which the decoding refuses.
  RSADecryption65537(s_digits, g_pubk, em.data());
  // The exponentiation works with the least significant byte first, while the decoding expects EM
  // big-endian.
  rev_buf(em.data());
  const Hash h = sha256_of(message);
  return pkcs_1_pss_decode_sha256(h.data(), h.size(), em.data(), em.size(), saltlen, 2048, valid);
}

}  // namespace seclib_test
