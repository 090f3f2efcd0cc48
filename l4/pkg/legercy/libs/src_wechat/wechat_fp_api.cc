// The WeChat front end: the last identify result, 162 bytes.
#include "wechat_fp_api.h"

#include "fp_log.h"
#include "fp_vendor.h"

namespace {

constexpr char Src[] = "wechat_fp_api";

}  // namespace

extern "C" int wechat_fp_get_identify_result(void *out) {
  if (!out) {
    FP_ERR(Src, "wrong param \n");
    return -1;
  }
  const Fp_site site{Src, __func__, __LINE__, Fp_lines::Bracket};
  TEE_UUID uuid;
  int q = fp_query_vendor(site, &uuid);
  if (q != 0) return q;
  // The length that comes back is not passed on: out holds 162 bytes.
  if (!fp_is_vendor(uuid)) {
    wy_pf_log_msg(WY_LOG_DEBUG, "wechat_fp_get_identify_result start \n\n");
    uint32_t n = Fp_wechat_result_size;
    return int(fp_ipc_InvokeCommand(uuid, FP_IPC_WECHAT_IDENTIFY_RESULT_TYPE,
                                    FP_IPC_WECHAT_IDENTIFY_RESULT_ID, nullptr, out, &n));
  }
  uint32_t got;
  return fp_vendor_payload(Fpc::Wechat_identify_result, site, uuid, out, Fp_wechat_result_size, &got);
}
