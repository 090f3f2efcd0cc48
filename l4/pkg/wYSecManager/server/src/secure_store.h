// The security manager's secure store on its RPMB region: the partition
// table, the block cache every read and write goes through, and the frame
// manager of the control area (allocation bitmaps in the control block,
// fixed-size frames packed into blocks, multi-block data entries). The
// layout is in secure_store_layout.h.
//
// Cache rules: a block enters the cache at its first use and stays. A block
// whose read failed is "not loaded": it is read again at its next use, the
// operation that needs it fails meanwhile, and commit never writes it, so a
// failed read cannot put zeros over what RPMB holds. Dirty blocks reach
// RPMB only at commit, which every record operation ends with; a failed
// commit leaves the blocks it did not write dirty for the next one.
//
// Locks: the partition table and the block cache each by their list lock,
// each frame type's bitmap by its own mutex, each type's frame list by its
// list lock, the new frames by their own mutex; start-up by the start lock.
// commit and the cache records themselves are not locked: one thread (the
// verify thread) runs the record operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "secure_store_layout.h"
#include "toolbox/dict.h"

// A partition's name as the table's key.
struct Sec_part_name {
  char s[Secmgr_part_name_max] = {};
};
bool dict_key_match(const Sec_part_name &stored, const Sec_part_name &wanted);

// One entry of the partition table.
struct Secure_store_part : ToolBox::DictItem<Sec_part_name> {
  uint32_t start = 0;
  uint32_t count = 0;
};

// One cached block, keyed by its block number.
struct Secure_store_blocks_ref : ToolBox::DictItem<unsigned> {
  uint32_t block = 0;
  alignas(8) uint8_t data[Secmgr_block_size] = {};
  bool not_loaded = true;  // no read of it has succeeded yet
  bool dirty = false;
  const Secure_store_part *part = nullptr;  // the smallest partition holding it
};

class Secure_store_partition;

// A data entry of type 3 (count blocks from start), for one operation.
class Secure_store_data_entry {
 public:
  Secure_store_data_entry(Secure_store_partition &store, uint32_t index, uint32_t start,
                          uint32_t count);
  uint32_t index() const { return index_; }
  uint32_t start() const { return start_; }
  uint32_t count() const { return count_; }
  uint8_t *data() { return buf_.data(); }
  uint32_t size() const { return uint32_t(buf_.size()); }
  // Reads the whole entry from RPMB: 0 or the RPMB code.
  int load();
  // Marks the buffer to be written.
  void set_dirty() { dirty_ = true; }
  // Writes the buffer when dirty: 0 or the RPMB code (the entry stays dirty).
  int commit();

 private:
  Secure_store_partition &store_;
  uint32_t index_, start_, count_;
  std::vector<uint8_t> buf_;
  bool dirty_ = false;
  bool loaded_ = false;
};

// A frame of types 0 to 2, keyed by its frame index.
struct Secure_store_frame : ToolBox::DictItem<unsigned> {
  uint32_t type = 0;
  uint32_t index = 0;
  Secure_store_blocks_ref *block = nullptr;
  uint8_t *bytes = nullptr;  // inside block->data
  uint32_t len = 0;
};

// The frame manager of the control area.
class Secure_store_control {
 public:
  explicit Secure_store_control(Secure_store_partition &store);
  ~Secure_store_control();
  Secure_store_control(const Secure_store_control &) = delete;
  Secure_store_control &operator=(const Secure_store_control &) = delete;

  // Binds the bitmaps to the control block and loads the frames of types
  // 0 to 2 whose bits are set: 0, or -1 when a frame's block cannot be read.
  int config_frame_map(Secure_store_blocks_ref *ctrl);

  uint32_t start_block(uint32_t type) const { return start_[type]; }
  // Block and byte of frame `index` of type 0 to 2; false when the frame
  // would not lie inside one block.
  bool frame_position(uint32_t type, uint32_t index, uint32_t *block, uint32_t *offset) const;

  // --- bitmaps ---
  // The first clear bit, now set (and counted); -1 when the type is full.
  int search_free_idx(uint32_t type);
  // Clears the bit (and uncounts it).
  void free_idx(uint32_t type, uint32_t bit);
  bool idx_used(uint32_t type, uint32_t bit);
  uint32_t used_count(uint32_t type);
  // Bitmap utilities with no caller in the system: clear a bit without the
  // count, zero every count.
  void clear_bit(uint32_t type, uint32_t bit);
  void clear_used_counts();

  // --- frames ---
  // A new zeroed frame of type 0 to 2, its block marked dirty, among the
  // new frames until file_new_frames or release_new_frames. Null when the
  // type is full (*err -1) or its block cannot be read (*err the RPMB code).
  Secure_store_frame *new_frame(uint32_t type, int *err = nullptr);
  // The operation that made the new frames completed: they join their
  // types' lists.
  void file_new_frames();
  // It failed: each new frame's bit is cleared and its bytes zeroed.
  void release_new_frames();
  // A loaded frame (not a new one) of the type by index, or null.
  Secure_store_frame *find_frame(uint32_t type, uint32_t index);
  // The first loaded frame of the type for which pred(frame) holds.
  template <typename Pred>
  Secure_store_frame *find_frame_if(uint32_t type, Pred pred) {
    Secure_store_frame *hit = nullptr;
    frames_[type].walk([&](Secure_store_frame *f) {
      if (!pred(*f)) return true;
      hit = f;
      return false;
    });
    return hit;
  }
  // Frees a loaded frame: bit cleared, bytes zeroed, block dirty, object gone.
  void free_frame(Secure_store_frame *f);
  // Drops every loaded frame object (the bitmaps stay; no caller in the
  // system).
  void release_all_frames();

