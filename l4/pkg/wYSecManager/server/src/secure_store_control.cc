// The frame manager of the control area: bitmaps, frames, names, data
// entries.
#include "secure_store.h"
#include "wy_log.h"

namespace {

// Hands out the control area's frames and data entries and keeps track of them in bitmaps that
// live inside the cached control block. config_frame_map must run first: it points the bitmaps
// into that block and builds an object for each used frame. An operation takes frames with
// new_frame, fills their bytes, and then either files them, which makes them findable, or releases
// them, which undoes the allocation. Changes here touch cached bytes and dirty marks; the
// partition's commit carries them to RPMB, while a data entry is written by its own commit.
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }

// Does no range check, so callers test the type first.
const Secmgr_frame_type_def &type_def(uint32_t type) { return Secmgr_frame_type_table[type]; }

}  // namespace

Secure_store_control::Secure_store_control(Secure_store_partition &store) : store_(store) {}

// Frees the objects alone; bits and frame bytes stay as they are. Frames not yet filed are in no
// type's list and need the second pass.
Secure_store_control::~Secure_store_control() {
  release_all_frames();
  std::lock_guard l(new_lock_);
  for (Secure_store_frame *f : new_frames_) delete f;
  new_frames_.clear();
}

void Secure_store_control::ctrl_dirty() {
  if (ctrl_) store_.mark_dirty(ctrl_);
}

// ctrl must not be null. The bitmaps of all types are bound before the first frame is loaded,
// since frame_position needs the start blocks set here. On -1 the frames inserted so far stay in
// their lists until the destructor frees them.
int Secure_store_control::config_frame_map(Secure_store_blocks_ref *ctrl) {
  ctrl_ = ctrl;
  for (uint32_t t = 0; t < Secmgr_frame_types; ++t) {
    const Secmgr_frame_type_def &d = type_def(t);
    int64_t start = store_.part_start(d.part);
    if (start < 0) return -1;
    start_[t] = uint32_t(start);
    // A type with more frames than its bitmap has bits would make the bit loops run past the
    // bitmap.
    if (d.frames > Secmgr_bitmap_bytes * 8) {
      WY_LOG_ERR("maximun entry %d < required %d\n", int(Secmgr_bitmap_bytes * 8), int(d.frames));
      return -1;
    }
    Bitmap &bm = bitmaps_[t];
    std::lock_guard l(bm.lock);
    bm.count = ctrl->data + offsetof(Secmgr_ctrl_layout, types) + t * sizeof(Secmgr_ctrl_bitmap);
    bm.bits = bm.count + offsetof(Secmgr_ctrl_bitmap, bits);
    bm.bit_count = d.frames;
  }
  for (uint32_t t = Secmgr_frame_name; t <= Secmgr_frame_bind_info; ++t) {
    const Bitmap &bm = bitmaps_[t];
    // Only the type's own frames: a set bit beyond them would address the
    // blocks of the next partition (a TA-info frame in the bind-info blocks).
    bool reported = false;
    for (uint32_t i = 0; i < Secmgr_bitmap_bytes * 8; ++i) {
      // Bits count from the lowest of each byte: frame 13 is bit 5 of byte 1.
      if (!(bm.bits[i / 8] & (1u << (i % 8)))) continue;
      if (i >= bm.bit_count) {
        if (!reported)
          WY_LOG_ERR("type %u marks frame %u and more beyond its %u frames: ignored\n", t, i,
                     bm.bit_count);
        reported = true;
        continue;
      }
      uint32_t block, offset;
      if (!frame_position(t, i, &block, &offset)) return -1;
      Secure_store_blocks_ref *b = store_.get_block(block, true);
      // One unreadable block fails the whole load, because leaving its frames out would hide
      // records whose bits are set.
      if (!b) return -1;
      frames_[t].insert(make_frame(t, i, b, offset));
    }
  }
  return 0;
}

