// The random source: a CTR-DRBG over the host's entropy, or the test's.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <unistd.h>

#include <mutex>

#include "cp_engine.h"
#include "wy_crypto_testing.h"

namespace wycrypto {

namespace {

struct Source {
  std::mutex lock;  // guards every field below
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  pid_t seeded_in = 0;  // the process that seeded the generator, 0 before
  wy_cp_random_fn fill = nullptr;
  void *arg = nullptr;

  Source() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
  }
};

// Never destroyed: a program's last calls may come from threads that
// outlive static destruction.
Source &source() {
  static Source *s = new Source;
  return *s;
}

constexpr char Personalisation[] = "libwYcrypto";

// A copy of this process's memory (a forked child) must not repeat the
// parent's stream: the generator is seeded afresh in every process.
int ensure_seeded(Source &s) {
  pid_t me = getpid();
  if (s.seeded_in == me) return 0;
  if (s.seeded_in != 0) {
    mbedtls_ctr_drbg_free(&s.drbg);
    mbedtls_entropy_free(&s.entropy);
    mbedtls_entropy_init(&s.entropy);
    mbedtls_ctr_drbg_init(&s.drbg);
  }
  int r = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy,
                                reinterpret_cast<const unsigned char *>(Personalisation),
                                sizeof(Personalisation) - 1);
  if (r != 0) return r;
  s.seeded_in = me;
  return 0;
}

}  // namespace

int random_bytes(void *buf, size_t len) {
  if (len == 0) return WY_CP_OK;
  if (!buf) return WY_CP_ERR_BAD_PARAM;
  Source &s = source();
  std::lock_guard l(s.lock);
  auto *out = static_cast<unsigned char *>(buf);
  if (s.fill) return s.fill(s.arg, out, len) == 0 ? WY_CP_OK : WY_CP_ERR_GENERIC;
  if (ensure_seeded(s) != 0) return WY_CP_ERR_GENERIC;
  while (len > 0) {
    size_t n = len < MBEDTLS_CTR_DRBG_MAX_REQUEST ? len : MBEDTLS_CTR_DRBG_MAX_REQUEST;
    if (mbedtls_ctr_drbg_random(&s.drbg, out, n) != 0) return WY_CP_ERR_GENERIC;
    out += n;
    len -= n;
  }
  return WY_CP_OK;
}

int mbedtls_random(void *, unsigned char *out, size_t len) {
  return random_bytes(out, len) == WY_CP_OK ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

}  // namespace wycrypto

extern "C" void wy_pf_cp_set_random_source(wy_cp_random_fn fill, void *arg) {
  wycrypto::Source &s = wycrypto::source();
  std::lock_guard l(s.lock);
  s.fill = fill;
  s.arg = fill ? arg : nullptr;
}

extern "C" int wy_pf_cp_rd_random(uint32_t source, void *buf, uint32_t len) {
  if (source != 0) return WY_CP_ERR_BAD_PARAM;
  return wycrypto::random_bytes(buf, len);
}

extern "C" int crypto_rng_read(void *buf, size_t len) { return wycrypto::random_bytes(buf, len); }
