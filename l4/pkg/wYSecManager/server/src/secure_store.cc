// The secure store: partitions, block cache, start-up and commit.
#include "secure_store.h"

#include "sec_utils.h"
#include "wy_log.h"

// Brings the store up on its RPMB region and moves its blocks. start checks the block size, fills
// the partition table, then reads the control block and builds the frame manager, in that order,
// and drops those tables again when a step fails. Frame code takes cached records from get_block,
// changes their bytes and marks them dirty; commit writes them back. Data entries and reset_blocks
// pass the cache by and use read_blocks and write_blocks with buffers of their own.
bool dict_key_match(const Sec_part_name &stored, const Sec_part_name &wanted) {
  return strncmp(stored.s, wanted.s, Secmgr_part_name_max) == 0;
}

namespace {

// Copies at most one byte less than the buffer holds, so the last zero of the initialiser stays as
// terminator and a longer name is cut.
Sec_part_name part_key(const char *name) {
  Sec_part_name k;
  strncpy(k.s, name, sizeof(k.s) - 1);
  return k;
}

// reset_blocks writes this many blocks at a time (8 KiB).
constexpr uint32_t Reset_chunk_blocks = 32;

}  // namespace

// ---------------------------------------------------------------------------
// Data entries
// ---------------------------------------------------------------------------

Secure_store_data_entry::Secure_store_data_entry(Secure_store_partition &store, uint32_t index,
                                                 uint32_t start, uint32_t count)
    : store_(store), index_(index), start_(start), count_(count),
      buf_(uint64_t(count) * Secmgr_block_size, 0) {}

int Secure_store_data_entry::load() {
  int r = store_.read_blocks(start_, buf_.data(), buf_.size());
  if (r == 0) loaded_ = true;
  return r;
}

// Writes the whole entry directly, outside the block cache, so the partition's commit does not
// cover it and the caller has to run both.
int Secure_store_data_entry::commit() {
  if (!dirty_) return 0;
  int r = store_.write_blocks(start_, buf_.data(), buf_.size());
  if (r == 0) dirty_ = false;
  return r;
}

// ---------------------------------------------------------------------------
// The partition
// ---------------------------------------------------------------------------

Secure_store_partition::Secure_store_partition() = default;

Secure_store_partition::~Secure_store_partition() { drop(); }

Secure_store_partition &Secure_store_partition::instance() {
  static Secure_store_partition *s = new Secure_store_partition;  // lives with the process
  return *s;
}

int load_secure_store() { return Secure_store_partition::instance().start() == 0 ? 0 : -1; }

bool Secure_store_partition::ready() const {
  if (is_ready()) return true;
  WY_LOG_ERR("Secure store is not ready!\n");
  return false;
}

// The frame manager goes first because its frames point into the cached blocks freed at the end.
// Dirty blocks are discarded, not written.
void Secure_store_partition::drop() {
  ctl_.reset();
  parts_.remove_pass([](Secure_store_part *) { return true; },
                     [](Secure_store_part *p) { delete p; });
  info_area_ = ctrl_area_ = nullptr;
  drop_block_cache();
}

// Frees the records that frames and the bitmaps point into, so the frame manager must be gone
// before, as in drop. Changes not yet committed are lost.
void Secure_store_partition::drop_block_cache() {
  blocks_.remove_pass([](Secure_store_blocks_ref *) { return true; },
                      [](Secure_store_blocks_ref *b) { delete b; });
}

int Secure_store_partition::start() {
  if (is_ready()) return 0;
  std::lock_guard l(start_lock_);
  // Another thread may have finished the start while this one waited for the lock.
  if (is_ready()) return 0;
  int r = open_sst();
  if (r == 0) r = add_virtual_parts();
  if (r == 0) r = load_binding_info();
  if (r != 0) {
    // (4) The next attempt starts afresh.
    drop();
    return r;
  }
  // Set last and with release order: a thread that reads true through is_ready also sees the
  // tables and the frame manager built above.
  ready_.store(true, std::memory_order_release);
  return 0;
}

