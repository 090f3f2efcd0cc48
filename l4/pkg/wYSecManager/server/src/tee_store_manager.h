// Tee_store_manager: one length-prefixed blob over one info partition of
// the secure store, mirrored in a buffer of the partition's size.
//
//   +0  u32 TEE_STORE_MAGIC   +4  u32 valid data length   +8  data
//
// A partition whose first word is not the magic is made anew with a valid
// length of 0 at the first load_header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "secure_store.h"

class Tee_store_manager {
 public:
  // Results of read_data and write_data.
  static constexpr int Bad_buffer = 1;
  static constexpr int Zero_length = 2;
  static constexpr int Read_failed = 3;
  static constexpr int Too_long = 4;
  static constexpr int Over_capacity = 6;
  static constexpr int Reset_failed = 7;
  static constexpr int No_header = 2000;

  // The blob of `part_name` (at most 128 characters) on the ready store
  // `store`; nothing when construction throws ("L4 Runtime error:",
  // "Unknown Exception"). A store that is not ready, a missing or empty
  // partition, or a buffer that cannot be had leave the object unusable:
  // its operations then fail.
  static std::unique_ptr<Tee_store_manager> create(Secure_store_partition &store,
                                                   const char *part_name);
  Tee_store_manager(Secure_store_partition &store, const char *part_name);
  Tee_store_manager(const Tee_store_manager &) = delete;
  Tee_store_manager &operator=(const Tee_store_manager &) = delete;

  bool usable() const { return buf_ != nullptr; }
  // Bytes of data the partition holds at most: blocks x 256 - 8.
  uint32_t capacity() const;

  // A zero buffer with the magic and a length of 0, written whole: 0 or
  // the RPMB code.
  int reset_data();
  // Reads the partition, making it anew when the magic is wrong: 0; the
  // RPMB code of a failed read; 7 when it cannot be made anew.
  int load_header();
  // The valid length (cut to the capacity); the capacity when the header
  // cannot be loaded.
  uint32_t get_valid_data_len();
  // The first `len` bytes of data: 0, 1, 2, 3, 4, 2000.
  int read_data(void *buf, uint32_t len);
  // Stores `len` bytes as the whole data: 0, 1, 2, 6, 2000, or the RPMB
  // code of a failed write.
  int write_data(const void *data, uint32_t len);

 private:
  uint32_t valid_len() const;

  Secure_store_partition &store_;
  std::string name_;
  uint32_t start_ = 0;
  uint32_t count_ = 0;
  std::unique_ptr<uint8_t[]> buf_;
};
