/*
 * Supplies the container tests with test keys, a repeatable sample image, a default build signed
 * with those keys, and fuse answers taken from plain fields. default_build stores bare pointers
 * into the key set, which works because Keys::get keeps that set for the life of the process.
 * authenticate installs the OEM key before it starts the image check, since the chain may compare
 * against it.
 */
#include "img_fixture.h"

#include <cstring>
#include <stdexcept>

#include "fwk/abi.h"
#include "seclib_img.h"

namespace imgtest {

const Keys &Keys::get() {
  // If loading throws, the static stays uninitialised and the next call tries again.
  static Keys *k = [] {
    auto *keys = new Keys;
    const std::string dir = HA_FIXTURE_KEY_DIR;
    keys->root = hafx::Rsa_key::load(dir + "/root.pem");
    keys->content = hafx::Rsa_key::load(dir + "/content.pem");
    keys->other = hafx::Rsa_key::load(dir + "/other.pem");
    if (!keys->root || !keys->content || !keys->other) throw std::runtime_error("no test keys in " + dir);
    return keys;
  }();
  return *k;
}

Fuses::Fuses() {
  on_ioctl = [this](uint32_t family, uint32_t op, void *rec) {
    if (family == fwk::Family::Sys && op == HTEE_SYS_EFUSE_SBC_ENABLED) {
      if (sbc_result) return sbc_result;
      memcpy(rec, &sbc, sizeof sbc);
      return 0;
    }
    if (family == fwk::Family::Sys && op == HTEE_SYS_EFUSE_PUBK_HASH_CMP) {
      ++hash_queries;
      const auto *r = static_cast<const htee_efuse_hash_req *>(rec);
      // The size tests come first, so an unset fused_hash answers Not_allowed instead of matching.
      bool same = r->len == 32 && fused_hash.size() == 32 && memcmp(r->hash, fused_hash.data(), 32) == 0;
      return same ? 0 : int(fwk::Err::Not_allowed);
    }
    return int(fwk::Err::Not_supported);
  };
}

Bytes sample_image(size_t n) {
  Bytes b(n);
  // Xorshift needs a non-zero start; from zero it would yield nothing but zeros.
  uint32_t x = 0x2545F491;
  for (auto &c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = uint8_t(x);
  }
  return b;
}

hafx::Build default_build(size_t image_bytes) {
  const Keys &k = Keys::get();
  hafx::Build b;
  b.image = sample_image(image_bytes);
  b.root = k.root.get();
  b.content = k.content.get();
  return b;
}

Result authenticate(Bytes container, const std::string &name, const Bytes &oem_key, uint32_t flags) {
  const Bytes key = oem_key.empty() ? Keys::get().root->n() : oem_key;
  Result r;
  if (seclib_set_oemkey(key.data(), uint32_t(key.size())) != 0) throw std::runtime_error("OEM key refused");
  r.rc = htee_sec_img_auth(container.data(), name.c_str(), flags, &r.offset, &r.length, uint32_t(container.size()));
  return r;
}

}  // namespace imgtest