// With 2 frames of 128 bytes a block, index 5 lies in the type's third block (start + 2) at byte
// 128. The outputs are written only on success.
bool Secure_store_control::frame_position(uint32_t type, uint32_t index, uint32_t *block,
                                          uint32_t *offset) const {
  if (type > Secmgr_frame_bind_info) return false;
  const Secmgr_frame_type_def &d = type_def(type);
  if (index >= d.frames) return false;
  uint32_t off = (index % d.frames_per_block) * d.frame_size;
  if (off + d.frame_size > Secmgr_block_size) {
    WY_LOG_ERR("frame exceeds block limited\n");
    return false;
  }
  *block = start_[type] + index / d.frames_per_block;
  *offset = off;
  return true;
}

// ---------------------------------------------------------------------------
// Bitmaps
// ---------------------------------------------------------------------------

int Secure_store_control::search_free_idx(uint32_t type) {
  if (!valid_type(type)) return -1;
  Bitmap &bm = bitmaps_[type];
  std::lock_guard l(bm.lock);
  // bits is null until config_frame_map has run; the loop is then skipped and the type reports
  // itself full.
  for (uint32_t i = 0; bm.bits && i < bm.bit_count; ++i) {
    uint8_t &byte = bm.bits[i / 8];
    if (byte & (1u << (i % 8))) continue;
    byte = uint8_t(byte | (1u << (i % 8)));
    // Bit and count change together under the lock, so used_count agrees with the allocations made
    // here.
    put32(bm.count, get32(bm.count) + 1);
    ctrl_dirty();
    return int(i);
  }
  WY_LOG_ERR("no more type %d frame is avaliable\n", int(type));
  return -1;
}

void Secure_store_control::free_idx(uint32_t type, uint32_t bit) {
  if (!valid_type(type)) return;
  Bitmap &bm = bitmaps_[type];
  std::lock_guard l(bm.lock);
  if (!bm.bits || bit >= bm.bit_count) return;
  uint8_t &byte = bm.bits[bit / 8];
  // A bit already clear ends the call, so freeing twice does not lower the count twice.
  if (!(byte & (1u << (bit % 8)))) return;
  byte = uint8_t(byte & ~(1u << (bit % 8)));
  uint32_t n = get32(bm.count);
  // A stored count of 0 stays 0 instead of wrapping to 0xFFFFFFFF.
  if (n) put32(bm.count, n - 1);
  ctrl_dirty();
}

bool Secure_store_control::idx_used(uint32_t type, uint32_t bit) {
  if (!valid_type(type)) return false;
  Bitmap &bm = bitmaps_[type];
  std::lock_guard l(bm.lock);
  return bm.bits && bit < bm.bit_count && (bm.bits[bit / 8] & (1u << (bit % 8)));
}

uint32_t Secure_store_control::used_count(uint32_t type) {
  if (!valid_type(type)) return 0;
  Bitmap &bm = bitmaps_[type];
  std::lock_guard l(bm.lock);
  return bm.count ? get32(bm.count) : 0;
}

void Secure_store_control::clear_bit(uint32_t type, uint32_t bit) {
  if (!valid_type(type)) return;
  Bitmap &bm = bitmaps_[type];
  std::lock_guard l(bm.lock);
  // The limit is the bitmap's size and not the type's frame count, so bits beyond the type's
  // frames can be cleared too.
  if (!bm.bits || bit >= Secmgr_bitmap_bytes * 8) return;
  bm.bits[bit / 8] = uint8_t(bm.bits[bit / 8] & ~(1u << (bit % 8)));
  ctrl_dirty();
}

