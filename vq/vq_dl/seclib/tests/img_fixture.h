// Test side of the container and certificate checks: the build's test keys,
// containers from the fixture builder, and the fuses answered by the
// kernel's in-process fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fake_sys.h"
#include "ha_fixture.h"

namespace imgtest {

using hafx::Bytes;

// root, content and other, read once per test process.
struct Keys {
  std::unique_ptr<hafx::Rsa_key> root, content, other;
  static const Keys &get();
};

// Family 6 ops 12 and 13 as the kernel answers them: the secure-boot flag
// (or a failing query) and the fused key hash.
class Fuses : public fwk::test::Fake_sys {
 public:
  Fuses();
  uint32_t sbc = 0;
  int sbc_result = 0;  // non-zero: op 12 fails with it
  Bytes fused_hash;    // what op 13 compares with
  int hash_queries = 0;
};

Bytes sample_image(size_t n);
// The default container: a sample image of `image_bytes` as "ha_hello",
// signed with the build's keys.
hafx::Build default_build(size_t image_bytes = 1000);

struct Result {
  uint32_t rc = 0, offset = 0, length = 0;
};
// The service's way: the OEM key (the root modulus unless given), then
// htee_sec_img_auth.
Result authenticate(Bytes container, const std::string &name = "ha_hello", const Bytes &oem_key = {},
                    uint32_t flags = 0);

}  // namespace imgtest
