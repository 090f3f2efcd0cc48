// libwYcrypto for tests: the provider's random source replaced by one of
// the test's, so that random bytes, nonces and the blinding of private-key
// operations are reproducible. Not for programs of the system.
#ifndef WY_CRYPTO_TESTING_H
#define WY_CRYPTO_TESTING_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// fill(arg, out, len) writes len bytes and returns 0, or a non-zero value
// to fail the call that asked for them. Null restores the provider's own
// generator. Process-wide; every later call uses the new source.
typedef int (*wy_cp_random_fn)(void *arg, uint8_t *out, size_t len);
void wy_pf_cp_set_random_source(wy_cp_random_fn fill, void *arg);

#ifdef __cplusplus
}
#endif

#endif
