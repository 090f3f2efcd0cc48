// The message stream of the server framework: values read from and written
// to the message registers at their natural alignment.
//
// Reading: a u32 at the next 4-aligned byte offset, a u64 or a record of 8 or
// more bytes at the next 8-aligned offset, a string as a u64 length followed
// by its bytes. A value beyond the words the message holds reads as 0, so a
// short message gives zeros rather than stale register contents.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kern/ipc.h"

namespace kern {

class Ipc_stream {
 public:
  // Reading covers `words` untyped words of the current registers.
  explicit Ipc_stream(unsigned words = 0) : in_words_(words) {}
  void reset_in(unsigned words) { in_words_ = words; rpos_ = 0; }

  // --- input ---------------------------------------------------------------
  template <typename T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v{};
    read(&v, sizeof(T), sizeof(T) >= 8 ? 8 : alignof(T));
    return v;
  }
  template <typename T>
  Ipc_stream &operator>>(T &v) { v = get<T>(); return *this; }

  // A record of `len` bytes at the next 8-aligned offset.
  void get_record(void *dst, size_t len) { read(dst, len, 8); }

  // A string: u64 length then bytes; copies at most cap bytes and returns
  // the length the sender gave (which may be larger).
  uint64_t get_string(char *dst, size_t cap);

  // True when the stream holds another `len` bytes at alignment `align`.
  bool has(size_t len, size_t align) const;
  size_t in_bytes() const { return size_t(in_words_) * 8; }
  size_t read_pos() const { return rpos_; }

  // --- output ---------------------------------------------------------------
  void reset_out() { wpos_ = 0; items_ = 0; }
  template <typename T>
  Ipc_stream &put(const T &v) {
    static_assert(std::is_trivially_copyable_v<T>);
    write(&v, sizeof(T), sizeof(T) >= 8 ? 8 : alignof(T));
    return *this;
  }
  template <typename T>
  Ipc_stream &operator<<(const T &v) { return put(v); }
  void put_record(const void *src, size_t len) { write(src, len, 8); }
  void put_string(const char *s, size_t len);

  // Items follow the untyped words; call after the last put.
  void put_cap(Cap_idx idx, uint8_t basic = Rights::RWS, uint8_t obj = 0, bool grant = false);
  void put_mem(uint64_t snd_base, uint64_t fpage, bool cached = true, bool grant = false);

  unsigned out_words() const { return unsigned((wpos_ + 7) / 8); }
  unsigned out_items() const { return items_; }
  bool overflow() const { return overflow_; }

  // Places the items after the words and returns the tag for what has been
  // written.
  Msg_tag tag(int64_t label);

 private:
  void read(void *dst, size_t len, size_t align);
  void write(const void *src, size_t len, size_t align);

  unsigned in_words_ = 0;
  size_t rpos_ = 0;
  size_t wpos_ = 0;
  unsigned items_ = 0;
  bool overflow_ = false;
  uint64_t item_buf_[2 * Max_rcv_caps] = {};
};

}  // namespace kern
