#include "nq_ring.h"

#include <cstring>

#include "wy_log.h"

Nq_ring::Nq_ring(void *region, uint32_t region_size, const char *name)
    : hdr_(static_cast<volatile nq_header *>(region)),
      slots_(static_cast<uint8_t *>(region) + NQ_HEADER_SIZE),
      region_size_(region_size),
      name_(name) {}

bool Nq_ring::region_usable() {
  if (region_size_ >= NQ_HEADER_SIZE) return true;
  if (!invalid_logged_) {
    WY_LOG_ERR("ERROR: (nq) ring %s: region of %u bytes holds no header\n", name_, region_size_);
    invalid_logged_ = true;
  }
  return false;
}

bool Nq_ring::check(uint64_t capacity, uint64_t write_index) {
  if (nq_header_valid(capacity, write_index, region_size_) && cursor_ < capacity) {
    invalid_logged_ = false;
    return true;
  }
  if (!invalid_logged_) {
    WY_LOG_ERR("ERROR: (nq) ring %s: invalid header, capacity %llu write_index %llu cursor %u\n",
               name_, (unsigned long long)capacity, (unsigned long long)write_index, cursor_);
    invalid_logged_ = true;
  }
  return false;
}

bool Nq_ring::read_next(nq_entry *out) {
  // (1) One read of each header word; write_index with acquire, so the
  // slots it covers are complete when we copy them.
  if (!region_usable()) return false;
  uint64_t capacity = nq_load_relaxed(&hdr_->capacity);
  uint64_t write_index = nq_load_acquire(&hdr_->write_index);
  if (!check(capacity, write_index)) return false;
  if (write_index == cursor_) return false;

  // (2) Copy the slot whole, then advance.
  memcpy(out, slots_ + uint64_t(cursor_) * NQ_SLOT_SIZE, sizeof(nq_entry));
  cursor_ = uint32_t((uint64_t(cursor_) + 1) % capacity);
  return true;
}

bool Nq_ring::write(const nq_entry &e) {
  // The TEE owns write_index of this ring; only capacity comes from the
  // normal world. Our cursor stands for the index in the check.
  if (!region_usable()) return false;
  uint64_t capacity = nq_load_relaxed(&hdr_->capacity);
  if (!check(capacity, cursor_)) return false;

  // (1) Fill the slot, (2) advance, (3) publish after the slot is written.
  memcpy(slots_ + uint64_t(cursor_) * NQ_SLOT_SIZE, &e, sizeof(nq_entry));
  cursor_ = uint32_t((uint64_t(cursor_) + 1) % capacity);
  nq_store_release(&hdr_->write_index, cursor_);
  return true;
}
