// wYese: the client list, the dataspace list and the end of a TA's
// registration, shared by the main thread and the allocation thread.
#include <cstring>
#include <random>
#include <vector>

#include "ese_server.h"
#include "kern/caps.h"
#include "kern/mem.h"

namespace Ese {

// Keeps the registered clients and their dataspaces in two intrusive linked lists, both guarded by
// this one mutex. A request enters through claim, which marks the server object busy, and leaves
// through release, which also finishes a teardown if the object was marked dead. The functions
// ending in _locked expect the caller to hold the mutex. The others that touch the lists take it
// themselves, so calling them with it held would deadlock.
std::mutex g_client_lock;

namespace {

ese_client_record *g_clients = nullptr;      // newest first
ese_dataspace_record *g_dataspaces = nullptr;  // newest first

template <typename T>
void insert_front(T *&head, T *item) {
  item->prev = nullptr;
  item->next = head;
  if (head) head->prev = item;
  head = item;
}

template <typename T>
void unlink(T *&head, T *item) {
  if (item->prev) item->prev->next = item->next;
  else head = item->next;
  if (item->next) item->next->prev = item->prev;
  item->next = item->prev = nullptr;
}

}  // namespace

ese_client_record *find_client_locked(const TEE_UUID &uuid) {
  // Compared as the two 64-bit words the loader sent.
  uint64_t want[2], have[2];
  memcpy(want, &uuid, sizeof(want));
  ese_client_record *last = nullptr;
  for (ese_client_record *r = g_clients; r; r = r->next) {
    memcpy(have, &r->uuid, sizeof(have));
    // The walk goes on after a match, so with duplicates the oldest registration wins.
    if (have[0] == want[0] && have[1] == want[1]) last = r;
  }
  return last;
}

void insert_client_locked(ese_client_record *rec) { insert_front(g_clients, rec); }
void unlink_client_locked(ese_client_record *rec) { unlink(g_clients, rec); }

ese_server *claim(uint64_t label) {
  // The low two bits are dropped, so 0x1003 looks up 0x1000. The result is only compared until a
  // listed record matches, so a stale label gives null and is not dereferenced.
  void *obj = reinterpret_cast<void *>(label & ~uint64_t{3});
  std::lock_guard l(g_client_lock);
  for (ese_client_record *r = g_clients; r; r = r->next) {
    if (r->obj != obj) continue;
    auto *s = static_cast<ese_server *>(r->obj);
    s->busy = true;
    return s;
  }
  return nullptr;
}

void release(ese_server *s) {
  bool dead;
  {
    std::lock_guard l(g_client_lock);
    s->busy = false;
    // Read in the same locked section that clears busy, and kept in a local because teardown takes
    // the lock again.
    dead = s->dead;
  }
  if (dead) teardown(s->rec);
}

// The caller must have unlinked rec from the client list already, as this only frees it.
void teardown(ese_client_record *rec) {
  std::vector<ese_dataspace_record *> mine;
  {
    std::lock_guard l(g_client_lock);
    for (ese_dataspace_record *d = g_dataspaces; d;) {
      // Saved first because unlink clears d->next.
      ese_dataspace_record *next = d->next;
      if (d->owner == rec) {
        unlink(g_dataspaces, d);
        mine.push_back(d);
      }
      d = next;
    }
  }
  for (ese_dataspace_record *d : mine) free_ds(d);
  delete static_cast<ese_server *>(rec->obj);
  delete rec;
}

ese_dataspace_record *find_ds_locked(uint64_t ds_id, const ese_client_record *owner) {
  for (ese_dataspace_record *d = g_dataspaces; d; d = d->next)
    if (d->ds_id == ds_id && d->owner == owner) return d;
  return nullptr;
}

unsigned count_ds_locked(const ese_client_record *owner) {
  unsigned n = 0;
  for (ese_dataspace_record *d = g_dataspaces; d; d = d->next) n += d->owner == owner;
  return n;
}

void insert_ds_locked(ese_dataspace_record *d) { insert_front(g_dataspaces, d); }
void unlink_ds_locked(ese_dataspace_record *d) { unlink(g_dataspaces, d); }

void free_ds(ese_dataspace_record *d) {
  // A null address or invalid capability is skipped, so a partly built record can be freed too.
  if (d->addr) kern::rm_detach(d->addr);
  if (!kern::cap_is_invalid(d->cap)) kern::cap_free(d->cap);
  delete d;
}

// Numbers that say nothing about the server's memory: a counter through a
// bijection keyed at start.
uint64_t new_ds_id() {
  static uint64_t key = [] {
    std::random_device rd;
    return (uint64_t(rd()) << 32) ^ rd();
  }();
  static uint64_t counter = 0;
  for (;;) {
    uint64_t x = ++counter ^ key;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    x ^= x >> 31;
    // Each mixing step is invertible, so distinct counter values give distinct ids; the one that
    // maps to 0 is skipped.
    if (x != 0) return x;
  }
}

ese_server::~ese_server() {
  if (page_) kern::rm_detach(page_);
  if (!kern::cap_is_invalid(page_ds_)) kern::cap_free(page_ds_);
}

}  // namespace Ese
