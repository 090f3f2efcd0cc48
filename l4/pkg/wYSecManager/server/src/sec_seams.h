// What stands behind the security manager's RPMB and digest utilities.
//
// In the program the RPMB utilities call the storage client library
// (sst_rpmb_* on "sst_rpmb") and wy_digest calls the crypto provider. A
// test puts its own region or a recording provider in their place; null
// puts the program's own back. Process-wide, set before the utilities are
// used.
#pragma once

#include <cstdint>

#include "wy_crypto.h"

// The security manager's RPMB region, as the storage client library offers
// it (libwYsst's RPMB calls, operations 23 to 25, 27 and 28 of the storage
// server). Results: 0 or the storage server's code.
class Sec_rpmb_backend {
 public:
  virtual ~Sec_rpmb_backend() = default;
  virtual int get_key_status(uint32_t *status) = 0;
  virtual int get_block_size(uint32_t *size) = 0;
  virtual int get_block_count(uint32_t *count) = 0;
  virtual int read_blocks(uint32_t start, void *buf, uint64_t len) = 0;
  virtual int write_blocks(uint32_t start, const void *buf, uint64_t len) = 0;
};
void sec_set_rpmb_backend(Sec_rpmb_backend *b);

// The provider's digest calls that wy_digest makes.
struct Sec_digest_provider {
  int (*open)(wy_cp_ctx **ctx, uint32_t cls, uint32_t alg);
  int (*start)(wy_cp_ctx *ctx);
  int (*update)(wy_cp_ctx *ctx, const void *data, uint32_t len);
  int (*finish)(wy_cp_ctx *ctx, void *out, uint32_t *len);
  int (*close)(wy_cp_ctx *ctx);
};
void sec_set_digest_provider(const Sec_digest_provider *p);
// libwYcrypto's own calls.
const Sec_digest_provider &sec_crypto_digest_provider();
