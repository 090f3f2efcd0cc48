// Tee_store_manager: a blob over one info partition.
#include "tee_store_manager.h"

#include <new>
#include <stdexcept>

#include "wy_log.h"

namespace {
// The header sits in front of the data in the partition's first block, leaving 248 of its 256
// bytes for data.
constexpr uint32_t Header = sizeof(Tee_store_header);
}

// Turns a rejected name or a failed allocation of the object into a null result. A store that is
// not ready or an unknown partition does not throw: the caller then gets an object without a
// buffer.
std::unique_ptr<Tee_store_manager> Tee_store_manager::create(Secure_store_partition &store,
                                                             const char *part_name) {
  try {
    return std::make_unique<Tee_store_manager>(store, part_name);
  } catch (const std::exception &e) {
    WY_LOG_ERR("L4 Runtime error: %s\n", e.what());
  } catch (...) {
    WY_LOG_ERR("Unknown Exception\n");
  }
  return nullptr;
}

Tee_store_manager::Tee_store_manager(Secure_store_partition &store, const char *part_name)
    : store_(store) {
  // The scan stops after 129 characters, so an overlong name is not read to its end; 128
  // characters pass.
  if (!part_name || strnlen(part_name, Secmgr_part_name_max + 1) > Secmgr_part_name_max)
    throw std::invalid_argument("partition name");
  name_ = part_name;
  // (1)
  if (!store_.ready()) return;
  int64_t start = store_.part_start(part_name), count = store_.part_count(part_name);
  if (start < 0 || count <= 0) {
    WY_LOG_ERR("partition '%s' is not in the secure store\n", part_name);
    return;
  }
  start_ = uint32_t(start);
  count_ = uint32_t(count);
  // The buffer covers the whole partition and starts zeroed. A failed allocation sets count_ back
  // to 0, which makes capacity() 0.
  buf_.reset(new (std::nothrow) uint8_t[uint64_t(count_) * Secmgr_block_size]());
  if (!buf_) {
    WY_LOG_ERR("out of memory, please check!\n");
    WY_LOG_ERR("system is out of memory\n");
    count_ = 0;
  }
}

uint32_t Tee_store_manager::capacity() const {
  // Without the test, a count of 0 would wrap below zero to a huge capacity. A partition of 8
  // blocks gives 8 * 256 - 8 = 2040 bytes.
  return count_ ? count_ * Secmgr_block_size - Header : 0;
}

// Reads the header in the buffer, not on RPMB, so load_header() must have succeeded first.
uint32_t Tee_store_manager::valid_len() const {
  Tee_store_header h;
  memcpy(&h, buf_.get(), sizeof(h));
  return h.valid_len;
}

// (2)
int Tee_store_manager::reset_data() {
  if (!usable()) return -1;
  const uint64_t bytes = uint64_t(count_) * Secmgr_block_size;
  memset(buf_.get(), 0, bytes);
  const Tee_store_header h{TEE_STORE_MAGIC, 0};
  memcpy(buf_.get(), &h, sizeof(h));
  int r = store_.write_blocks(start_, buf_.get(), bytes);
  if (r != 0) WY_LOG_ERR("Failed to reset block , ret:%d\n", r);
  return r;
}

// (3)
int Tee_store_manager::load_header() {
  if (!usable()) return -1;
  const uint64_t bytes = uint64_t(count_) * Secmgr_block_size;
  int r = store_.read_blocks(start_, buf_.get(), bytes);
  if (r != 0) {
    WY_LOG_ERR("Failed to read header,err:%d\n", r);
    return r;
  }
  Tee_store_header h;
  memcpy(&h, buf_.get(), sizeof(h));
  // A partition without the magic is taken as not yet set up: it is zeroed, given an empty header
  // and read again.
  if (h.magic != TEE_STORE_MAGIC) {
    wy_pf_log_msg(WY_LOG_INFO, "re-create %s block\n", name_.c_str());
    if ((r = reset_data()) != 0) {
      WY_LOG_ERR("Failed to reset block,err:%d\n", r);
      return Reset_failed;
    }
    if ((r = store_.read_blocks(start_, buf_.get(), bytes)) != 0) {
      WY_LOG_ERR("Re-read the header failed ,err:%d\n", r);
      return r;
    }
    memcpy(&h, buf_.get(), sizeof(h));
  }
  // The length is cut down in the buffer only. Callers can then rely on valid_len() staying within
  // capacity().
  if (h.valid_len > capacity()) {
    h.valid_len = capacity();
    memcpy(buf_.get(), &h, sizeof(h));
  }
  return 0;
}

// (4)
uint32_t Tee_store_manager::get_valid_data_len() {
  int r = load_header();
  if (r != 0) {
    WY_LOG_ERR("load header failed , err:%d\n", r);
    // A failed load yields the capacity, not an error code.
    return capacity();
  }
  return valid_len();
}

// (5)
int Tee_store_manager::read_data(void *buf, uint32_t len) {
  if (!buf) return Bad_buffer;
  if (len == 0) return Zero_length;
  if (len > capacity()) {
    WY_LOG_ERR("data length (0x%x) is too long , max length is 0x%x\n", len, capacity());
    return Too_long;
  }
  if (load_header() != 0) return No_header;
  // A partition that load_header() has just re-created has a valid length of 0, so every read of
  // it ends here.
  if (len > valid_len()) {
    WY_LOG_ERR("data length (0x%x) is too long , valid data length is 0x%x\n", len, valid_len());
    return Too_long;
  }
  if (store_.read_blocks(start_, buf_.get(), uint64_t(count_) * Secmgr_block_size) != 0)
    return Read_failed;
  memcpy(buf, buf_.get() + Header, len);
  return 0;
}

// (6)
int Tee_store_manager::write_data(const void *data, uint32_t len) {
  if (!data) return Bad_buffer;
  if (len == 0) return Zero_length;
  if (len > capacity()) {
    WY_LOG_ERR("data length (0x%x) is too long , overage length is 0x%x\n", len, len - capacity());
    return Over_capacity;
  }
  // Loading first fills the buffer with the stored contents, so the bytes after the new data in
  // its last block are written back as they were.
  if (load_header() != 0) return No_header;
  const Tee_store_header h{TEE_STORE_MAGIC, len};
  memcpy(buf_.get(), &h, sizeof(h));
  memcpy(buf_.get() + Header, data, len);
  // The header's block holds the first data bytes; the other blocks of
  // the data follow it.
  int r = store_.write_blocks(start_, buf_.get(), Secmgr_block_size);
  if (r != 0) {
    WY_LOG_ERR("write header failed , err:%d\n", r);
    return r;
  }
  const uint64_t end = uint64_t(Header) + len;
  // Rounds up to whole blocks, header included: 248 bytes of data end at 256 and need one block,
  // 249 end at 257 and need two. Blocks beyond that are not written.
  const uint32_t blocks = uint32_t((end + Secmgr_block_size - 1) / Secmgr_block_size);
  if (blocks > 1 &&
      (r = store_.write_blocks(start_ + 1, buf_.get() + Secmgr_block_size,
                               uint64_t(blocks - 1) * Secmgr_block_size)) != 0) {
    WY_LOG_ERR("write data failed , err:%d\n", r);
    return r;
  }
  // Reached only when both writes succeeded; a failure above returns its code without a commit.
  return store_.commit();
}
