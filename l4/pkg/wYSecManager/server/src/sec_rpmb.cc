// The RPMB utilities: the security manager's region on "sst_rpmb", through
// the storage client library.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "sec_seams.h"
#include "sec_utils.h"
#include "wy_log.h"
#include "wy_sst.h"

namespace {

// libwYsst's RPMB calls on this program's "sst_rpmb" gate.
class Sst_rpmb_backend final : public Sec_rpmb_backend {
 public:
  int get_key_status(uint32_t *status) override { return sst_rpmb_get_key_status(status); }
  int get_block_size(uint32_t *size) override { return sst_rpmb_get_block_size(size); }
  int get_block_count(uint32_t *count) override { return sst_rpmb_get_block_count(count); }
  int read_blocks(uint32_t start, void *buf, uint64_t len) override {
    return sst_rpmb_read_blocks(start, buf, len);
  }
  int write_blocks(uint32_t start, const void *buf, uint64_t len) override {
    return sst_rpmb_write_blocks(start, buf, len);
  }
};

Sst_rpmb_backend sst_backend;
std::atomic<Sec_rpmb_backend *> backend{&sst_backend};

Sec_rpmb_backend &rpmb() { return *backend.load(std::memory_order_acquire); }

// Whole pages of their own for `bytes`, freed with the scope.
class Page_bounce {
 public:
  explicit Page_bounce(uint64_t bytes) {
    constexpr uint64_t Page = 4096;
    if (bytes <= UINT64_MAX - Page) p_ = aligned_alloc(Page, (bytes + Page - 1) & ~(Page - 1));
  }
  ~Page_bounce() { free(p_); }
  Page_bounce(const Page_bounce &) = delete;
  Page_bounce &operator=(const Page_bounce &) = delete;
  void *get() const { return p_; }

 private:
  void *p_ = nullptr;
};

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
  // The storage server writes into the pages of the buffer through this
  // program's Usermap_dataspace; the pages it gets are the bounce's alone,
  // so that nothing else that lives beside the caller's buffer is touched.
  Page_bounce bounce(bytes);
  if (!bounce.get()) {
    WY_LOG_ERR("no memory for %llu bytes\n", (unsigned long long)bytes);
    return -1;
  }
  int r = rpmb().read_blocks(start, bounce.get(), bytes);
  if (r != 0) {
    WY_LOG_ERR("fail to sst_rpmb_read_blocks, return %d\n", r);
    return r;
  }
  memcpy(buf, bounce.get(), bytes);
  return 0;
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
