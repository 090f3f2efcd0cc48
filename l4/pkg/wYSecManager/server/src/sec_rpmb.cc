// The RPMB utilities: the security manager's region on "sst_rpmb", through
// the storage client library.
#include <atomic>

#include "sec_seams.h"
#include "sec_utils.h"
#include "wy_log.h"

// libwYsst's RPMB calls on the caller's "sst_rpmb" gate. Weak until the
// storage client library carries them: a program linked without them
// reports every RPMB access as failed instead of not starting.
extern "C" {
int sst_rpmb_get_key_status(uint32_t *status) __attribute__((weak));
int sst_rpmb_get_block_size(uint32_t *size) __attribute__((weak));
int sst_rpmb_get_block_count(uint32_t *count) __attribute__((weak));
int sst_rpmb_read_blocks(uint32_t start_block, void *buf, uint64_t len) __attribute__((weak));
int sst_rpmb_write_blocks(uint32_t start_block, const void *buf, uint64_t len) __attribute__((weak));
}

namespace {

constexpr int No_rpmb_calls = -1;

class Sst_rpmb_backend final : public Sec_rpmb_backend {
 public:
  int get_key_status(uint32_t *status) override {
    return sst_rpmb_get_key_status ? sst_rpmb_get_key_status(status) : missing();
  }
  int get_block_size(uint32_t *size) override {
    return sst_rpmb_get_block_size ? sst_rpmb_get_block_size(size) : missing();
  }
  int get_block_count(uint32_t *count) override {
    return sst_rpmb_get_block_count ? sst_rpmb_get_block_count(count) : missing();
  }
  int read_blocks(uint32_t start, void *buf, uint64_t len) override {
    return sst_rpmb_read_blocks ? sst_rpmb_read_blocks(start, buf, len) : missing();
  }
  int write_blocks(uint32_t start, const void *buf, uint64_t len) override {
    return sst_rpmb_write_blocks ? sst_rpmb_write_blocks(start, buf, len) : missing();
  }

 private:
  static int missing() {
    WY_LOG_ERR("the storage client library has no RPMB calls\n");
    return No_rpmb_calls;
  }
};

Sst_rpmb_backend sst_backend;
std::atomic<Sec_rpmb_backend *> backend{&sst_backend};

Sec_rpmb_backend &rpmb() { return *backend.load(std::memory_order_acquire); }

}  // namespace

void sec_set_rpmb_backend(Sec_rpmb_backend *b) {
  backend.store(b ? b : &sst_backend, std::memory_order_release);
}

int get_rpmb_status() {
  uint32_t status = 0;
  int r = rpmb().get_key_status(&status);
  if (r != 0) {
    WY_LOG_ERR("fail to sst_rpmb_get_key_status, return %d\n", r);
    return Rpmb_key_unknown;
  }
  switch (status) {
    case RPMB_KEY_OK:
    case RPMB_KEY_NOT_PROGRAMMED:
    case RPMB_KEY_AUTH_FAILURE:
      return int(status);
    default:
      return Rpmb_key_unknown;
  }
}

int read_rpmb_blocks(uint32_t start, void *buf, uint64_t bytes) {
  if (!buf || bytes == 0) {
    WY_LOG_ERR("invalid parameters.\n");
    return -1;
  }
  int r = rpmb().read_blocks(start, buf, bytes);
  if (r != 0) WY_LOG_ERR("fail to sst_rpmb_read_blocks, return %d\n", r);
  return r;
}

int write_rpmb_blocks(uint32_t start, const void *buf, uint64_t bytes) {
  if (!buf || bytes == 0) {
    WY_LOG_ERR("invalid parameters.\n");
    return -1;
  }
  int r = rpmb().write_blocks(start, buf, bytes);
  if (r != 0) WY_LOG_ERR("fail to sst_rpmb_write_blocks, return %d\n", r);
  return r;
}

namespace {
// A failed query is negative also when the server's code is not.
int64_t value_or_error(int r, uint32_t v) { return r == 0 ? int64_t(v) : r < 0 ? r : -1; }
}  // namespace

int64_t get_rpmb_block_size() {
  uint32_t v = 0;
  int r = rpmb().get_block_size(&v);
  return value_or_error(r, v);
}

int64_t get_rpmb_block_count() {
  uint32_t v = 0;
  int r = rpmb().get_block_count(&v);
  return value_or_error(r, v);
}
