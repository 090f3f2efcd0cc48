// Test side of the RSA and PSS layer: mbedtls as the reference (big numbers,
// PSS signing with the key pairs generated for this build) and the chain a
// certificate check runs (reverse, s^65537 mod n, reverse, PSS decoding).
#pragma once

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace seclib_test {

using Bytes256 = std::array<uint8_t, 256>;
using Hash = std::array<uint8_t, 32>;

// An mbedtls big number that frees itself.
struct Mpi {
  mbedtls_mpi v;
  Mpi() { mbedtls_mpi_init(&v); }
  ~Mpi() { mbedtls_mpi_free(&v); }
  Mpi(const Mpi &) = delete;
  Mpi &operator=(const Mpi &) = delete;
};

void digits_to_mpi(Mpi &out, const uint32_t *digits, size_t count);
std::vector<uint32_t> mpi_to_digits(const Mpi &in, size_t count);

// A deterministic source of test operands and of mbedtls's randomness.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t next();
  uint32_t next32() { return static_cast<uint32_t>(next() >> 32); }
  static int fill(void *rng, unsigned char *out, size_t len);  // for mbedtls
};

Hash sha256_of(std::string_view message);

// One of the key pairs the build made for its hosted-application images
// (ha_fixture keys: "root", "content" or "other").
class Test_key {
 public:
  explicit Test_key(const std::string &name);
  ~Test_key();
  Test_key(const Test_key &) = delete;
  Test_key &operator=(const Test_key &) = delete;

  Bytes256 modulus() const;  // big-endian
  Bytes256 sign_pss(std::string_view message, int saltlen);
  Bytes256 encoded_message(const Bytes256 &signature) const;  // s^e mod n, big-endian

 private:
  mbedtls_pk_context pk_;
  Rng rng_{0x5ec11b};
};

// What the certificate check does with a signature: 0 and *valid, or the
// first failing status.
int verify_pss(const Bytes256 &modulus, const Bytes256 &signature, std::string_view message, size_t saltlen,
               int *valid);

}  // namespace seclib_test
