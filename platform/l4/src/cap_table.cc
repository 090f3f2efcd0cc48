// The capability table, the counting slot allocator and the initial table
// of names.
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal.h"
#include "kern/boot.h"

namespace kern {

namespace {

struct Slot {
  Kobj_ptr obj;
  uint8_t rights = 0;
  bool allocated = false;  // handed out by the allocator (or made empty on purpose)
  uint32_t refs = 0;       // user references of an allocated slot
};

// The slots in chunks made at their first use: a process uses a few
// hundred of its 65536 slots, and a table made whole would clear (and so
// fault in) 1.5 MiB at every program start.
class Cap_table {
 public:
  static constexpr uint64_t Chunk = 1024;  // slots per chunk

  std::mutex lock;  // guards every field below
  std::unique_ptr<Slot[]> chunks[Std_slot::Max / Chunk];
  uint64_t hint = Std_slot::Alloc_base;

  // Slot `s`, its chunk made when `make`; null for a slot that does not
  // exist, or (without `make`) lies in a chunk never used (an empty slot).
  Slot *at(uint64_t s, bool make) {
    if (s == 0 || s >= Std_slot::Max) return nullptr;
    std::unique_ptr<Slot[]> &c = chunks[s / Chunk];
    if (!c) {
      if (!make) return nullptr;
      c = std::make_unique<Slot[]>(Chunk);
    }
    return &c[s % Chunk];
  }
  Slot *slot(Cap_idx idx, bool make = false) {
    return cap_is_invalid(idx) ? nullptr : at(slot_of(idx), make);
  }
};
static_assert(Std_slot::Max % Cap_table::Chunk == 0);

Cap_table &table() {
  static Cap_table *t = new Cap_table;  // lives until the process ends
  return *t;
}

// Initial table of names, ended by the end entry.
std::mutex names_lock;  // guards names()
std::vector<Cap_entry> &names() {
  static auto *n = new std::vector<Cap_entry>{{Cap_invalid, ~uint64_t{0}, {}}};
  return *n;
}
constexpr size_t Max_names = 256;

}  // namespace

// ---------------------------------------------------------------------------
// Kobj defaults
// ---------------------------------------------------------------------------

Msg_tag Kobj::invoke(Cap_idx, uint8_t, Msg_tag, Utcb *, Timeout) {
  return Msg_tag(Err::Badproto);
}

bool Kobj::marshal(Wire_cap &w, Fd_list &, uint8_t rights) const {
  // Task-local objects travel by type: the receiver makes its own.
  w.type = uint8_t(type());
  w.rights = rights;
  w.nfds = 0;
  return true;
}

const char *obj_type_name(Obj_type t) {
  switch (t) {
    case Obj_type::Empty: return "empty";
    case Obj_type::Gate: return "gate";
    case Obj_type::Thread: return "thread";
    case Obj_type::Semaphore: return "semaphore";
    case Obj_type::Irq: return "irq";
    case Obj_type::Dataspace: return "dataspace";
    case Obj_type::Task: return "task";
    case Obj_type::Own_task: return "own task";
    case Obj_type::Factory: return "factory";
    case Obj_type::Mem_alloc: return "memory allocator";
    case Obj_type::Region_map: return "region map";
    case Obj_type::Log: return "log";
    case Obj_type::Scheduler: return "scheduler";
    case Obj_type::Namespace: return "namespace";
    case Obj_type::Sigma0: return "sigma0";
    case Obj_type::Icu: return "icu";
  }
  return "?";
}

// ---------------------------------------------------------------------------
// Slots
// ---------------------------------------------------------------------------

Kobj_ptr cap_get(Cap_idx idx, uint8_t *rights) {
  Cap_table &t = table();
  std::lock_guard g(t.lock);
  Slot *s = t.slot(idx);
  if (!s || !s->obj) return nullptr;
  if (rights) *rights = s->rights;
  return s->obj;
}

void cap_set(Cap_idx idx, Kobj_ptr obj, uint8_t rights) {
  Cap_table &t = table();
  Kobj_ptr old;
  {
    std::lock_guard g(t.lock);
    Slot *s = t.slot(idx, bool(obj));
    if (!s) return;
    old = std::move(s->obj);
    s->obj = std::move(obj);
    s->rights = rights;
  }
  // `old` goes here, outside the lock: closing a gate may take other locks.
}

Cap_idx cap_alloc() {
  Cap_table &t = table();
  std::lock_guard g(t.lock);
  for (uint64_t n = 0; n < Std_slot::Max - Std_slot::Alloc_base; ++n) {
    uint64_t s = t.hint + n;
    if (s >= Std_slot::Max) s = Std_slot::Alloc_base + (s - Std_slot::Max);
    Slot &sl = *t.at(s, true);
    if (!sl.allocated && !sl.obj) {
      sl.allocated = true;
      sl.refs = 1;
      t.hint = s + 1 >= Std_slot::Max ? Std_slot::Alloc_base : s + 1;
      return cap_from_slot(s);
    }
  }
  return Cap_invalid;
}

Cap_idx cap_install(Kobj_ptr obj, uint8_t rights) {
  Cap_idx idx = cap_alloc();
  if (!cap_is_invalid(idx)) cap_set(idx, std::move(obj), rights);
  return idx;
}

void cap_take(Cap_idx idx) {
  Cap_table &t = table();
  std::lock_guard g(t.lock);
  if (Slot *s = t.slot(idx); s && s->allocated) ++s->refs;
}

void cap_release(Cap_idx idx) {
  bool last = false;
  {
    Cap_table &t = table();
    std::lock_guard g(t.lock);
    Slot *s = t.slot(idx);
    if (!s || !s->allocated) return;
    last = --s->refs == 0;
  }
  if (last) cap_free(idx);
}

namespace {
void release_slot(Cap_idx idx, bool revoke) {
  Cap_table &t = table();
  Kobj_ptr old;
  {
    std::lock_guard g(t.lock);
    Slot *s = t.slot(idx);
    if (!s) return;
    old = std::move(s->obj);
    s->obj = nullptr;
    s->rights = 0;
    if (slot_of(idx) >= Std_slot::Alloc_base) {
      s->allocated = false;
      s->refs = 0;
    }
  }
  if (old && revoke && old->owner) old->destroy();
}
}  // namespace

void cap_free(Cap_idx idx) { release_slot(idx, true); }
void cap_drop(Cap_idx idx) { release_slot(idx, false); }

Obj_type cap_type(Cap_idx idx) {
  Kobj_ptr o = cap_get(idx);
  return o ? o->type() : Obj_type::Empty;
}

uint8_t cap_rights(Cap_idx idx) {
  uint8_t r = 0;
  return cap_get(idx, &r) ? r : 0;
}

bool cap_valid(Cap_idx idx) { return cap_get(idx) != nullptr; }

bool cap_copy(Cap_idx dst, Cap_idx src, uint8_t rights) {
  uint8_t r = 0;
  Kobj_ptr o = cap_get(src, &r);
  if (!o) return false;
  cap_set(dst, std::move(o), uint8_t(r & rights));
  return true;
}

void cap_make_empty(Cap_idx idx) {
  Cap_table &t = table();
  Kobj_ptr old;
  std::lock_guard g(t.lock);
  Slot *s = t.slot(idx, true);
  if (!s) return;
  old = std::move(s->obj);
  s->allocated = true;
  if (s->refs == 0) s->refs = 1;
}

// ---------------------------------------------------------------------------
// Initial table of names
// ---------------------------------------------------------------------------

const Cap_entry *initial_caps() {
  boot();
  std::lock_guard g(names_lock);
  return names().data();
}

Cap_idx get_cap(const char *name) {
  boot();
  if (!name) return Cap_invalid;
  size_t len = strnlen(name, Max_cap_name + 1);
  if (len > Max_cap_name) return Cap_invalid;
  std::lock_guard g(names_lock);
  for (const Cap_entry &e : names()) {
    if (e.flags == ~uint64_t{0}) break;
    if (strnlen(e.name, Max_cap_name) == len && memcmp(e.name, name, len) == 0) return e.index;
  }
  return Cap_invalid;
}

bool add_name(const char *name, Cap_idx idx) {
  size_t len = strnlen(name, Max_cap_name + 1);
  if (len > Max_cap_name) return false;
  std::lock_guard g(names_lock);
  auto &n = names();
  if (n.size() >= Max_names) return false;
  Cap_entry e{idx, 0, {}};
  memcpy(e.name, name, len);
  n.insert(n.end() - 1, e);
  // The vector may have moved; initial_caps() callers re-read it each time.
  return true;
}

void names_install(const std::vector<Cap_entry> &entries) {
  std::lock_guard g(names_lock);
  auto &n = names();
  n.clear();
  for (const Cap_entry &e : entries) {
    if (e.flags == ~uint64_t{0}) break;
    n.push_back(e);
  }
  n.push_back({Cap_invalid, ~uint64_t{0}, {}});
  n.reserve(Max_names + 1);
}

}  // namespace kern
