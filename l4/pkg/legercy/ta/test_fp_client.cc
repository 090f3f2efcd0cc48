// The test TA "test_fp_client": one operation of the fingerprint client
// libraries per command (test_fp_cmds.h), on the buffers the normal world
// passes.
#include <cstring>

#include "fido_fp_api.h"
#include "fp_fronts.h"
#include "fpc_command.h"
#include "tee_internal_api.h"
#include "test_fp_cmds.h"
#include "wechat_fp_api.h"

namespace {

// TEE_PARAM_TYPES packs one 4-bit kind per parameter, the first lowest, so (Vin, Vio, Mio, None)
// is 0x0731. The whole word is compared: a parameter passed in a slot marked None is refused too.
bool types_are(uint32_t types, uint32_t t0, uint32_t t1, uint32_t t2, uint32_t t3) {
  return types == TEE_PARAM_TYPES(t0, t1, t2, t3);
}

constexpr uint32_t Vin = TEE_PARAM_TYPE_VALUE_INPUT, Vout = TEE_PARAM_TYPE_VALUE_OUTPUT,
                   Vio = TEE_PARAM_TYPE_VALUE_INOUT, Mout = TEE_PARAM_TYPE_MEMREF_OUTPUT,
                   Mio = TEE_PARAM_TYPE_MEMREF_INOUT, None = TEE_PARAM_TYPE_NONE;

// A declared *len must fit the buffer it names.
bool fits(int len, uint32_t size) { return len <= 0 || uint32_t(len) <= size; }

// Picks a row of Fp_fronts by p0.a and calls through its pointers, so the libraries share one
// path. p2's size stays as the caller set it; the length comes back only in p1.b.
TEE_Result front(uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  // The types come first because p0.a means something only in a value parameter; the bound then
  // keeps the index inside the three rows of Fp_fronts.
  if (!types_are(types, Vin, Vio, Mio, None) || p[0].value.a > Test_fp_alipay) return TEE_ERROR_BAD_PARAMETERS;
  const Fp_front &f = Fp_fronts[p[0].value.a];
  void *buf = p[2].memref.buffer;
  int len = int(p[1].value.a);
  // A zero or negative length passes and reaches the library as sent: 0xFFFFFFFF in p1.a arrives
  // there as -1.
  if (!fits(len, p[2].memref.size)) return TEE_ERROR_BAD_PARAMETERS;
  int r;
  switch (cmd) {
    case Test_fp_client_cmd::Last_result_time:
      if (!f.last_identify_result_and_time) return TEE_ERROR_NOT_SUPPORTED;
      r = f.last_identify_result_and_time(buf, &len);
      break;
    case Test_fp_client_cmd::Ids: r = f.get_ids(buf, &len); break;
    case Test_fp_client_cmd::Name: r = f.getname(p[0].value.b, buf, &len); break;
    case Test_fp_client_cmd::Identify: r = f.get_identify_result(buf, &len); break;
    case Test_fp_client_cmd::Version:
      // getversion takes no length, so the check on len does not cover what it writes; the buffer
      // itself must have the room.
      if (p[2].memref.size < Fp_version_room) return TEE_ERROR_BAD_PARAMETERS;
      r = f.getversion(static_cast<uint32_t *>(buf));
      break;
    // Id_equator lands here, as run() forwards only the six front end commands.
    default: r = f.id_equator(); break;
  }
  // For Version and Id_equator len was not passed on, so the caller gets its own value back.
  p[1].value = {uint32_t(r), uint32_t(len)};
  return TEE_SUCCESS;
}

TEE_Result run(uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  using namespace Test_fp_client_cmd;
  switch (cmd) {
    case Vendor: {
      if (!types_are(types, Vout, Mout, None, None) || p[1].memref.size < sizeof(TEE_UUID))
        return TEE_ERROR_BAD_PARAMETERS;
      // Zeroed so that the bytes copied out are defined even if the call leaves u unwritten.
      TEE_UUID u{};
      int r = wy_pf_get_fp_vendor(&u);
      memcpy(p[1].memref.buffer, &u, sizeof(u));
      p[1].memref.size = sizeof(u);
      p[0].value = {uint32_t(r), 0};
      return TEE_SUCCESS;
    }
    case Stored: {
      uint32_t len = p[0].value.a;
      // len is read before the types are known but compared only once they match.
      if (!types_are(types, Vio, Mio, None, None) || len > p[1].memref.size) return TEE_ERROR_BAD_PARAMETERS;
      int r = wy_pf_fp_get_identify_result(p[1].memref.buffer, &len);
      p[0].value = {uint32_t(r), len};
      return TEE_SUCCESS;
    }
    case Last_result_time:
    case Ids:
    case Name:
    case Identify:
    case Version:
    case Id_equator: return front(cmd, types, p);
    case Wrapkey: {
      // The buffer must hold a full key whatever length p0.a claims; that length goes to
      // get_last_wrapkey unchanged.
      if (!types_are(types, Vio, Mio, None, None) || p[1].memref.size < Fp_wrapkey_size)
        return TEE_ERROR_BAD_PARAMETERS;
      uint32_t len = p[0].value.a;
      uint32_t r = get_last_wrapkey(static_cast<uint8_t *>(p[1].memref.buffer), &len);
      p[0].value = {r, len};
      return TEE_SUCCESS;
    }
    case Fido_auth: {
      if (!types_are(types, Vio, Vout, Vout, Mout) || p[3].memref.size < p[0].value.a)
        return TEE_ERROR_BAD_PARAMETERS;
      uint32_t first = 0, ids_len = p[0].value.a;
      uint64_t second = 0;
      int r = fido_get_fp_auth_result(&first, &second, p[3].memref.buffer, &ids_len);
      p[0].value = {uint32_t(r), ids_len};
      p[1].value = {first, 0};
      // A value parameter holds two 32-bit words, so 0x100000002 goes out as a = 2, b = 1.
      p[2].value = {uint32_t(second), uint32_t(second >> 32)};
      return TEE_SUCCESS;
    }
    case Wechat: {
      if (!types_are(types, Vout, Mout, None, None) || p[1].memref.size < Fp_wechat_result_size)
        return TEE_ERROR_BAD_PARAMETERS;
      p[0].value = {uint32_t(wechat_fp_get_identify_result(p[1].memref.buffer)), 0};
      return TEE_SUCCESS;
    }
    default: return TEE_ERROR_NOT_SUPPORTED;
  }
}

}  // namespace

extern "C" {

TEE_Result TA_CreateEntryPoint(void) { return TEE_SUCCESS; }

void TA_DestroyEntryPoint(void) {}

// No state is kept per session, so the context is null and the other entry points ignore it.
TEE_Result TA_OpenSessionEntryPoint(uint32_t, TEE_Param[4], void **context) {
  *context = nullptr;
  return TEE_SUCCESS;
}

void TA_CloseSessionEntryPoint(void *) {}

TEE_Result TA_InvokeCommandEntryPoint(void *, uint32_t cmd, uint32_t types, TEE_Param p[4]) {
  return run(cmd, types, p);
}

}  // extern "C"
