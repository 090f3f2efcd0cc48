// The per-TA records, their names and bind data.
#include "ta_record_store.h"

#include "wy_log.h"

using namespace Sec_store_err;

namespace {

// Copies the frame's bytes into a local value, so a change to the result stays out of the cached
// frame until store() puts it back. The assertion bounds T by the largest frame, the 128-byte name
// entry. It cannot tell a 64-byte frame from a 128-byte one, so the caller must pick the T that
// belongs to the frame's type.
template <typename T>
T load(const Secure_store_frame &f) {
  static_assert(sizeof(T) <= 128);
  T v;
  memcpy(&v, f.bytes, sizeof(v));
  return v;
}

// Changes the cached frame only; RPMB sees it at the next commit(). Dirtiness is kept per block,
// and a block holds several frames: changing one 64-byte TA-info frame marks the 256-byte block it
// shares with three others.
template <typename T>
void store(Secure_store_partition &s, Secure_store_frame &f, const T &v) {
  memcpy(f.bytes, &v, sizeof(v));
  s.mark_dirty(f.block);
}

// An index read back from the region addresses a frame only when it lies
// below its type's frame count; anything else counts as none.
bool valid_index(uint32_t type, int64_t idx) {
  // The signed 64-bit parameter keeps a stored -1 negative instead of turning it into a large
  // unsigned number. For names, with 192 frames, 0 to 191 pass while -1 and 192 do not.
  return idx >= 0 && idx < int64_t(Secmgr_frame_type_table[type].frames);
}

Secure_store_control *frame_manager(Secure_store_partition &s) {
  Secure_store_control *c = s.control();
  if (!c) WY_LOG_ERR("load frame manager context failed.\n");
  return c;
}

// Compares the raw UUID bytes at the start of the frame. uuid is dereferenced here, so callers
// reject null first.
Secure_store_frame *find_ta_frame(Secure_store_control &c, const TEE_UUID *uuid) {
  return c.find_frame_if(Secmgr_frame_ta_info, [&](const Secure_store_frame &f) {
    return memcmp(f.bytes + offsetof(Sec_ta_info_frame, uuid), uuid, sizeof(TEE_UUID)) == 0;
  });
}

// The frame manager and the TA-info frame of an existing record: Ok, 4 or
// 1001.
int find_record(Secure_store_partition &s, const TEE_UUID *uuid, Secure_store_control *&c,
                Secure_store_frame *&f) {
  if (!(c = frame_manager(s))) return No_frame_manager;
  if (!(f = find_ta_frame(*c, uuid))) return No_record;
  return Ok;
}

Sec_ta_info_frame fresh_ta_frame(const TEE_UUID *uuid) {
  Sec_ta_info_frame t{};
  // The zeroed frame alone would not do: index 0 is a valid frame number, so a new record would
  // appear to own name entry 0 and bind info 0. Hence the explicit -1 in all three indices.
  memcpy(t.uuid, uuid, sizeof(t.uuid));
  t.name_idx = -1;
  t.bind_idx[0] = t.bind_idx[1] = -1;
  return t;
}

// The bind info a TA-info slot names, with its data entry: Ok, or the
// code and message of the first broken link.
struct Bind_chain {
  // Filled link by link. frame is set as soon as the bind info is found and stays set when a later
  // check fails, which delete_ta_info uses to tell a missing frame from a damaged one.
  Secure_store_frame *frame = nullptr;
  Sec_bind_info_frame info{};
  std::unique_ptr<Secure_store_data_entry> entry;
};
int follow_bind(Secure_store_control &c, int16_t idx, Bind_chain &out) {
  if (!valid_index(Secmgr_frame_bind_info, idx)) {
    WY_LOG_ERR("bind info idx is invalid.\n");
    return Bind_inconsistent;
  }
  out.frame = c.find_frame(Secmgr_frame_bind_info, uint32_t(idx));
  if (!out.frame) {
    WY_LOG_ERR("bind info does not exist.\n");
    return Bind_inconsistent;
  }
  out.info = load<Sec_bind_info_frame>(*out.frame);
  // Nothing read from the frame is used before it passes these ranges. get_ta_bind_data later
  // copies info.size bytes out of the entry, so a size of 1024 passes and 1025 must stop here.
  if (!valid_index(Secmgr_frame_bind_data, out.info.data_entry) ||
      out.info.blocks != int16_t(Secmgr_data_entry_blocks) || out.info.size < 1 ||
      out.info.size > Sec_bind_data_max) {
    WY_LOG_ERR("bind info block record is invalid.\n");
    return Bind_inconsistent;
  }
  // An index in range may still name a free entry, so its bitmap bit is tested before the entry is
  // opened.
  if (!c.idx_used(Secmgr_frame_bind_data, uint32_t(out.info.data_entry)) ||
      !(out.entry = c.data_entry_at(uint32_t(out.info.data_entry)))) {
    WY_LOG_ERR("bind info block can not be found.\n");
    return Bind_inconsistent;
  }
  return Ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

int get_ta_info(Secure_store_partition &s, const TEE_UUID *uuid, Sec_ta_info *out) {
  if (!uuid || !out) return Bad_argument;
  Secure_store_control *c;
  Secure_store_frame *f;
  if (int r = find_record(s, uuid, c, f); r != Ok) return r;
  const Sec_ta_info_frame t = load<Sec_ta_info_frame>(*f);
  // Clearing the whole record first leaves the name empty when no entry is usable, and supplies
  // the NUL for the copy below, which takes only the n characters.
  memset(out, 0, sizeof(*out));
  memcpy(&out->uuid, t.uuid, sizeof(out->uuid));
  out->counter = t.counter;
  out->flag = t.flag;
  memcpy(out->caller, t.caller, sizeof(out->caller));
  // A missing or damaged name entry does not fail the read; the caller gets the other fields with
  // an empty name.
  if (valid_index(Secmgr_frame_name, t.name_idx)) {
    if (Secure_store_frame *nf = c->find_frame(Secmgr_frame_name, uint32_t(t.name_idx))) {
      const Sec_name_entry e = load<Sec_name_entry>(*nf);
      // A result of 125 means that no NUL was found in the array, so the entry is refused below.
      size_t n = strnlen(e.name, sizeof(e.name));
      if (e.kind == Sec_name_kind_ta && n >= 1 && n <= Sec_name_max) memcpy(out->name, e.name, n);
    }
  }
  return Ok;
}

int update_ta_info(Secure_store_partition &s, const TEE_UUID *uuid, const Sec_ta_info *rec,
                   bool create) {
  if (!uuid || !rec) return Bad_argument;
  const size_t name_len = strnlen(rec->name, sizeof(rec->name));
  // A length of 125 means the caller's name has no terminator within its array.
  if (name_len > Sec_name_max) return Bad_argument;
  Secure_store_control *c = frame_manager(s);
  if (!c) return No_frame_manager;

  // (1)
  Secure_store_frame *f = find_ta_frame(*c, uuid);
  Sec_ta_info_frame t;
  if (create) {
    if (f) return Record_exists;
    if (!(f = c->new_frame(Secmgr_frame_ta_info))) return Cannot_create;
    t = fresh_ta_frame(uuid);
  } else {
    if (!f) return No_record;
    t = load<Sec_ta_info_frame>(*f);
  }
  // (2)
  int16_t name_idx = -1;
  // An empty name leaves name_idx at -1, so updating a record with one also drops the name it had.
  if (name_len) {
    uint16_t idx = c->find_name_entry_idx(rec->name, uint32_t(name_len), true);
    if (idx == Sec_no_name) {
      c->release_new_frames();  // the TA-info frame of (1), if it was made
      return No_name_entry;
    }
    name_idx = int16_t(idx);
  }
  // (3)
  const int16_t old_name = t.name_idx;
  t.counter = rec->counter;
  t.flag = rec->flag;
  memcpy(t.caller, rec->caller, sizeof(t.caller));
  t.name_idx = name_idx;
  store(s, *f, t);
  c->file_new_frames();
  // (4)
  if (valid_index(Secmgr_frame_name, old_name) && old_name != name_idx &&
      c->free_name_entry(uint32_t(old_name)) != 0)
    WY_LOG_ERR("remove name entry failed.\n");
  // (5) A failed commit is reported: the record is only in the cache, and
  // reaches RPMB at the next commit.
  if (s.commit() != 0) return Data_io;
  return Ok;
}

int delete_ta_info(Secure_store_partition &s, const TEE_UUID *uuid) {
  if (!uuid) return Bad_argument;
  Secure_store_control *c;
  Secure_store_frame *f;
  if (int r = find_record(s, uuid, c, f); r != Ok) return r;
  Sec_ta_info_frame t = load<Sec_ta_info_frame>(*f);

  if (valid_index(Secmgr_frame_name, t.name_idx)) {
    if (c->free_name_entry(uint32_t(t.name_idx)) != 0) WY_LOG_ERR("remove name entry failed.\n");
    t.name_idx = -1;
  }
  // A failed data write does not stop the deletion. It is remembered here and turned into Data_io
  // at the end, after the frames have been freed.
  bool data_written = true;
  for (unsigned slot = 0; slot < Sec_bind_slots; ++slot) {
    if (!valid_index(Secmgr_frame_bind_info, t.bind_idx[slot])) continue;
    Bind_chain b;
    // When the bind info exists but its contents or data entry are unsound, only its frame is
    // freed, so a damaged slot does not block the deletion. Without a frame there is nothing to
    // free and the operation stops.
    if (follow_bind(*c, t.bind_idx[slot], b) != Ok) {
      if (!b.frame) return Cannot_release_bind;
    } else if (c->remove_data_entry(Secmgr_frame_bind_data, *b.entry) != 0) {
      return Cannot_release_bind;
    } else if (b.entry->commit() != 0) {
      WY_LOG_ERR("write data failed, block %d, size %d\n", int(b.entry->start()),
                 int(b.entry->size()));
      data_written = false;
    }
    c->free_frame(b.frame);
    t.bind_idx[slot] = -1;
  }
  c->free_frame(f);
  // commit() stands first in the condition so that it runs even when data_written is already
  // false.
  if (s.commit() != 0 || !data_written) return Data_io;
  return Ok;
}

// ---------------------------------------------------------------------------
// Bind data
// ---------------------------------------------------------------------------

int get_ta_bind_data(Secure_store_partition &s, const TEE_UUID *uuid, uint32_t slot, void *buf,
                     uint32_t cap, uint32_t *out_len) {
  if (slot >= Sec_bind_slots) {
    WY_LOG_ERR("idx out of range.\n");
    return Bad_argument;
  }
  if (!uuid || !buf || !out_len) return Bad_argument;
  Secure_store_control *c;
  Secure_store_frame *f;
  if (int r = find_record(s, uuid, c, f); r != Ok) return r;
  const Sec_ta_info_frame t = load<Sec_ta_info_frame>(*f);
  Bind_chain b;
  // An empty slot holds -1 and fails in follow_bind, so reading it gives Bind_inconsistent, not
  // Slot_empty.
  if (int r = follow_bind(*c, t.bind_idx[slot], b); r != Ok) return r;
  // *out_len is written only on success; the size needed appears just in the log.
  if (cap < b.info.size) {
    WY_LOG_ERR("buffer size %d exceed block limit %d\n", int(cap), int(b.info.size));
    return Buffer_too_small;
  }
  if (b.entry->load() != 0) {
    WY_LOG_ERR("read data failed, block %d, size %d\n", int(b.entry->start()), int(b.entry->size()));
    return Buffer_too_small;
  }
  memcpy(buf, b.entry->data(), b.info.size);
  *out_len = b.info.size;
  return Ok;
}

// Works from the data upwards: the entry's blocks are committed first, then the bind info and the
// TA-info frame are changed and committed. The record thus never names a new entry whose data
// failed to be written.
int update_ta_bind_data(Secure_store_partition &s, const TEE_UUID *uuid, uint32_t slot,
                        const void *data, uint32_t len, bool create) {
  if (!data || len < 1 || len > Sec_bind_data_max) {
    WY_LOG_ERR("data_len out of range.\n");
    return Bad_argument;
  }
  if (slot >= Sec_bind_slots) {
    WY_LOG_ERR("idx out of range.\n");
    return Bad_argument;
  }
  if (!uuid) return Bad_argument;
  Secure_store_control *c;
  Secure_store_frame *f;
  if (int r = find_record(s, uuid, c, f); r != Ok) return r;
  Sec_ta_info_frame t = load<Sec_ta_info_frame>(*f);

  Bind_chain b;
  const bool had = valid_index(Secmgr_frame_bind_info, t.bind_idx[slot]);
  if (create) {
    if (had) return Slot_taken;
    if (!(b.frame = c->new_frame(Secmgr_frame_bind_info))) {
      WY_LOG_ERR("bind info is full.\n");
      return No_bind_info;
    }
    // The bind-info frame made above is still unfiled at this point, so release_new_frames() is
    // enough to undo it when no data entry is left.
    if (!(b.entry = c->find_data_entry(Secmgr_frame_bind_data, 0, 0, true))) {
      WY_LOG_ERR("bind data is full.\n");
      c->release_new_frames();
      return No_data_entry;
    }
    b.info.index = uint16_t(b.frame->index);
    b.info.kind = Sec_bind_kind;
    b.info.data_entry = int32_t(b.entry->index());
    b.info.blocks = int16_t(Secmgr_data_entry_blocks);
  } else {
    if (!had) return Slot_empty;
    int r = follow_bind(*c, t.bind_idx[slot], b);
    if (r != Ok) return r;
  }
  b.info.size = len;

  // What the new data leaves of the entry stays as it is on RPMB.
  auto fail = [&](const char *what) {
    WY_LOG_ERR("%s data failed, block %d, size %d\n", what, int(b.entry->start()),
               int(b.entry->size()));
    if (create) {
      c->free_idx(Secmgr_frame_bind_data, b.entry->index());
      c->release_new_frames();
    }
    return Data_io;
  };
  // With 300 bytes for a 1024-byte entry, the entry is loaded first so that bytes 300 to 1023 are
  // written back unchanged. A full 1024 bytes replace everything and need no read.
  if (len < b.entry->size() && b.entry->load() != 0) return fail("read");
  memcpy(b.entry->data(), data, len);
  b.entry->set_dirty();
  if (b.entry->commit() != 0) return fail("write");

  store(s, *b.frame, b.info);
  t.bind_idx[slot] = int16_t(b.frame->index);
  store(s, *f, t);
  c->file_new_frames();
  if (s.commit() != 0) return Data_io;
  return Ok;
}

// ---------------------------------------------------------------------------
// Anti-rollback counters
// ---------------------------------------------------------------------------

int query_ta_counter(Secure_store_partition &s, const TEE_UUID *uuid, int32_t *counter) {
  if (!counter) return -1;
  Sec_ta_info info;
  int r = get_ta_info(s, uuid, &info);
  // A TA without a record counts as being at 0, so a first query succeeds. The null check above
  // gives -1, while a null uuid comes back from get_ta_info as Bad_argument.
  if (r == No_record) {
    *counter = 0;
    return Ok;
  }
  if (r != Ok) return r;
  *counter = int32_t(info.counter);
  return Ok;
}

int update_ta_counter(Secure_store_partition &s, const TEE_UUID *uuid, int32_t counter) {
  // (1)
  Sec_ta_info info;
  int r = get_ta_info(s, uuid, &info);
  // This also returns for a null uuid, before the memcpy below could read through it.
  if (r != Ok && r != No_record) return r;
  const bool exists = r == Ok;
  // (2)
  if (exists && int32_t(info.counter) > counter) return -1;
  // (3)
  if (!exists) {
    // get_ta_info leaves info untouched when there is no record, so it is cleared before use.
    memset(&info, 0, sizeof(info));
    memcpy(&info.uuid, uuid, sizeof(info.uuid));
    info.flag = 1;
  }
  // (4)
  info.counter = uint32_t(counter);
  // An existing record goes back with the name, flag and caller bytes just read, because
  // update_ta_info replaces all of them.
  return update_ta_info(s, uuid, &info, !exists);
}