  // --- names (type 0) ---
  // The index of the name entry of `name` (`len` characters, 1 to 124),
  // made when `create` is set; Sec_no_name when there is none (or no room).
  uint16_t find_name_entry_idx(const char *name, uint32_t len, bool create);
  // Frees the name entry `index`: 0, or -1 when there is none.
  int free_name_entry(uint32_t index);

  // --- data entries (type 3) ---
  // With `allocate` a new entry (the first free index); else the entry at
  // `block` (count blocks), which must be one of the type's entries. Null
  // for another type, a full type, a block that is no entry's.
  std::unique_ptr<Secure_store_data_entry> find_data_entry(uint32_t type, uint32_t block,
                                                           uint32_t count, bool allocate);
  // The entry at data entry index `index`, or null when out of range.
  std::unique_ptr<Secure_store_data_entry> data_entry_at(uint32_t index);
  // Clears the entry's bit and zeroes its buffer to be written: 0 or -1.
  int remove_data_entry(uint32_t type, Secure_store_data_entry &e);

 private:
  struct Bitmap {
    std::mutex lock;  // guards the bytes of count and bits below
    uint8_t *count = nullptr;  // the u32 count in the control block
    uint8_t *bits = nullptr;
    uint32_t bit_count = 0;
  };
  bool valid_type(uint32_t type) const { return type < Secmgr_frame_types; }
  void ctrl_dirty();
  Secure_store_frame *make_frame(uint32_t type, uint32_t index, Secure_store_blocks_ref *b,
                                 uint32_t offset);

  Secure_store_partition &store_;
  Secure_store_blocks_ref *ctrl_ = nullptr;
  uint32_t start_[Secmgr_frame_types] = {};
  Bitmap bitmaps_[Secmgr_frame_types];
  ToolBox::Dict<Secure_store_frame, unsigned> frames_[Secmgr_frame_types];
  std::mutex new_lock_;  // guards new_frames_
  std::vector<Secure_store_frame *> new_frames_;
};

// The partition table, the block cache and the frame manager of one region.
class Secure_store_partition {
 public:
  Secure_store_partition();
  ~Secure_store_partition();
  Secure_store_partition(const Secure_store_partition &) = delete;
  Secure_store_partition &operator=(const Secure_store_partition &) = delete;

  // The process's store.
  static Secure_store_partition &instance();

  // Start-up, until it succeeds once; then it returns 0 at once. 0 ready;
  // -1 no RPMB device, no block count or an unreachable control block; -2
  // a region too small; 5 a block size other than 256.
  int start();
  // The ready flag; false logs "Secure store is not ready!".
  bool ready() const;
  bool is_ready() const { return ready_.load(std::memory_order_acquire); }

  // Start block and block count of a partition, or -1 for a name not in
  // the table.
  int64_t part_start(const char *name);
  int64_t part_count(const char *name);

  int read_blocks(uint32_t start, void *buf, uint64_t bytes);
  int write_blocks(uint32_t start, const void *buf, uint64_t bytes);
  // Writes `count` zero blocks from `start`, 32 blocks a write: 0 or the
  // first failure's code.
  int reset_blocks(uint32_t start, uint32_t count);

  // The cached record of `block`, made on a miss and read when `load` is
  // set and no read of it has succeeded yet; null when that read fails
  // (*err its code) or the block lies outside the region.
  Secure_store_blocks_ref *get_block(uint32_t block, bool load, int *err = nullptr);
  void mark_dirty(Secure_store_blocks_ref *b) { b->dirty = true; }
  // Writes every dirty block that was read; stops at the first failure
  // with -1, leaving that block and the rest dirty.
  int commit();
  // Drops the block cache (no caller in the system).
  void drop_block_cache();

  // The frame manager, null while the store is not ready.
  Secure_store_control *control() { return is_ready() ? ctl_.get() : nullptr; }

 private:
  int open_sst();
  int add_virtual_parts();
  int load_binding_info();
  void drop();
  const Secure_store_part *smallest_part(uint32_t block);

  std::mutex start_lock_;  // one start-up at a time
  std::atomic<bool> ready_{false};
  bool opened_ = false;
  uint32_t block_count_ = 0;
  ToolBox::Dict<Secure_store_part, Sec_part_name> parts_;
  ToolBox::Dict<Secure_store_blocks_ref, unsigned> blocks_;
  Secure_store_part *info_area_ = nullptr;
  Secure_store_part *ctrl_area_ = nullptr;
  std::unique_ptr<Secure_store_control> ctl_;
};

// Starts the process's store: 0 ready, -1 not ready.
int load_secure_store();
