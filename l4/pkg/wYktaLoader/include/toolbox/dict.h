// ToolBox::Dict: the keyed intrusive list of the loader's bookkeeping (and
// of the TA runtime): a ring of records that carry their own links and key,
// guarded by two mutexes. The list never allocates or frees a record.
//
// Keys: a record's TEE_UUID, or its own address (a session, context or
// bridge id is that address cut to 32 bits). An address key matches an id
// when the id, widened without sign, equals the whole key, so such records
// must lie below 4 GiB (kern::Low_alloc).
//
// Locks: list_lock guards the links, head and count; scan_lock keeps remove
// passes and the inserts of the same list apart. Order: scan_lock before
// list_lock. Neither is recursive.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "cxx/list_item.h"
#include "tee_uuid.h"

namespace ToolBox {

template <typename K>
struct DictItem : cxx::List_item {
  K key{};
};

inline bool dict_key_match(const TEE_UUID &stored, const TEE_UUID &wanted) {
  return memcmp(&stored, &wanted, sizeof(TEE_UUID)) == 0;
}
// Address keys stored whole, looked up by a 32-bit id.
inline bool dict_key_match(int64_t stored, unsigned wanted) {
  return uint64_t(wanted) == uint64_t(stored);
}
// Address keys stored as their low 32 bits.
inline bool dict_key_match(unsigned stored, unsigned wanted) { return stored == wanted; }

template <typename T, typename K>
class Dict {
 public:
  T *head = nullptr;
  int64_t count = 0;
  pthread_mutex_t list_lock;
  pthread_mutex_t scan_lock;

  Dict() {
    pthread_mutex_init(&list_lock, nullptr);
    pthread_mutex_init(&scan_lock, nullptr);
  }
  // Records still linked stay as they are.
  ~Dict() {
    pthread_mutex_destroy(&scan_lock);
    pthread_mutex_destroy(&list_lock);
  }
  Dict(const Dict &) = delete;
  Dict &operator=(const Dict &) = delete;

  // Appends at the end (just before the head).
  void insert(T *r) {
    pthread_mutex_lock(&list_lock);
    link_locked(r);
    pthread_mutex_unlock(&list_lock);
  }

  // Insert into a list that has remove passes.
  void insert_scanned(T *r) {
    pthread_mutex_lock(&scan_lock);
    insert(r);
    pthread_mutex_unlock(&scan_lock);
  }

  // Unlinks the record and leaves it self-linked.
  void remove(T *r) {
    pthread_mutex_lock(&list_lock);
    unlink_locked(r);
    pthread_mutex_unlock(&list_lock);
  }

  // The first record in list order whose key matches, or null.
  T *find(const K &key) {
    pthread_mutex_lock(&list_lock);
    T *found = nullptr;
    if (head) {
      cxx::List_item *start = item(head), *it = start;
      do {
        T *r = rec(it);
        if (dict_key_match(r->key, key)) {
          found = r;
          break;
        }
        it = it->get_next_item();
      } while (it && it != start);
    }
    pthread_mutex_unlock(&list_lock);
    return found;
  }

  // Calls f(record) for each record in order while holding list_lock; f
  // returns false to stop. f must not call operations of this list.
  template <typename F>
  void walk(F f) {
    pthread_mutex_lock(&list_lock);
    if (head) {
      cxx::List_item *start = item(head), *it = start;
      do {
        cxx::List_item *next = it->get_next_item();
        if (!f(rec(it))) break;
        it = next;
      } while (it && it != start);
    }
    pthread_mutex_unlock(&list_lock);
  }

  // Remove pass: under scan_lock, removes every record meeting cond and
  // hands each to `take` (which frees it), restarting the walk at the
  // current head after each removal. `take` must not start another pass
  // over this list.
  template <typename Cond, typename Take>
  void remove_pass(Cond cond, Take take) {
    pthread_mutex_lock(&scan_lock);
    for (;;) {
      T *hit = nullptr;
      if (head) {
        cxx::List_item *start = item(head), *it = start;
        do {
          if (cond(rec(it))) {
            hit = rec(it);
            break;
          }
          it = it->get_next_item();
        } while (it && it != start);
      }
      if (!hit) break;
      remove(hit);
      take(hit);
    }
    pthread_mutex_unlock(&scan_lock);
  }

 private:
  static cxx::List_item *item(T *r) { return static_cast<cxx::List_item *>(r); }
  static T *rec(cxx::List_item *i) { return static_cast<T *>(i); }

  void link_locked(T *r) {
    if (!head) {
      head = r;
    } else {
      cxx::List_item *h = item(head), *n = item(r);
      cxx::List_item *last_new = n->get_prev_item();  // the record's ring end
      cxx::List_item *old_prev = h->get_prev_item();
      last_new->set_next_item(h);
      old_prev->set_next_item(n);
      n->set_prev_item(old_prev);
      h->set_prev_item(last_new);
    }
    ++count;
  }

  void unlink_locked(T *r) {
    cxx::List_item *n = item(r);
    T *new_head = head;
    if (head) {
      if (head == r) new_head = n->get_next_item() == n ? nullptr : rec(n->get_next_item());
      if (n->get_prev_item() != n) {
        n->get_prev_item()->set_next_item(n->get_next_item());
        n->get_next_item()->set_prev_item(n->get_prev_item());
      }
      n->set_next_item(n);
      n->set_prev_item(n);
      head = new_head;
      --count;
    }
  }
};

}  // namespace ToolBox
