// The signing tool's handles on mbedtls: a random generator and a key,
// each freed (and wiped by mbedtls) with its owner.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <string>

namespace tasign {

// A random generator of its own per use, so that keys are made in
// parallel. ok() is false when it could not be seeded.
struct Rng {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  int seeded;
  explicit Rng(const std::string &pers) {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    seeded = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                   reinterpret_cast<const unsigned char *>(pers.data()), pers.size());
  }
  ~Rng() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  Rng(const Rng &) = delete;
  Rng &operator=(const Rng &) = delete;
  bool ok() const { return seeded == 0; }
};

struct Key {
  mbedtls_pk_context pk;
  Key() { mbedtls_pk_init(&pk); }
  ~Key() { mbedtls_pk_free(&pk); }
  Key(const Key &) = delete;
  Key &operator=(const Key &) = delete;
};

}  // namespace tasign
