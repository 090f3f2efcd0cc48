// Helpers of the secure store's tests: a region laid out by hand (control
// block, frames), and a store started over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_region.h"
#include "secure_store.h"
#include "test_support.h"

namespace sectest {

constexpr uint32_t Ctrl = Secmgr_ctrl_block;
constexpr uint32_t Name_block = 196, Ta_block = 292, Bind_block = 317, Data_block = 400;

inline TEE_UUID uuid_n(uint8_t n) {
  return TEE_UUID{0x11223300u + n, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, n}};
}

// The region's control block: the magic, and bit `i` of type `t` set with
// its count raised.
inline void put_magic(Fake_region &r) { r.put32(Ctrl, 0, SECMGR_CTRL_MAGIC); }
inline void set_bit(Fake_region &r, uint32_t t, uint32_t i) {
  uint8_t *bits = r.block(Ctrl) + 8 + 28 * t;
  bits[i / 8] = uint8_t(bits[i / 8] | (1u << (i % 8)));
  r.put32(Ctrl, 4 + 28 * t, r.get32(Ctrl, 4 + 28 * t) + 1);
}
// A TA-info frame `i` holding `uuid` and `counter`, no name, no bind data.
inline void put_ta_frame(Fake_region &r, uint32_t i, const TEE_UUID &uuid, uint32_t counter) {
  Sec_ta_info_frame f{};
  memcpy(f.uuid, &uuid, 16);
  f.name_idx = -1;
  f.counter = counter;
  f.flag = 1;
  f.bind_idx[0] = f.bind_idx[1] = -1;
  memcpy(r.block(Ta_block + i / 4) + (i % 4) * 64, &f, sizeof(f));
  set_bit(r, Secmgr_frame_ta_info, i);
}

// The bytes of the region at a block and offset, as hex.
inline std::string bytes_at(Fake_region &r, uint32_t b, uint32_t off, uint32_t n) {
  std::string s;
  char x[3];
  for (uint32_t i = 0; i < n; ++i) {
    snprintf(x, sizeof(x), "%02x", r.block(b)[off + i]);
    s += x;
  }
  return s;
}

// A store started over the region; start() must succeed.
inline std::unique_ptr<Secure_store_partition> started_store() {
  auto s = std::make_unique<Secure_store_partition>();
  EXPECT_EQ(s->start(), 0);
  return s;
}

// What f logs.
template <typename F>
std::string logged(F &&f) {
  return kern::test::capture_stdout(std::forward<F>(f));
}

inline bool has(const std::string &out, const std::string &text) {
  return out.find(text) != std::string::npos;
}

}  // namespace sectest
