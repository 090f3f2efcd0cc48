// Test fixture: the normal world's side of Nq_memory, written from the
// shared layout alone: it writes NQ_RING_CMD and NQ_RING_FAST and reads
// NQ_RING_RESP with the same discipline as the TEE. The block carries guard
// bytes around it so that tests can see the TEE stayed inside.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "nq_memory.h"

namespace test {

class Nw_side {
 public:
  static constexpr size_t Guard = 256;
  static constexpr uint8_t Guard_byte = 0xA5;

  // Three regions of `region` bytes, headers with `capacity` and index 0.
  Nw_side(uint32_t region, uint64_t capacity) : region_(region), mem_(2 * Guard + 3 * region, 0) {
    memset(mem_.data(), Guard_byte, Guard);
    memset(mem_.data() + Guard + 3 * region, Guard_byte, Guard);
    for (unsigned r = 0; r < NQ_RING_COUNT; ++r) hdr(r)->capacity = capacity;
  }

  void *region(unsigned ring) { return mem_.data() + Guard + ring * region_; }
  uint32_t region_size() const { return region_; }
  volatile nq_header *hdr(unsigned ring) { return static_cast<volatile nq_header *>(region(ring)); }
  nq_entry *slot(unsigned ring, uint64_t i) {
    return reinterpret_cast<nq_entry *>(static_cast<uint8_t *>(region(ring)) + nq_slot_offset(i));
  }

  // Writer of CMD and FAST.
  void post(unsigned ring, const nq_entry &e) {
    uint64_t &w = ring == NQ_RING_CMD ? cmd_w_ : fast_w_;
    uint64_t cap = hdr(ring)->capacity;
    memcpy(slot(ring, w), &e, sizeof(e));
    w = (w + 1) % cap;
    nq_store_release(&hdr(ring)->write_index, w);
  }

  // Reader of RESP.
  bool read_resp(nq_entry *out) {
    uint64_t cap = hdr(NQ_RING_RESP)->capacity;
    uint64_t w = nq_load_acquire(&hdr(NQ_RING_RESP)->write_index);
    if (w == resp_r_ || cap == 0) return false;
    memcpy(out, slot(NQ_RING_RESP, resp_r_), sizeof(*out));
    resp_r_ = (resp_r_ + 1) % cap;
    return true;
  }

  bool guards_intact() const {
    for (size_t i = 0; i < Guard; ++i)
      if (mem_[i] != Guard_byte || mem_[Guard + 3 * region_ + i] != Guard_byte) return false;
    return true;
  }

 private:
  uint32_t region_;
  std::vector<uint8_t> mem_;
  uint64_t cmd_w_ = 0, fast_w_ = 0, resp_r_ = 0;
};

inline nq_entry entry(uint64_t command, uint64_t type = 0, uint64_t p0 = 0, uint64_t p1 = 0,
                      uint64_t p2 = 0) {
  nq_entry e{};
  e.command = command;
  e.type = type;
  e.cookie = 0xC0C0;
  e.param0 = p0;
  e.param1 = p1;
  e.param2 = p2;
  return e;
}

}  // namespace test
