// Family 8 (HTEE_IOCTL_API): sessions (kernel-wide), and each program's
// mutexes, semaphores and events.
//
// Sessions: handles are never reused, so a closed session stays known as
// closed: closing it again succeeds and it holds no callbacks. Callbacks are
// the registering program's values, handed back (counted, unregistered) to
// that program only; the kernel calls nothing. The close drops every one.
#include <algorithm>
#include <cstring>

#include "kernel.h"

namespace fwk::kern {

namespace {

// Returns closed sessions as well, so an operation that needs an open one must test s->open
// itself. Handle 0 never names a session.
Session *session(Kernel &k, uint32_t h) {
  auto it = k.sessions.find(h);
  return h == 0 || it == k.sessions.end() ? nullptr : &it->second;
}

// A handle of another kind counts as unknown, so a semaphore handle passed to a mutex operation
// yields Bad_handle. The pointer must not be kept across a wait on k.cv: the lock is released
// there and SEMA_DESTROY may erase the entry, which is why the waiting operations look it up
// again.
Sync *sync_obj(Program &p, uint32_t h, Sync::Kind kind) {
  auto it = p.syncs.find(h);
  if (it == p.syncs.end() || it->second.kind != kind || it->second.destroyed) return nullptr;
  return &it->second;
}

// All three kinds draw handles from the program's one counter and live in its one map. The value
// is the starting count of a semaphore or the first value of an event; mutexes pass 0.
uint32_t new_sync(Program &p, Sync::Kind kind, uint32_t value) {
  uint32_t h = p.next_sync++;
  p.syncs[h] = Sync{kind, value};
  return h;
}

}  // namespace

// Handlers are entered with c.lock held, since the blocking ones pass it straight to k.cv.wait.
// They return 0 or an Err code and write their answers back into the request record.
void register_api_family(Kernel &k) {
  const uint32_t F = Family::Api;

  // --- sessions ---
  k.add_ioctl(F, SESSION_CREATE, [&k](Ioctl_call &c) {
    htee_session_req &r = c.as<htee_session_req>();
    uint32_t h = k.next_session++;
    // Skips 0 when the counter yields it, because session() treats 0 as no session.
    if (h == 0) h = k.next_session++;
    // The name may fill its field without a NUL, so its length is bounded by the field size.
    Session s{h, std::string(r.name, strnlen(r.name, sizeof r.name))};
    k.sessions[h] = s;
    r.session = h;
    return 0;
  });
  k.add_ioctl(F, SESSION_CLOSE, [&k](Ioctl_call &c) {
    Session *s = session(k, c.as<htee_session_req>().session);
    if (!s) return int(Err::Not_found);
    // The entry stays in the map, only marked. From here on registering, unregistering and the
    // object operations answer Not_found, while the two callback queries still succeed and report
    // 0.
    s->open = false;
    s->cbs.clear();
    s->data = 0;
    return 0;
  });
  k.add_ioctl(F, SESSION_REG_RSC, [&k](Ioctl_call &c) {
    htee_session_req &r = c.as<htee_session_req>();
    Session *s = session(k, r.session);
    if (!s || !s->open) return int(Err::Not_found);
    // The limit is for the session as a whole, over all programs. It is tested before the switch
    // below, so a session that is really full does not use up a forced failure.
    if (s->cbs.size() >= Session_max_cbs) return int(Err::No_memory);
    // A test's switch: the next N registrations are refused as if full.
    if (uint64_t &fail = k.switches["fail.reg_rsc"]; fail > 0) {
      // fail is a reference into the switch map, so the decrement persists: "set fail.reg_rsc 2"
      // refuses two registrations and lets the third through.
      --fail;
      return int(Err::No_memory);
    }
    // Duplicates are not looked for; the same callback and data registered twice make two entries.
    s->cbs.push_back({{r.callback, r.data}, c.prog.id});
    return 0;
  });
  k.add_ioctl(F, SESSION_UNREG_RSC, [&k](Ioctl_call &c) {
    htee_session_req &r = c.as<htee_session_req>();
    Session *s = session(k, r.session);
    if (!s || !s->open) return int(Err::Not_found);
    // Program, callback and data must all match, and only the first match is removed, so a pair
    // registered twice has to be unregistered twice.
    auto it = std::find_if(s->cbs.begin(), s->cbs.end(), [&](const Session_cb &e) {
      return e.prog == c.prog.id && e.cb.callback == r.callback && e.cb.arg == r.data;
    });
    if (it == s->cbs.end()) return int(Err::Not_found);
    s->cbs.erase(it);
    return 0;
  });
  k.add_ioctl(F, SESSION_GET_OBJ, [&k](Ioctl_call &c) {
    htee_session_req &r = c.as<htee_session_req>();
    Session *s = session(k, r.session);
    if (!s || !s->open) return int(Err::Not_found);
    r.data = s->data;
    return 0;
  });
  k.add_ioctl(F, SESSION_PUT_OBJ, [&k](Ioctl_call &c) {
    htee_session_req &r = c.as<htee_session_req>();
    Session *s = session(k, r.session);
    if (!s || !s->open) return int(Err::Not_found);
    // One value per session, shared by every program that uses the handle; the latest put replaces
    // it and a close resets it to 0.
    s->data = r.data;
    return 0;
  });
  k.add_ioctl(F, SESSION_GET_CB_NUM, [&k](Ioctl_call &c) {
    htee_session_req &r = c.as<htee_session_req>();
    Session *s = session(k, r.session);
    if (!s) return int(Err::Not_found);
    r.count = uint32_t(std::count_if(s->cbs.begin(), s->cbs.end(),
                                     [&](const Session_cb &e) { return e.prog == c.prog.id; }));
    return 0;
  });
  k.add_ioctl(F, SESSION_GET_CBS, [&k](Ioctl_call &c) {
    // The record starts with two 32-bit words, the session handle and the number of entries the
    // caller has room for. The second is overwritten with the number returned.
    uint32_t h, count;
    memcpy(&h, c.rec.data(), 4);
    memcpy(&count, c.rec.data() + 4, 4);
    Session *s = session(k, h);
    if (!s) return int(Err::Not_found);
    // Collects the caller's own entries in registration order and stops at its room: with 5
    // registered and a count of 3 it gets the first 3 and no error. SESSION_GET_CB_NUM gives the
    // full number.
    std::vector<htee_session_cb> mine;
    for (const Session_cb &e : s->cbs)
      if (e.prog == c.prog.id && mine.size() < std::min<size_t>(count, Session_max_cbs)) mine.push_back(e.cb);
    c.out.resize(mine.size() * sizeof(htee_session_cb));
    if (!mine.empty()) memcpy(c.out.data(), mine.data(), mine.size() * sizeof(htee_session_cb));
    uint32_t written = uint32_t(mine.size());
    memcpy(c.rec.data() + 4, &written, 4);
    return 0;
  });

  // --- mutexes ---
  k.add_ioctl(F, MUTEX_CREATE, [](Ioctl_call &c) {
    c.as<htee_sync_req>().handle = new_sync(c.prog, Sync::Mutex, 0);
    return 0;
  });
  k.add_ioctl(F, MUTEX_LOCK, [&k](Ioctl_call &c) {
    htee_sync_req &r = c.as<htee_sync_req>();
    uint32_t h = r.handle;
    Program &p = c.prog;
    if (!sync_obj(p, h, Sync::Mutex)) return int(Err::Bad_handle);
    // Sleeps until the mutex is free, but also ends when the program ends or the handle goes away,
    // so that no thread stays stuck here. An owner that locks again waits like anyone else, as the
    // predicate only accepts owner 0.
    k.cv.wait(c.lock, [&] {
      Sync *m = sync_obj(p, h, Sync::Mutex);
      return !p.alive() || !m || m->owner == 0;
    });
    Sync *m = sync_obj(p, h, Sync::Mutex);
    if (!m || !p.alive()) return int(Err::Bad_handle);
    // Ownership belongs to the connection, so the unlock must arrive on the same one. The lock is
    // held again from the predicate's last test to this line, so two waiters cannot both take the
    // mutex.
    m->owner = c.conn.id;
    r.result = 0;
    return 0;
  });
  k.add_ioctl(F, MUTEX_UNLOCK, [&k](Ioctl_call &c) {
    htee_sync_req &r = c.as<htee_sync_req>();
    Sync *m = sync_obj(c.prog, r.handle, Sync::Mutex);
    if (!m) return int(Err::Bad_handle);
    if (m->owner != c.conn.id) return int(Err::Not_allowed);
    m->owner = 0;
    r.result = 0;
    // Every kind of waiter shares k.cv, so waking just one could pick a thread that waits for
    // something else and lose the wake-up.
    k.cv.notify_all();
    return 0;
  });
  k.add_ioctl(F, MUTEX_TRYLOCK, [](Ioctl_call &c) {
    htee_sync_req &r = c.as<htee_sync_req>();
    Sync *m = sync_obj(c.prog, r.handle, Sync::Mutex);
    if (!m) return int(Err::Bad_handle);
    // A busy mutex is not an error: the call returns 0 either way and result tells the outcome, 1
    // for taken and 0 for busy. MUTEX_LOCK, by contrast, sets result 0 on success.
    if (m->owner == 0) {
      m->owner = c.conn.id;
      r.result = 1;
    } else {
      r.result = 0;
    }
    return 0;
  });

  // --- semaphores ---
  k.add_ioctl(F, SEMA_CREATE, [](Ioctl_call &c) {
    htee_sync_req &r = c.as<htee_sync_req>();
    r.handle = new_sync(c.prog, Sync::Sema, r.value);
    return 0;
  });
  k.add_ioctl(F, SEMA_DESTROY, [&k](Ioctl_call &c) {
    htee_sync_req &r = c.as<htee_sync_req>();
    Sync *s = sync_obj(c.prog, r.handle, Sync::Sema);
    if (!s) return int(Err::Bad_handle);
    // The remaining count is handed back, and must be read before the erase that invalidates s.
    r.value = s->value;
    c.prog.syncs.erase(r.handle);
    // Threads asleep in SEMA_DOWN wake, no longer find the handle and return Bad_handle.
    k.cv.notify_all();
    return 0;
  });
  k.add_ioctl(F, SEMA_DOWN, [&k](Ioctl_call &c) {
    uint32_t h = c.as<htee_sync_req>().handle;
    Program &p = c.prog;
    Sync *w = sync_obj(p, h, Sync::Sema);
    if (!w) return int(Err::Bad_handle);
    // Who waits, for SEMA_GET (fam_test.cc).
    const uint64_t me = c.conn.thread;
    // Only a thread that is about to sleep is listed; with a count above 0 the wait below returns
    // at once.
    if (w->value == 0) w->waiters.push_back(me);
    k.cv.wait(c.lock, [&] {
      Sync *s = sync_obj(p, h, Sync::Sema);
      return !p.alive() || !s || s->value > 0;
    });
    Sync *s = sync_obj(p, h, Sync::Sema);
    if (!s || !p.alive()) return int(Err::Bad_handle);
    // The thread may never have been listed, hence the test before erasing.
    if (auto it = std::find(s->waiters.begin(), s->waiters.end(), me); it != s->waiters.end()) s->waiters.erase(it);
    // Cannot go below 0, since the predicate saw a positive count under the lock still held. If
    // one SEMA_UP wakes two waiters, the first takes the count from 1 to 0 and the second goes
    // back to sleep.
    --s->value;
    return 0;
  });
  k.add_ioctl(F, SEMA_UP, [&k](Ioctl_call &c) {
    Sync *s = sync_obj(c.prog, c.as<htee_sync_req>().handle, Sync::Sema);
    if (!s) return int(Err::Bad_handle);
    ++s->value;
    k.cv.notify_all();
    return 0;
  });

  // --- events ---
  k.add_ioctl(F, EVENT_NEW, [](Ioctl_call &c) {
    htee_sync_req &r = c.as<htee_sync_req>();
    r.handle = new_sync(c.prog, Sync::Event, r.value);
    return 0;
  });
  k.add_ioctl(F, EVENT_SIGNAL, [&k](Ioctl_call &c) {
    htee_sync_req &r = c.as<htee_sync_req>();
    Sync *e = sync_obj(c.prog, r.handle, Sync::Event);
    if (!e) return int(Err::Bad_handle);
    e->value = r.value;
    // The answer is the number of waiters the signal woke: no operation of
    // this kernel waits on an event, so 0.
    r.value = 0;
    k.cv.notify_all();
    return 0;
  });

  k.add_ioctl(F, HTEE_THREAD_DUMP_ALL, [&k](Ioctl_call &c) {
    k.klog("threads of %s (pid %d): main", c.prog.name.c_str(), int(c.prog.pid));
    // The ended state is tested first, so a thread that was resumed and has since finished is
    // shown as ended, not running.
    for (const auto &[h, t] : c.prog.threads)
      k.klog("  thread %llu option 0x%x %s", (unsigned long long)h, t.option,
             t.exited ? "ended" : t.resumed ? "running" : "suspended");
    return 0;
  });
}

}  // namespace fwk::kern
