// Transient key objects of the GlobalPlatform internal API (tee_gp_objects.h):
// each object lives on the heap and is known by its address; a set of the
// live ones makes a stale or made-up handle a refusal instead of a read of
// freed memory.
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "tee_gp_objects.h"

// Carries a secret through a cycle: allocation makes an empty object, populate copies the caller's
// bytes in once, a read copies them out, and reset or free wipes them. Each call that takes an
// object handle holds g_lock and passes live() before it touches the object. The filled flag
// steers the order of calls: populate needs it false, a read needs it true, and reset turns it
// back.
struct __TEE_ObjectHandle {
  uint32_t type;
  uint32_t max_bits;
  bool filled;
  std::vector<uint8_t> secret;
};

namespace {

constexpr TEE_Result Ok = 0;
constexpr TEE_Result Err_bad_parameters = 0xFFFF0006u;
constexpr TEE_Result Err_item_not_found = 0xFFFF0008u;
constexpr TEE_Result Err_not_supported = 0xFFFF000Au;
constexpr TEE_Result Err_out_of_memory = 0xFFFF000Cu;
constexpr TEE_Result Err_short_buffer = 0xFFFF0010u;

// The largest value an object holds: 4096 bits, the GlobalPlatform limit
// of a generic secret.
constexpr uint32_t Max_object_bits = 4096;

std::mutex g_lock;  // guards g_live and every object's contents
std::set<TEE_ObjectHandle> g_live;

bool secret_type(uint32_t type) {
  switch (type) {
    case TEE_TYPE_AES:
    case TEE_TYPE_DES:
    case TEE_TYPE_DES3:
    case TEE_TYPE_HMAC_SHA256:
    case TEE_TYPE_GENERIC_SECRET:
      return true;
    default:
      return false;
  }
}

// Compares only the pointer value, so a made-up handle is never dereferenced. The caller must hold
// g_lock until it has finished with the object.
bool live(TEE_ObjectHandle o) { return o && g_live.count(o) != 0; }

void wipe(std::vector<uint8_t> &v) {
  // Writes through a volatile pointer must be carried out, while a plain fill of bytes that are
  // then dropped could be optimised away. It runs before clear(), after which size() would be 0.
  volatile uint8_t *p = v.data();
  for (size_t i = 0; i < v.size(); ++i) p[i] = 0;
  v.clear();
}

}  // namespace

extern "C" {

TEE_Result TEE_AllocateTransientObject(uint32_t objectType, uint32_t maxObjectSize, TEE_ObjectHandle *object) {
  if (!object) return Err_bad_parameters;
  if (!secret_type(objectType) || maxObjectSize == 0 || maxObjectSize > Max_object_bits) return Err_not_supported;
  auto *o = new (std::nothrow) __TEE_ObjectHandle{objectType, maxObjectSize, false, {}};
  if (!o) return Err_out_of_memory;
  std::lock_guard l(g_lock);
  g_live.insert(o);
  *object = o;
  return Ok;
}

void TEE_FreeTransientObject(TEE_ObjectHandle object) {
  {
    std::lock_guard l(g_lock);
    if (!live(object)) return;
    g_live.erase(object);
    wipe(object->secret);
  }
  // Runs outside the lock: once the handle has left g_live, a caller that was waiting for g_lock
  // finds it not live and turns back.
  delete object;
}

void TEE_ResetTransientObject(TEE_ObjectHandle object) {
  std::lock_guard l(g_lock);
  if (!live(object)) return;
  wipe(object->secret);
  object->filled = false;
}

TEE_Result TEE_PopulateTransientObject(TEE_ObjectHandle object, const TEE_Attribute *attrs, uint32_t attrCount) {
  std::lock_guard l(g_lock);
  if (!live(object) || object->filled || !attrs || attrCount != 1) return Err_bad_parameters;
  const TEE_Attribute &a = attrs[0];
  // The id is checked first because content is a union and ref holds meaning only for a buffer
  // attribute. The length is widened before the multiplication: 0x20000000 bytes times 8 would
  // wrap to 0 in 32 bits and pass as small enough.
  if (a.attributeID != TEE_ATTR_SECRET_VALUE || !a.content.ref.buffer || a.content.ref.length == 0 ||
      uint64_t(a.content.ref.length) * 8 > object->max_bits)
    return Err_bad_parameters;
  const auto *b = static_cast<const uint8_t *>(a.content.ref.buffer);
  object->secret.assign(b, b + a.content.ref.length);
  object->filled = true;
  return Ok;
}

void TEE_InitRefAttribute(TEE_Attribute *attr, uint32_t attributeID, const void *buffer, uint32_t length) {
  if (!attr) return;
  attr->attributeID = attributeID;
  attr->content.ref.buffer = const_cast<void *>(buffer);
  attr->content.ref.length = length;
}

void TEE_InitValueAttribute(TEE_Attribute *attr, uint32_t attributeID, uint32_t a, uint32_t b) {
  if (!attr) return;
  attr->attributeID = attributeID;
  attr->content.value.a = a;
  attr->content.value.b = b;
}

TEE_Result TEE_GetObjectBufferAttribute(TEE_ObjectHandle object, uint32_t attributeID, void *buffer,
                                        uint32_t *size) {
  std::lock_guard l(g_lock);
  if (!live(object) || !size) return Err_bad_parameters;
  if (!object->filled || attributeID != TEE_ATTR_SECRET_VALUE) return Err_item_not_found;
  uint32_t n = uint32_t(object->secret.size());
  // The room is saved before *size is overwritten with the length. With 32 bytes stored and room
  // for 16, the caller gets 32 in *size and a short-buffer result; a null buffer likewise just
  // asks for the length.
  uint32_t room = *size;
  *size = n;
  if (room < n || !buffer) return Err_short_buffer;
  memcpy(buffer, object->secret.data(), n);
  return Ok;
}

}  // extern "C"
