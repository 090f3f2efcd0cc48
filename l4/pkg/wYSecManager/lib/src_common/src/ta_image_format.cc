// The stored TA image format's own computations, shared by the signing
// tool and the security manager.
#include "ta_image_format.h"

#include <cstring>

uint32_t ta_image_crc32(const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

Ta_enc_header ta_enc_header_make() {
  Ta_enc_header h{};
  memcpy(h.magic, Ta_enc_magic, sizeof(h.magic));
  h.crc = ta_image_crc32(&h, offsetof(Ta_enc_header, crc));
  return h;
}

bool ta_enc_header_ok(const Ta_enc_header &h) {
  return memcmp(h.magic, Ta_enc_magic, sizeof(h.magic)) == 0 &&
         ta_image_crc32(&h, offsetof(Ta_enc_header, crc)) == h.crc;
}
