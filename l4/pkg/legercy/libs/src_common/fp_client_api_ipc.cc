// The fingerprint IPC core: which fingerprint TA is in use, and one request
// to it over a TA-to-TA session that lives for that request alone.
#include "fp_client_api_ipc.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "fp_accepted_tas.h"
#include "fp_log.h"
#include "tee_internal_api.h"
#include "wy_fs.h"

extern "C" const TEE_UUID fpcuuid = {0x7778c03f, 0xc30c, 0x4dd0,
                                     {0xa3, 0x19, 0xea, 0x29, 0x64, 0x3d, 0x4d, 0x4b}};

namespace {

constexpr char Src[] = "fp_client_api_ipc";
#define ERR(fmt, ...) FP_ERR(Src, fmt, ##__VA_ARGS__)

// "/dev/tz_vfs" opened read-write, and its ioctl TZ_VFS_IOCTL_FP_UUID.
constexpr char Tz_vfs[] = "/dev/tz_vfs";
constexpr int Tz_vfs_flags = 2;
constexpr int Tz_vfs_ioctl_fp_uuid = 80;

// A bad data length or no memory for the block.
constexpr uint32_t Bad_request = 11;

// The fingerprint TAs of the build setting WY_FP_ACCEPTED_TAS.
const TEE_UUID Accepted[] = FP_ACCEPTED_TAS;

bool accepted(const TEE_UUID &u) {
  for (const TEE_UUID &a : Accepted)
    if (memcmp(&a, &u, sizeof(u)) == 0) return true;
  return false;
}

// The descriptor of "/dev/tz_vfs", closed on every path once it opened.
struct Tz_vfs_file {
  int fd;
  explicit Tz_vfs_file(int f) : fd(f) {}
  ~Tz_vfs_file() {
    if (fd >= 1) WOLK_VFS_close(fd);
  }
  Tz_vfs_file(const Tz_vfs_file &) = delete;
  Tz_vfs_file &operator=(const Tz_vfs_file &) = delete;
};

struct Free {
  void operator()(void *p) const { free(p); }
};

// (5) The answer in the block: read once; a data_len above the n bytes
// that were sent would take the copy past the caller's buffer (and the
// block), so it is refused and nothing is written back.
uint32_t take_answer(const uint8_t *block, uint32_t n, uint32_t *result, void *data,
                     uint32_t *data_len) {
  fp_ipc_request answer;
  memcpy(&answer, block, sizeof(answer));
  if (data_len) {
    if (answer.data_len > n) {
      ERR("the TA reports %u data bytes, %u were sent\n", answer.data_len, n);
      return TEE_ERROR_SHORT_BUFFER;
    }
    *data_len = answer.data_len;
    if (data && answer.data_len >= 1) memcpy(data, block + FP_IPC_HEADER_SIZE, answer.data_len);
  }
  if (result) *result = answer.result;
  return TEE_SUCCESS;
}

}  // namespace

extern "C" {

int wy_pf_get_fp_vendor(TEE_UUID *out) {
  if (!out) {
    ERR("uuid is null pointer\n");
    return -1;
  }
  // (1) The normal world's device; a descriptor below 1 is a failure.
  Tz_vfs_file f(WOLK_VFS_open(Tz_vfs, Tz_vfs_flags, 0));
  if (f.fd < 1) {
    ERR("open wolk_vfs failed, fd=%d\n", f.fd);
    return -2;
  }
  // (2) Its answer, into local memory once.
  TEE_UUID uuid{};
  int r = WOLK_VFS_ioctl(f.fd, Tz_vfs_ioctl_fp_uuid, &uuid);
  if (r < 0) {
    ERR("ioctl failed, ret=%d\n", r);
    return r;
  }
  // (3) Only a TA of the build's list is taken.
  if (!accepted(uuid)) {
    const uint8_t *o = uuid.clockSeqAndNode;
    ERR("fingerprint TA %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X is not accepted\n",
        unsigned(uuid.timeLow), unsigned(uuid.timeMid), unsigned(uuid.timeHiAndVersion), o[0], o[1],
        o[2], o[3], o[4], o[5], o[6], o[7]);
    return FP_VENDOR_NOT_ACCEPTED;
  }
  *out = uuid;
  return r;
}

uint32_t fp_ipc_InvokeCommand(TEE_UUID ta, uint32_t cmd_type, uint32_t cmd_id, uint32_t *result,
                              void *data, uint32_t *data_len) {
  wy_pf_log_msg(WY_LOG_DEBUG, "fp_ipc_InvokeCommand start !!!\n");
  // (1) The data length, before anything is opened.
  uint32_t n = 0;
  if (data_len) {
    n = *data_len;
    if (n < 1 || n > FP_IPC_DATA_MAX) {
      ERR("the size of data is wrong !!!\n");
      return Bad_request;
    }
  }
  // (2) The block, zero-filled: the header, then the caller's data.
  const uint64_t size = uint64_t(FP_IPC_HEADER_SIZE) + n;
  std::unique_ptr<uint8_t, Free> block(static_cast<uint8_t *>(calloc(1, size)));
  if (!block) {
    ERR("malloc memory failed.\n");
    return Bad_request;
  }
  const fp_ipc_request header{cmd_type, cmd_id, result ? *result : 0, n};
  memcpy(block.get(), &header, sizeof(header));
  if (data && n) memcpy(block.get() + FP_IPC_HEADER_SIZE, data, n);

  // (3) The TA sees the request already at the session opening.
  TEE_Param params[TEE_NUM_PARAMS] = {};
  params[0].memref.buffer = block.get();
  params[0].memref.size = uint32_t(size);
  TEE_TASessionHandle session = nullptr;
  uint32_t r = TEE_OpenTASession(&ta, 0, FP_IPC_PARAM_TYPES, params, &session, nullptr);
  if (r == TEE_SUCCESS) {
    // (4) The request proper, (5) its answer; (6) the session is closed
    // whatever came of it.
    r = TEE_InvokeTACommand(session, 0, FP_IPC_COMMAND_ID, FP_IPC_PARAM_TYPES, params, nullptr);
    if (r == TEE_SUCCESS) r = take_answer(block.get(), n, result, data, data_len);
    TEE_CloseTASession(session);
  }
  wy_pf_log_msg(WY_LOG_DEBUG, "fp_ipc_InvokeCommand finish !!!\n");
  return r;
}

int wy_pf_fp_get_identify_result(void *buf, uint32_t *len) {
  if (!buf || !len) {
    ERR("[%s][%d] wrong param .\n", __func__, __LINE__);
    return -3;
  }
  TEE_UUID uuid;
  if (wy_pf_get_fp_vendor(&uuid) != 0) return -1;
  uint32_t response = 0;
  uint32_t ret = fp_ipc_InvokeCommand(uuid, FP_IPC_STORED_IDENTIFY_RESULT_TYPE,
                                      FP_IPC_STORED_IDENTIFY_RESULT_ID, &response, buf, len);
  if (ret != 0 || response != 0)
    ERR("get identify result failed with ret %d response %d\n", int(ret), int(response));
  return int(ret);
}

}  // extern "C"
