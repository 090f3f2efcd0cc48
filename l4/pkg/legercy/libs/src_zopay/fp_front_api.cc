// The payment front end, one source built three times (fp_front_api.h).
// The build names the library's prefix (FP_FRONT_PREFIX), its source name
// in the log lines (FP_FRONT_SOURCE) and whether it has the timed identify
// result (FP_FRONT_TIMED).
#include "fp_front_api.h"

#include <cstring>

#include "fp_log.h"
#include "fp_vendor.h"

#if !defined(FP_FRONT_PREFIX) || !defined(FP_FRONT_SOURCE) || !defined(FP_FRONT_TIMED)
#error "the build names the front end's prefix, source name and timed call"
#endif

#define FP_CAT2(a, b) a##b
#define FP_CAT(a, b) FP_CAT2(a, b)
#define FP_FN(name) FP_CAT(FP_FRONT_PREFIX, name)
// The declarations of the library's header, with the prefix expanded.
#define FP_DECLARE(p) FP_FRONT_API_DECLARE(p)
#define FP_DECLARE_TIMED(p) FP_FRONT_API_DECLARE_TIMED(p)

extern "C" {
FP_DECLARE(FP_FRONT_PREFIX)
#if FP_FRONT_TIMED
FP_DECLARE_TIMED(FP_FRONT_PREFIX)
#endif
}

namespace {

constexpr char Src[] = FP_FRONT_SOURCE;

#define SITE(lines) (Fp_site{Src, __func__, __LINE__, Fp_lines::lines})
#define WRONG_PARAM() FP_ERR(Src, "[%s][%d] wrong param .\n", __func__, __LINE__)

// One request with the caller's buffer: the generic request (type, id) to
// a TA of the system's command set, the operation's fpc_command to the
// vendor TA.
int buffer_operation(const Fp_site &site, const Fpc_layout &l, uint32_t type, uint32_t id,
                     void *buf, int *len) {
  TEE_UUID uuid;
  int q = fp_query_vendor(site, &uuid);
  if (q != 0) return q;
  if (!fp_is_vendor(uuid))
    return int(fp_ipc_InvokeCommand(uuid, type, id, nullptr, buf, reinterpret_cast<uint32_t *>(len)));
  uint32_t got;
  int r = fp_vendor_payload(l, site, uuid, buf, *len > 0 ? uint32_t(*len) : 0, &got);
  if (r == 0) *len = int(got);
  return r;
}

}  // namespace

extern "C" {

#if FP_FRONT_TIMED
int FP_FN(get_last_identify_result_and_time)(void *buf, int *len) {
  if (len) wy_pf_log_msg(WY_LOG_INFO, "[%s-%d] run to here.*fpresult_len = %d\n", __func__, 16, *len);
  if (!buf || !len || *len <= 0) {
    WRONG_PARAM();
    return -1;
  }
  return buffer_operation(SITE(Bracket), Fpc::Last_identify_result_and_time,
                          FP_IPC_LAST_IDENTIFY_RESULT_AND_TIME_TYPE,
                          FP_IPC_LAST_IDENTIFY_RESULT_AND_TIME_ID, buf, len);
}
#endif

int FP_FN(get_ids)(void *buf, int *len) {
  if (!buf || !len || *len == 0) {
    WRONG_PARAM();
    return -1;
  }
  return buffer_operation(SITE(Arrow), Fpc::Ids, FP_IPC_IDS_TYPE, FP_IPC_IDS_ID, buf, len);
}

int FP_FN(getname)(uint32_t flag, void *buf, int *len) {
  if (flag == 0 || !buf || !len || *len < 1 || *len > int(Fpc::Name.preset)) {
    WRONG_PARAM();
    return -1;
  }
  return buffer_operation(SITE(Arrow_sized), Fpc::Name, FP_IPC_NAME_TYPE, FP_IPC_NAME_ID, buf, len);
}

int FP_FN(get_identify_result)(void *buf, int *len) {
  if (!buf || !len || *len == 0) {
    WRONG_PARAM();
    return -1;
  }
  return buffer_operation(SITE(Bracket), Fpc::Identify_result, FP_IPC_IDENTIFY_RESULT_TYPE,
                          FP_IPC_IDENTIFY_RESULT_ID, buf, len);
}

int FP_FN(getversion)(uint32_t *dst) {
  if (!dst) {
    WRONG_PARAM();
    return -1;
  }
  const Fp_site site = SITE(Arrow_sized);
  TEE_UUID uuid;
  int q = fp_query_vendor(site, &uuid);
  if (q != 0) return q;
  // The version word goes out as the result word and comes back there.
  if (!fp_is_vendor(uuid))
    return int(fp_ipc_InvokeCommand(uuid, FP_IPC_VERSION_TYPE, FP_IPC_VERSION_ID, dst, nullptr, nullptr));
  Fp_vendor_answer a;
  int r = fp_vendor_call(Fpc::Version, site, uuid, &a);
  if (r != 0) return r;
  uint32_t n = a.length(Fpc::Version);
  if (n > Fp_version_room) {
    FP_ERR(Src, "[%s][%d]command->version.size > %d\n", __func__, __LINE__, int(Fp_version_room));
    return 0;
  }
  memcpy(dst, a.payload(Fpc::Version), n);
  return 0;
}

int FP_FN(id_equator)(void) {
  TEE_UUID uuid;
  return fp_query_vendor(SITE(Bracket), &uuid);
}

}  // extern "C"
