#include "nw/boot_data.h"

#include <cstring>

#include "kern/mem.h"
#include "nw/log.h"

namespace nw {

namespace {

constexpr uint64_t Region_size = 0x2000;

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

void write_param_block(uint8_t *b, const Boot_values &v) {
  memset(b, 0, 256);
  if (v.tagged_param_block) {
    // {"GAT", 0} {0x20 0x53 0x53, 44, body} {"TAG", 0}
    const uint8_t head[4] = {'G', 'A', 'T', 0};
    memcpy(b, head, 4);
    uint8_t *e = b + 4;
    e[0] = 0x20;
    e[1] = 0x53;
    e[2] = 0x53;
    e[3] = 44;
    memcpy(e + 4, v.rpmb_key.data(), 32);
    put32(e + 36, v.rpmb_size);
    put32(e + 40, v.rel_wr_sec_count);
    put32(e + 44, v.set_key_flag);
    const uint8_t end[4] = {'T', 'A', 'G', 0};
    memcpy(e + 48, end, 4);
  } else {
    memcpy(b + 44, v.rpmb_key.data(), 32);
    put32(b + 76, v.rpmb_size);
    put32(b + 116, v.rel_wr_sec_count);
  }
}

void write_arg_page(uint8_t *p, const Boot_values &v) {
  memset(p, 0, 0x1000);
  put32(p, Boot_magic);
  for (unsigned r = 0; r < 5; ++r) memcpy(p + 68 + 32 * r, v.device_params[r].data(), 32);
  put32(p + 236, v.chip_id);

  uint8_t *k = p + Secure_layout::Key_block_offset;
  put32(k, Boot_magic);
  size_t secret = v.device_secret.size() < 16 ? v.device_secret.size() : 16;
  size_t hwid = v.hardware_id.size() < 32 ? v.hardware_id.size() : 32;
  size_t psn = v.psn.size() < 20 ? v.psn.size() : 20;
  memcpy(k + 40, v.device_secret.data(), secret);
  memcpy(k + 56, v.hardware_id.data(), hwid);
  put32(k + 88, uint32_t(hwid));
  put32(k + 92, uint32_t(secret));
  put32(k + 96, uint32_t(v.psn.size()));
  memcpy(k + 100, v.psn.data(), psn);
}

}  // namespace

bool write_boot_data(const Secure_layout &where, const Boot_values &v) {
  if (!kern::phys_find(where.base, Region_size)) {
    long r = kern::phys_add_region(
        {"monitor_boot", where.base, Region_size, kern::Phys_kind::Secure});
    if (r < 0) {
      log("monitor: cannot add the boot data region at 0x%llx (%ld)\n",
          (unsigned long long)where.base, r);
      return false;
    }
  }
  auto *param = static_cast<uint8_t *>(kern::phys_ptr(where.param_page(), 0x1000));
  auto *arg = static_cast<uint8_t *>(kern::phys_ptr(where.arg_page(), 0x1000));
  if (!param || !arg) return false;
  memset(param, 0, 0x1000);
  write_param_block(param + Secure_layout::Param_block_offset, v);
  write_arg_page(arg, v);
  return true;
}

uint64_t tee_query_mem_start(const Secure_layout &where) { return where.param_page() / 64; }

std::array<uint64_t, 4> root_of_trust_chunk(const Boot_values &v, uint64_t cursor) {
  // Chunk 0 is named by the first cursor, chunk c + 1 by the cursor in the
  // last eight bytes of chunk c.
  uint64_t name = v.rot_first_cursor;
  for (unsigned c = 0; c < 4; ++c) {
    std::array<uint64_t, 4> w;
    memcpy(w.data(), v.root_of_trust.data() + 32 * c, 32);
    if (name != 0 && name == cursor) return w;
    name = w[3];
  }
  return {0, 0, 0, 0};
}

}  // namespace nw
