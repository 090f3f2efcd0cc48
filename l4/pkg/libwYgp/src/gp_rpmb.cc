// The RPMB calls of libwYgp_ex over the storage client's block calls.
#include "gp_ex.h"
#include "wy_log.h"
#include "wy_sst.h"

namespace {

constexpr uint32_t Success = 0;
constexpr uint32_t Generic = 0xFFFF0000;
constexpr uint32_t Bad_parameters = 0xFFFF0006;
// Block 0 of the TA's region is never touched through these calls.
constexpr uint32_t First_block = 1;

// What tells a read from a write: the storage call and the words of its
// log lines.
struct Direction {
  const char *name;
  int (*call)(uint32_t start, void *buf, uint64_t len);
};

int read_blocks(uint32_t start, void *buf, uint64_t len) { return sst_rpmb_read_blocks(start, buf, len); }
int write_blocks(uint32_t start, void *buf, uint64_t len) { return sst_rpmb_write_blocks(start, buf, len); }

constexpr Direction Read{"read", read_blocks};
constexpr Direction Write{"write", write_blocks};

uint32_t answer(uint32_t r, uint32_t *result) {
  if (result) *result = r;
  return r;
}

uint32_t transfer(const Direction &d, void *buf, uint32_t size, uint32_t *result) {
  // (1), (2)
  if (!buf) {
    WY_LOG_ERR("rpmb %s data error:buf is NULL\n!!\n", d.name);
    return answer(Bad_parameters, result);
  }
  if (size > TEE_RPMB_MAX_DATA) {
    WY_LOG_ERR("rpmb %s block size error ,size is %d \n!!\n", d.name, int(size));
    return answer(Bad_parameters, result);
  }
  // (3), (4)
  int r = d.call(First_block, buf, size);
  if (r != 0) {
    WY_LOG_ERR("rpmb %s block error ,return value is %d \n!!\n", d.name, r);
    return answer(Generic, result);
  }
  return answer(Success, result);
}

}  // namespace

extern "C" {

GP_EX_EXPORT uint32_t TEE_RpmbOpenSession(TEE_RpmbSession *) { return Success; }
GP_EX_EXPORT uint32_t TEE_RpmbCloseSession(TEE_RpmbSession) { return Success; }

GP_EX_EXPORT uint32_t TEE_RpmbReadData(TEE_RpmbSession, void *buf, uint32_t size, uint32_t *result) {
  return transfer(Read, buf, size, result);
}

GP_EX_EXPORT uint32_t TEE_RpmbWriteData(TEE_RpmbSession, const void *buf, uint32_t size,
                                        uint32_t *result) {
  // The storage client copies a write into a bounce buffer of its own: the
  // caller's bytes are only read.
  return transfer(Write, const_cast<void *>(buf), size, result);
}

}  // extern "C"
