// TA images as the security manager reads them from the normal world's
// files: the trailer and the encryption block at any size, the checks that
// need no certificate store, and the in-place decryption of the body,
// after which the encryption block and the trailer must be as they were.
//
// Input: u8 steer, 60 bytes of a content-key blob, then the image. Steer
// bit 0 gives the block the parser looks at (S-473 behind a valid trailer,
// else S-160) the header magic and a right CRC; bit 1 also puts there the
// blob wrapped with the build's unwrap key, so that its version, mode and
// lengths take any value and the body is deciphered.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "kern/caps.h"
#include "kern/mem.h"
#include "ta_image_format.h"
#include "ta_sign.h"
#include "test_support.h"
#include "verify_info.h"

namespace {

// Where Verify_info looks for the encryption block; false: nowhere.
bool block_at(const std::vector<uint8_t> &img, size_t *at) {
  const size_t s = img.size();
  bool trailer = false;
  if (s >= Ta_image_min) {
    uint32_t magic;
    memcpy(&magic, img.data() + s - Ta_trailer_size, sizeof(magic));
    trailer = magic == TA_TRAILER_MAGIC &&
              img[s - Ta_trailer_size + offsetof(Ta_image_trailer, protocol)] <= Ta_protocol_max;
  }
  const size_t back = trailer ? Ta_enc_block_back : Ta_enc_block_size;
  if (s < back) return false;
  *at = s - back;
  return true;
}

void steer(std::vector<uint8_t> &img, uint8_t how, const Ta_content_key_blob &blob) {
  size_t at;
  if (!(how & 1) || !block_at(img, &at)) return;
  const Ta_enc_header h = ta_enc_header_make();
  memcpy(img.data() + at, &h, sizeof(h));
  if (!(how & 2)) return;
  static const std::string pub = std::string(WY_TA_PKI) + "/unwrap_key.pub.pem";
  tasign::Bytes block;
  if (!tasign::enc_block(blob, pub, &block).empty() || block.size() != Ta_enc_block_size) abort();
  memcpy(img.data() + at, block.data(), block.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  wyfuzz::Input in(data, size);
  const uint8_t how = in.get<uint8_t>();
  const auto blob = in.get<Ta_content_key_blob>();
  std::vector<uint8_t> img = in.rest();
  steer(img, how, blob);
  const std::vector<uint8_t> before = img;

  const TEE_UUID uuid = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xa0}};
  kern::Cap_idx ds = kern::test::bytes_ds(img);
  {
    auto vi = Verify_info::create(&uuid, "fuzz", ds, img.size(), nullptr);
    if (!vi) abort();
    (void)vi->verify_imge_type();
    (void)vi->verify_blacklist();
    (void)vi->verify_whitelist();
    (void)vi->verify_counter();
    TEE_UUID u;
    char name[Sec_tee_name_max + 1];
    if (vi->get_uuid(&u) != 0 || vi->get_tee_name(name) != 0) abort();
    // The body never reaches into the block or the trailer.
    const size_t body = vi->body_size();
    if (body != 0 && body + (vi->trailer_valid() ? Ta_enc_block_back : Ta_enc_block_size) != img.size())
      abort();
    if (vi->encrypted() && vi->aes_ctr_decrypt() == 0 && !img.empty()) {
      void *a = nullptr;
      if (kern::rm_attach(&a, 0, kern::Rm_flags::Search | kern::Rm_flags::R, ds) != 0) abort();
      const bool kept = memcmp(static_cast<uint8_t *>(a) + body, before.data() + body, img.size() - body) == 0;
      kern::rm_detach(a);
      if (!kept) abort();
    }
  }
  kern::cap_free(ds);
  return 0;
}