// (1)
int Secure_store_partition::open_sst() {
  int64_t size = get_rpmb_block_size();
  if (size < 0) {
    if (!opened_) WY_LOG_ERR("fail to open RPMB device\n");
    return -1;
  }
  opened_ = true;
  if (size != Secmgr_block_size) {
    WY_LOG_ERR("block size mismatched: 0x%x != 0x%x\n", unsigned(size), Secmgr_block_size);
    // Positive, unlike the -1 above, so a caller must test for non-zero and not for a negative
    // value.
    return 5;
  }
  return 0;
}

// (2)
int Secure_store_partition::add_virtual_parts() {
  int64_t count = get_rpmb_block_count();
  if (count <= 0) {
    WY_LOG_ERR("fail to get block count.\n");
    return -1;
  }
  for (const Secmgr_part_def &d : Secmgr_parts) {
    auto *p = new Secure_store_part;
    p->key = part_key(d.name);
    p->start = d.start;
    p->count = d.count;
    parts_.insert(p);
    if (strcmp(d.name, Secmgr_info_area) == 0) info_area_ = p;
    if (strcmp(d.name, Secmgr_ctrl_area) == 0) ctrl_area_ = p;
  }
  // Both pointers are used without a test, so Secmgr_parts must list both areas.
  wy_pf_log_msg(WY_LOG_DEBUG, "part_total:%x\n", info_area_->count + ctrl_area_->count);
  wy_pf_log_msg(WY_LOG_DEBUG, "block_count:%x\n", unsigned(count));
  if (count < Secmgr_required_blocks) {
    WY_LOG_ERR("%s blocks (0x%x) < requires (0x%x)\n", "l1_secmgr_bind", unsigned(count),
               Secmgr_required_blocks);
    return -2;
  }
  // get_block refuses any block while this is still 0, so it has to be set before the control
  // block is read.
  block_count_ = uint32_t(count > UINT32_MAX ? UINT32_MAX : count);
  return 0;
}

// (3)
int Secure_store_partition::load_binding_info() {
  // (3.1)
  int err = 0;
  Secure_store_blocks_ref *ctrl = get_block(Secmgr_ctrl_block, true, &err);
  uint32_t magic = 0;
  if (ctrl) memcpy(&magic, ctrl->data, sizeof(magic));
  // (3.2) Only a block that was read is made anew: a failed read says
  // nothing about what RPMB holds.
  bool recreated = false;
  if (magic != SECMGR_CTRL_MAGIC) {
    wy_pf_log_msg(WY_LOG_DEBUG, "invalid control block magic 0x%x != 0x%x\n", magic,
                  SECMGR_CTRL_MAGIC);
    if (ctrl) {
      wy_pf_log_msg(WY_LOG_INFO, "re-create control block\n");
      // Zeroing the block clears the bitmaps as well, so after a magic mismatch all frames and
      // data entries count as free.
      memset(ctrl->data, 0, sizeof(ctrl->data));
      memcpy(ctrl->data, &SECMGR_CTRL_MAGIC, sizeof(SECMGR_CTRL_MAGIC));
      mark_dirty(ctrl);
      recreated = true;
    } else {
      WY_LOG_ERR("control frame is un-reachable!\n");
      return -1;
    }
  }
  // (3.3)
  ctl_ = std::make_unique<Secure_store_control>(*this);
  // Has to follow the magic check: it reads the bitmaps straight from this block's bytes and keeps
  // pointers into them.
  if (ctl_->config_frame_map(ctrl) != 0) {
    WY_LOG_ERR("fail to load frames\n");
    return -1;
  }
  // (3.4) A failed write leaves the block dirty for the next commit.
  if (recreated && commit() != 0) WY_LOG_ERR("the new control block is not on RPMB yet\n");
  return 0;
}

