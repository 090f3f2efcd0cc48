// Nq_ring: the TEE's view of one ring of Nq_memory.
//
// The header belongs to the normal world, so every step reads capacity and
// write_index afresh, once, and checks them before any slot is touched: a
// header is valid with capacity >= 1, write_index < capacity and all slots
// inside the ring's own region. An invalid header (or a capacity that no
// longer covers our cursor) makes the ring look empty and is logged once
// until the header is valid again; nothing outside the region is read or
// written and nothing waits for the normal world to mend it.
#pragma once

#include <cstdint>
#include <mutex>

#include "nq_memory.h"

class Nq_ring {
 public:
  // `region` is the ring's region of Nq_memory, `region_size` its R bytes.
  Nq_ring(void *region, uint32_t region_size, const char *name);
  Nq_ring(const Nq_ring &) = delete;
  Nq_ring &operator=(const Nq_ring &) = delete;

  // Reader (NQ_RING_CMD, NQ_RING_FAST; the dispatch thread only): copies
  // the entry at the cursor and advances it. False when the ring is empty.
  bool read_next(nq_entry *out);

  // Writer (NQ_RING_RESP; hold lock()): fills the slot at the cursor,
  // advances it and publishes it as write_index. False, with nothing
  // written, when the header is not valid.
  bool write(const nq_entry &e);

  uint32_t cursor() const { return cursor_; }
  uint32_t region_size() const { return region_size_; }

  // The ring lock of NQ_RING_RESP: guards cursor_ and the slots against
  // other posters.
  std::mutex &lock() { return lock_; }

 private:
  bool region_usable();
  bool check(uint64_t capacity, uint64_t write_index);

  volatile nq_header *hdr_;
  uint8_t *slots_;         // slot 0, at region + 64
  uint32_t cursor_ = 0;    // read cursor, or write cursor of NQ_RING_RESP
  uint32_t region_size_;   // R
  const char *name_;
  bool invalid_logged_ = false;
  std::mutex lock_;  // the ring lock: guards cursor_ and the slots (NQ_RING_RESP)
};
