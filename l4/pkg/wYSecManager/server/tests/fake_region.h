// An in-memory RPMB region behind the security manager's RPMB utilities:
// it records every read and write and fails the ones it is told to. A
// failed read leaves junk in the caller's buffer, as a spoiled transfer
// would; a failed write changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "kern/kip.h"
#include "sec_seams.h"

namespace sectest {

class Fake_region : public Sec_rpmb_backend {
 public:
  enum class Kind { Read, Write };
  struct Op {
    Kind kind;
    uint32_t start;
    uint64_t bytes;
    int result;
  };

  explicit Fake_region(uint32_t blocks = 1024, uint32_t block_size = 256)
      : block_size_(block_size), blocks_(blocks), bytes_(uint64_t(blocks) * block_size, 0) {
    sec_set_rpmb_backend(this);
  }
  ~Fake_region() override { sec_set_rpmb_backend(nullptr); }
  Fake_region(const Fake_region &) = delete;
  Fake_region &operator=(const Fake_region &) = delete;

  // --- what the region answers ---
  void set_key_status(int result, uint32_t status) {
    key_result_ = result;
    key_status_ = status;
  }
  void set_size_result(int r) { size_result_ = r; }
  void set_count_result(int r) { count_result_ = r; }
  // The n-th (0: the next) read or write from now fails with `code`.
  void fail(Kind k, unsigned nth = 0, int code = -1) { fails_.push_back({k, ops_of(k) + nth, code}); }
  // Every read or write that covers `block` fails with `code` until cleared.
  void fail_block(Kind k, uint32_t block, int code = -1) { block_fails_.push_back({k, block, code}); }
  void clear_fails() {
    fails_.clear();
    block_fails_.clear();
  }

  // --- what it holds and saw ---
  uint8_t *block(uint32_t b) { return bytes_.data() + uint64_t(b) * block_size_; }
  void put32(uint32_t b, uint32_t offset, uint32_t v) { memcpy(block(b) + offset, &v, 4); }
  uint32_t get32(uint32_t b, uint32_t offset) {
    uint32_t v;
    memcpy(&v, block(b) + offset, 4);
    return v;
  }
  std::vector<Op> ops() const { return ops_; }
  std::vector<Op> ops(Kind k) const {
    std::vector<Op> v;
    for (const Op &o : ops_)
      if (o.kind == k) v.push_back(o);
    return v;
  }
  // {start block, bytes} of every write, in order.
  using Spans = std::vector<std::pair<uint32_t, uint64_t>>;
  Spans write_spans() const {
    Spans v;
    for (const Op &o : ops_)
      if (o.kind == Kind::Write) v.emplace_back(o.start, o.bytes);
    return v;
  }
  // Start blocks of the writes that succeeded, in order.
  std::vector<uint32_t> written_blocks() const {
    std::vector<uint32_t> v;
    for (const Op &o : ops_)
      if (o.kind == Kind::Write && o.result == 0) v.push_back(o.start);
    return v;
  }
  void clear_ops() { ops_.clear(); }

  // --- Sec_rpmb_backend ---
  int get_key_status(uint32_t *status) override {
    ++key_asks_;
    if (key_result_ == 0) *status = key_status_;
    return key_result_;
  }
  // How often the key status was asked.
  unsigned key_asks() const { return key_asks_; }
  int get_block_size(uint32_t *size) override {
    *size = block_size_;
    return size_result_;
  }
  int get_block_count(uint32_t *count) override {
    *count = blocks_;
    return count_result_;
  }
  int read_blocks(uint32_t start, void *buf, uint64_t len) override {
    int r = decide(Kind::Read, start, len);
    if (r == 0)
      memcpy(buf, bytes_.data() + uint64_t(start) * block_size_, len);
    else
      memset(buf, 0xEE, len);
    return r;
  }
  int write_blocks(uint32_t start, const void *buf, uint64_t len) override {
    int r = decide(Kind::Write, start, len);
    if (r == 0) memcpy(bytes_.data() + uint64_t(start) * block_size_, buf, len);
    return r;
  }

 private:
  struct Nth_fail {
    Kind kind;
    size_t at;
    int code;
  };
  struct Block_fail {
    Kind kind;
    uint32_t block;
    int code;
  };
  size_t ops_of(Kind k) const {
    size_t n = 0;
    for (const Op &o : ops_) n += o.kind == k;
    return n;
  }
  int decide(Kind k, uint32_t start, uint64_t len) {
    std::lock_guard l(lock_);
    int r = 0;
    if (len == 0 || len % block_size_ || uint64_t(start) * block_size_ + len > bytes_.size()) r = -22;
    const size_t n = ops_of(k);
    for (auto it = fails_.begin(); r == 0 && it != fails_.end(); ++it)
      if (it->kind == k && it->at == n) {
        r = it->code;
        fails_.erase(it);
        break;
      }
    const uint64_t end = start + len / block_size_;
    for (const Block_fail &f : block_fails_)
      if (r == 0 && f.kind == k && f.block >= start && f.block < end) r = f.code;
    ops_.push_back({k, start, len, r});
    return r;
  }

  std::mutex lock_;  // guards the records and the rules
  uint32_t block_size_, blocks_;
  std::vector<uint8_t> bytes_;
  int key_result_ = 0;
  uint32_t key_status_ = 0;
  std::atomic<unsigned> key_asks_{0};
  int size_result_ = 0, count_result_ = 0;
  std::vector<Nth_fail> fails_;
  std::vector<Block_fail> block_fails_;
  std::vector<Op> ops_;
};

// The log threshold for a test's scope (debug lines included by default).
class Log_level {
 public:
  explicit Log_level(unsigned level = 2) : old_(kern::kip_config()) { kern::kip_set_log_threshold(level); }
  ~Log_level() { kern::kip_set_config(old_); }

 private:
  uint64_t old_;
};

}  // namespace sectest