int64_t Secure_store_partition::part_start(const char *name) {
  if (!name) return -1;
  Secure_store_part *p = parts_.find(part_key(name));
  return p ? int64_t(p->start) : -1;
}

int64_t Secure_store_partition::part_count(const char *name) {
  if (!name) return -1;
  Secure_store_part *p = parts_.find(part_key(name));
  return p ? int64_t(p->count) : -1;
}

int Secure_store_partition::read_blocks(uint32_t start, void *buf, uint64_t bytes) {
  return read_rpmb_blocks(start, buf, bytes);
}

int Secure_store_partition::write_blocks(uint32_t start, const void *buf, uint64_t bytes) {
  return write_rpmb_blocks(start, buf, bytes);
}

// Writes past the cache, so cached records of these blocks keep their old bytes. With start 100
// and count 70 it writes 32 blocks at 100, 32 at 132 and the remaining 6 (1536 bytes) at 164. A
// count of 0 writes nothing, and chunks written before a failure stay zeroed.
int Secure_store_partition::reset_blocks(uint32_t start, uint32_t count) {
  static const std::vector<uint8_t> zeros(uint64_t(Reset_chunk_blocks) * Secmgr_block_size, 0);
  uint32_t at = start, left = count;
  for (; left >= Reset_chunk_blocks; left -= Reset_chunk_blocks, at += Reset_chunk_blocks) {
    int r = write_blocks(at, zeros.data(), zeros.size());
    if (r != 0) {
      WY_LOG_ERR("write blocks %d (%d) failed\n", int(at), int(Reset_chunk_blocks));
      return r;
    }
  }
  if (left) {
    int r = write_blocks(at, zeros.data(), uint64_t(left) * Secmgr_block_size);
    if (r != 0) {
      WY_LOG_ERR("write remained blocks %d (%d) failed\n", int(at), int(left));
      return r;
    }
  }
  return 0;
}

const Secure_store_part *Secure_store_partition::smallest_part(uint32_t block) {
  const Secure_store_part *best = nullptr;
  parts_.walk([&](Secure_store_part *p) {
    // Subtracting after the first test avoids the overflow that start plus count could have. Of
    // two parts with equal counts the one walked first wins.
    if (block >= p->start && block - p->start < p->count && (!best || p->count < best->count))
      best = p;
    return true;
  });
  return best;
}

Secure_store_blocks_ref *Secure_store_partition::get_block(uint32_t block, bool load, int *err) {
  if (err) *err = 0;
  if (block >= block_count_ || block >= Secmgr_required_blocks) {
    WY_LOG_ERR("block %u lies outside the secure store\n", block);
    if (err) *err = -1;
    return nullptr;
  }
  Secure_store_blocks_ref *b = blocks_.find(block);
  if (!b) {
    b = new Secure_store_blocks_ref;
    b->key = block;
    b->block = block;
    b->part = smallest_part(block);
    // Inserted before the read, so a failed read leaves a record that the next call finds and
    // tries again.
    blocks_.insert(b);
  }
  if (load && b->not_loaded) {
    int r = read_blocks(block, b->data, sizeof(b->data));
    if (r != 0) {
      // The bytes stay as they were (zero for a new record) and are not
      // written before a read succeeds.
      if (err) *err = r;
      return nullptr;
    }
    b->not_loaded = false;
  }
  return b;
}

int Secure_store_partition::commit() {
  std::vector<Secure_store_blocks_ref *> dirty;
  blocks_.walk([&](Secure_store_blocks_ref *b) {
    if (b->dirty && !b->not_loaded) dirty.push_back(b);
    return true;
  });
  for (Secure_store_blocks_ref *b : dirty) {
    if (write_blocks(b->block, b->data, sizeof(b->data)) != 0) {
      WY_LOG_ERR("write data failed, block %d, size %d\n", int(b->block), int(sizeof(b->data)));
      return -1;
    }
    // Cleared one by one, so a repeat after a failure skips the blocks already written.
    b->dirty = false;
  }
  return 0;
}
