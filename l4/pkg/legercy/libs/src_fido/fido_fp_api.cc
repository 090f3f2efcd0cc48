// The FIDO front end: the last wrap key and the last authentication.
#include "fido_fp_api.h"

#include <cstring>

#include "fp_log.h"
#include "fp_vendor.h"
#include "tee_internal_api.h"

namespace {

constexpr char Src[] = "fido_fp_api";
#define ERR(fmt, ...) FP_ERR(Src, fmt, ##__VA_ARGS__)
#define SITE() (Fp_site{Src, __func__, __LINE__, Fp_lines::Bracket})

// The id list's room in the record.
constexpr uint32_t Ids_room = sizeof(Fido_record::ids);

}  // namespace

extern "C" {

uint32_t get_last_wrapkey(uint8_t *key, uint32_t *len) {
  TEE_UUID uuid;
  int q = fp_query_vendor(SITE(), &uuid);
  if (q != 0) return uint32_t(q);
  // Key and length travel through local copies, so that an answer that
  // does not fit leaves the caller's untouched.
  uint8_t k[Fp_wrapkey_size] = {};
  if (key) memcpy(k, key, sizeof(k));
  uint32_t word = len ? *len : 0;
  uint32_t n = Fp_wrapkey_size;
  uint32_t r = fp_ipc_InvokeCommand(uuid, FP_IPC_FIDO_WRAPKEY_TYPE, FP_IPC_FIDO_WRAPKEY_ID,
                                    len ? &word : nullptr, key ? k : nullptr, &n);
  if (r != 0) return r;
  // The key length the TA reports names valid bytes of the 16-byte room.
  if (len && word > Fp_wrapkey_size) {
    ERR("the TA reports a key of %u bytes, room for %u\n", word, Fp_wrapkey_size);
    return TEE_ERROR_SHORT_BUFFER;
  }
  if (key) memcpy(key, k, n);
  if (len) *len = word;
  return 0;
}

int fido_get_fp_auth_result(uint32_t *first, uint64_t *second, void *ids, uint32_t *ids_len) {
  if (!first || !second || !ids || !ids_len) {
    ERR("fido input null pointer\n");
    return -1;
  }
  const Fp_site site = SITE();
  TEE_UUID uuid;
  if (fp_query_vendor(site, &uuid) != 0) return -1;

  // (1) The record: sent zeroed to a TA of the system's command set, the
  // tail of the vendor's block from the vendor TA.
  Fido_record rec{};
  if (!fp_is_vendor(uuid)) {
    uint32_t n = sizeof(rec);
    uint32_t r = fp_ipc_InvokeCommand(uuid, FP_IPC_FIDO_AUTH_RESULT_TYPE, FP_IPC_FIDO_AUTH_RESULT_ID,
                                      nullptr, &rec, &n);
    if (r != 0) {
      ERR("fp ipc invoke cmd error, %d\n", int(r));
      return -1;
    }
  } else {
    Fp_vendor_answer a;
    int r = fp_vendor_call(Fpc::Fido_auth_result, site, uuid, &a);
    if (r != 0) {
      ERR("fp ipc invoke cmd error, %d\n", r);
      return -1;
    }
    memcpy(&rec, a.payload(Fpc::Fido_auth_result), sizeof(rec));
  }

  // (2) The two outputs, before the id list is looked at.
  *first = rec.first;
  *second = rec.second;

  // (3) The id list: within the record's 40 bytes and the caller's room.
  if (rec.ids_len > Ids_room) {
    ERR("fp return len=%u above the id list's %u bytes\n", rec.ids_len, Ids_room);
    return -1;
  }
  if (*ids_len < rec.ids_len) {
    ERR("id list len too small, inputlen=%d, fp return len=%d\n", int(*ids_len), int(rec.ids_len));
    return -1;
  }
  *ids_len = rec.ids_len;
  memcpy(ids, rec.ids, rec.ids_len);
  return 0;
}

}  // extern "C"
