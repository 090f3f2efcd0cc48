// Transient key objects: filled once with a secret value, read back,
// reset, freed; handles that name no live object are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tee_gp_objects.h"

namespace {

// Drives the key object calls through their public header, comparing results with status values
// written out here. One test follows a single object through fill, read, reset, refill and free,
// where each step relies on the state the last one left. The other collects refusals at allocation
// and populate, then tries handles that name no object.
constexpr TEE_Result Bad = 0xFFFF0006u, Not_found = 0xFFFF0008u, Not_supported = 0xFFFF000Au,
                     Short = 0xFFFF0010u;

// The attribute only points at the vector's bytes, so the vector must outlive its use in a
// populate call.
TEE_Attribute secret(const std::vector<uint8_t> &v) {
  TEE_Attribute a;
  TEE_InitRefAttribute(&a, TEE_ATTR_SECRET_VALUE, v.data(), uint32_t(v.size()));
  return a;
}

TEST(GpObjects, SecretValueFilledReadResetAndFreed) {
  TEE_ObjectHandle o = nullptr;
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_GENERIC_SECRET, 256, &o), 0u);
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xA0 + i);
  uint8_t out[40] = {};
  // The size is set again before each read because the call overwrites it; a stale 32 or 16 would
  // change the room offered to the next read.
  uint32_t n = sizeof(out);
  EXPECT_EQ(TEE_GetObjectBufferAttribute(o, TEE_ATTR_SECRET_VALUE, out, &n), Not_found) << "empty";

  TEE_Attribute a = secret(key);
  ASSERT_EQ(TEE_PopulateTransientObject(o, &a, 1), 0u);
  EXPECT_EQ(TEE_PopulateTransientObject(o, &a, 1), Bad) << "filled already";
  n = sizeof(out);
  ASSERT_EQ(TEE_GetObjectBufferAttribute(o, TEE_ATTR_SECRET_VALUE, out, &n), 0u);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(memcmp(out, key.data(), 32), 0);
  n = 16;
  EXPECT_EQ(TEE_GetObjectBufferAttribute(o, TEE_ATTR_SECRET_VALUE, out, &n), Short);
  EXPECT_EQ(n, 32u) << "the length it needs";
  n = sizeof(out);
  EXPECT_EQ(TEE_GetObjectBufferAttribute(o, 0xD0000001u, out, &n), Not_found);

  TEE_ResetTransientObject(o);
  n = sizeof(out);
  EXPECT_EQ(TEE_GetObjectBufferAttribute(o, TEE_ATTR_SECRET_VALUE, out, &n), Not_found);
  // 16 bytes in an object made for 32: the length read back must be 16, which shows that nothing
  // of the first key's length survived the reset.
  std::vector<uint8_t> shorter(16, 0x5A);
  a = secret(shorter);
  ASSERT_EQ(TEE_PopulateTransientObject(o, &a, 1), 0u) << "filled again after the reset";
  n = sizeof(out);
  ASSERT_EQ(TEE_GetObjectBufferAttribute(o, TEE_ATTR_SECRET_VALUE, out, &n), 0u);
  EXPECT_EQ(n, 16u);

  TEE_FreeTransientObject(o);
  n = sizeof(out);
  EXPECT_EQ(TEE_GetObjectBufferAttribute(o, TEE_ATTR_SECRET_VALUE, out, &n), Bad) << "freed";
  TEE_FreeTransientObject(o);  // twice: ignored
}

TEST(GpObjects, Refusals) {
  TEE_ObjectHandle o = nullptr;
  EXPECT_EQ(TEE_AllocateTransientObject(0x70000000u, 128, &o), Not_supported);
  EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 0, &o), Not_supported);
  EXPECT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 4097, &o), Not_supported);
  EXPECT_EQ(o, nullptr) << "not written";
  ASSERT_EQ(TEE_AllocateTransientObject(TEE_TYPE_AES, 128, &o), 0u);
  // Either side of the limit for a 128-bit object: 17 bytes are 136 bits and too long, 16 bytes
  // are exactly 128 and fit.
  std::vector<uint8_t> big(17, 1), ok(16, 2);
  TEE_Attribute two[2] = {secret(ok), secret(ok)};
  TEE_Attribute value;
  // The flag turns the id into 0xE0000000, so populate refuses it at the id comparison, before it
  // would read the union as a buffer.
  TEE_InitValueAttribute(&value, TEE_ATTR_SECRET_VALUE | TEE_ATTR_FLAG_VALUE, 1, 2);
  TEE_Attribute empty = secret({});
  struct Row {
    const char *what;
    const TEE_Attribute *attrs;
    uint32_t count;
  } rows[] = {
      {"longer than the object's size", nullptr, 1},
      {"two attributes", two, 2},
      {"a value attribute", &value, 1},
      {"no bytes", &empty, 1},
      {"no attributes", nullptr, 0},
  };
  TEE_Attribute too_big = secret(big);
  rows[0].attrs = &too_big;
  // A refused populate leaves the object empty, so each row meets its own check and not the one
  // for an object already filled.
  for (const Row &r : rows) EXPECT_EQ(TEE_PopulateTransientObject(o, r.attrs, r.count), Bad) << r.what;
  // No object was allocated at this address; it is only looked up in the live set, never read
  // through.
  auto made_up = reinterpret_cast<TEE_ObjectHandle>(uintptr_t(0x1000));
  TEE_Attribute a = secret(ok);
  EXPECT_EQ(TEE_PopulateTransientObject(made_up, &a, 1), Bad);
  EXPECT_EQ(TEE_PopulateTransientObject(nullptr, &a, 1), Bad);
  TEE_ResetTransientObject(made_up);  // ignored
  TEE_FreeTransientObject(nullptr);
  TEE_FreeTransientObject(o);
}

}  // namespace