// The bits stay set, so the counts no longer match them. Allocation goes by the bits and is not
// affected.
void Secure_store_control::clear_used_counts() {
  for (Bitmap &bm : bitmaps_) {
    std::lock_guard l(bm.lock);
    if (bm.count) put32(bm.count, 0);
  }
  ctrl_dirty();
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

Secure_store_frame *Secure_store_control::make_frame(uint32_t type, uint32_t index,
                                                     Secure_store_blocks_ref *b, uint32_t offset) {
  auto *f = new Secure_store_frame;
  f->key = index;
  f->type = type;
  f->index = index;
  f->block = b;
  f->bytes = b->data + offset;
  f->len = type_def(type).frame_size;
  return f;
}

// Takes the bit first and then needs the block; the caller must finish with file_new_frames or
// release_new_frames, or the frame stays out of reach of find_frame.
Secure_store_frame *Secure_store_control::new_frame(uint32_t type, int *err) {
  if (err) *err = -1;
  if (type > Secmgr_frame_bind_info) return nullptr;
  int idx = search_free_idx(type);
  if (idx < 0) return nullptr;
  uint32_t block, offset;
  // Stays -1 when the position is refused; otherwise get_block overwrites it with its own code.
  int r = -1;
  Secure_store_blocks_ref *b = nullptr;
  if (frame_position(type, uint32_t(idx), &block, &offset)) b = store_.get_block(block, true, &r);
  if (!b) {
    // Gives the index back, or it would stay marked with no frame behind it.
    free_idx(type, uint32_t(idx));
    if (err) *err = r;
    return nullptr;
  }
  Secure_store_frame *f = make_frame(type, uint32_t(idx), b, offset);
  memset(f->bytes, 0, f->len);
  store_.mark_dirty(b);
  std::lock_guard l(new_lock_);
  new_frames_.push_back(f);
  if (err) *err = 0;
  return f;
}

void Secure_store_control::file_new_frames() {
  std::vector<Secure_store_frame *> done;
  {
    // Swapping the vector out keeps new_lock_ from being held while the list locks are taken.
    std::lock_guard l(new_lock_);
    done.swap(new_frames_);
  }
  for (Secure_store_frame *f : done) frames_[f->type].insert(f);
}

void Secure_store_control::release_new_frames() {
  std::vector<Secure_store_frame *> done;
  {
    std::lock_guard l(new_lock_);
    done.swap(new_frames_);
  }
  for (Secure_store_frame *f : done) {
    // The block may hold other frames in use, so just this frame's bytes are zeroed and the block
    // is written as a whole.
    memset(f->bytes, 0, f->len);
    store_.mark_dirty(f->block);
    free_idx(f->type, f->index);
    delete f;
  }
}

Secure_store_frame *Secure_store_control::find_frame(uint32_t type, uint32_t index) {
  if (type > Secmgr_frame_bind_info) return nullptr;
  return frames_[type].find(index);
}

// For filed frames only, as it takes f out of its type's list. f is deleted here, so the caller's
// pointer is dead afterwards.
void Secure_store_control::free_frame(Secure_store_frame *f) {
  frames_[f->type].remove(f);
  memset(f->bytes, 0, f->len);
  store_.mark_dirty(f->block);
  free_idx(f->type, f->index);
  delete f;
}

void Secure_store_control::release_all_frames() {
  for (auto &list : frames_)
    list.remove_pass([](Secure_store_frame *) { return true; },
                     [](Secure_store_frame *f) { delete f; });
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

uint16_t Secure_store_control::find_name_entry_idx(const char *name, uint32_t len, bool create) {
  if (!name || len < 1 || len > Sec_name_max) {
    WY_LOG_ERR("find name entry param error\n");
    return Sec_no_name;
  }
  Secure_store_frame *hit = find_frame_if(Secmgr_frame_name, [&](const Secure_store_frame &f) {
    const char *stored = reinterpret_cast<const char *>(f.bytes + offsetof(Sec_name_entry, name));
    // Comparing lengths first keeps "abc" from matching a stored "abcd". The limit of one above
    // the maximum gives an overlong stored string a length that no valid len equals.
    return strnlen(stored, Sec_name_max + 1) == len && memcmp(stored, name, len) == 0;
  });
  if (hit) return uint16_t(hit->index);
  if (!create) return Sec_no_name;
  Secure_store_frame *f = new_frame(Secmgr_frame_name);
  if (!f) {
    WY_LOG_ERR("no more name entry\n");
    return Sec_no_name;
  }
  // Starts zeroed, so a shorter name is followed by the zero at which the length test above stops.
  Sec_name_entry e{};
  e.kind = Sec_name_kind_ta;
  e.index = uint16_t(f->index);
  memcpy(e.name, name, len);
  // new_frame has already marked the block dirty, so no further mark is needed.
  memcpy(f->bytes, &e, sizeof(e));
  return uint16_t(f->index);
}

int Secure_store_control::free_name_entry(uint32_t index) {
  Secure_store_frame *f = find_frame(Secmgr_frame_name, index);
  if (!f) return -1;
  free_frame(f);
  return 0;
}

// ---------------------------------------------------------------------------
// Data entries
// ---------------------------------------------------------------------------

std::unique_ptr<Secure_store_data_entry> Secure_store_control::find_data_entry(uint32_t type,
                                                                               uint32_t block,
                                                                               uint32_t count,
                                                                               bool allocate) {
  if (type != Secmgr_frame_bind_data) {
    WY_LOG_ERR("data entry type is not supported: %d\n", int(type));
    return nullptr;
  }
  uint32_t index;
  if (allocate) {
    int i = search_free_idx(type);
    if (i < 0) {
      WY_LOG_ERR("no more data entry, type: %d\n", int(type));
      return nullptr;
    }
    index = uint32_t(i);
  } else {
    // The block comes from a bind info read back from RPMB.
    const uint32_t start = start_[type];
    // The first test must come first, since block - start would wrap below zero. With start 100
    // and 4 blocks an entry, block 108 is entry 2 and block 110 is refused. The bitmap is not
    // consulted, so an unused entry is accepted as well.
    if (block < start || (block - start) % Secmgr_data_entry_blocks ||
        (block - start) / Secmgr_data_entry_blocks >= type_def(type).frames ||
        count != Secmgr_data_entry_blocks) {
      WY_LOG_ERR("block %u (%u) is no data entry of type %d\n", block, count, int(type));
      return nullptr;
    }
    index = (block - start) / Secmgr_data_entry_blocks;
  }
  try {
    // The buffer begins as zeros; to see what RPMB holds the caller must call load.
    return std::make_unique<Secure_store_data_entry>(
        store_, index, start_[type] + index * Secmgr_data_entry_blocks, Secmgr_data_entry_blocks);
  } catch (const std::bad_alloc &) {
    WY_LOG_ERR("out of memory, please check!\n");
    WY_LOG_ERR("system is out of memory\n");
    // Undoes the allocation alone; an existing entry keeps its bit.
    if (allocate) free_idx(type, index);
    return nullptr;
  }
}

std::unique_ptr<Secure_store_data_entry> Secure_store_control::data_entry_at(uint32_t index) {
  // Tested before the multiplication below, which a huge index could wrap back into the valid
  // range.
  if (index >= type_def(Secmgr_frame_bind_data).frames) return nullptr;
  return find_data_entry(Secmgr_frame_bind_data,
                         start_[Secmgr_frame_bind_data] + index * Secmgr_data_entry_blocks,
                         Secmgr_data_entry_blocks, false);
}

// Frees the index at once in the cached bitmap, but the zeros reach RPMB only when the caller
// commits the entry.
int Secure_store_control::remove_data_entry(uint32_t type, Secure_store_data_entry &e) {
  if (type != Secmgr_frame_bind_data) {
    WY_LOG_ERR("data entry not supported for type %d\n", int(type));
    return -1;
  }
  if (e.start() < start_[type]) {
    WY_LOG_ERR("invalid block start for entry type %d\n", int(type));
    return -1;
  }
  free_idx(type, e.index());
  memset(e.data(), 0, e.size());
  e.set_dirty();
  return 0;
}
