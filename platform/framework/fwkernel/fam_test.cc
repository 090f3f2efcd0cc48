// What the framework's test services ask of the kernel beyond the core
// families, and the normal world's calls that answer their requests:
//
//   family 8 op 27  SEMA_GET: the thread waiting on a semaphore (offset 16
//                   of the 24-byte record), else the semaphore itself
//                   (Sema_ref | handle), so that a raise is never lost
//   family 8 op 40  REE_ONGOING: whether a normal-world call of the
//                   program is in progress: the switch "ree_ongoing.NAME"
//                   that tests set (0 by default)
//   family 8 op 41  REE_ARRIVAL: counted as "ree_arrival.NAME"
//   Nw_thread_cpu   the normal world resumes a created thread of the
//                   program serving a port, or raises the semaphore a
//                   SEMA_GET answer names; the cpu word is recorded as
//                   "thread_cpu.NAME" (the host has no processors to place
//                   threads on)
//
// The configuration's "timer_page PA" makes the page at PA (inside a device
// region) a general-purpose timer: the u32 at offset 24 counts at the
// virtual counter's rate, written by a kernel thread.
#include <algorithm>
#include <cstring>
#include <thread>

#include "fwk/clock.h"
#include "kernel.h"

namespace fwk::kern {

namespace {

constexpr uint64_t Sema_ref = wire::Nw_sema_ref;
constexpr uint32_t Timer_count_offset = 24;

Sync *sema_of(Program &p, uint32_t h) {
  auto it = p.syncs.find(h);
  return it == p.syncs.end() || it->second.kind != Sync::Sema || it->second.destroyed ? nullptr : &it->second;
}

int64_t nw_thread_cpu(Kernel &k, const wire::Req &req, const std::vector<uint8_t> &payload) {
  std::string port(payload.begin(), payload.end());
  auto it = k.ports.find(port);
  if (it == k.ports.end() || !it->second.owner || !it->second.owner->alive()) return Err::Not_found;
  Program &p = *it->second.owner;
  k.switches["thread_cpu." + p.name] = req.a;
  if (req.b == wire::Nw_resume_thread) {
    auto t = p.threads.find(req.x);
    if (t == p.threads.end() || t->second.exited) return Err::Not_found;
    if (t->second.resumed) return Err::Bad_state;
    t->second.resumed = true;
    k.cv.notify_all();
    return 0;
  }
  if (req.b != wire::Nw_raise_sema) return Err::Invalid_args;
  Sync *s = nullptr;
  if (req.x & Sema_ref) {
    s = sema_of(p, uint32_t(req.x & 0xFFFFFFFF));
  } else {
    for (auto &[h, sync] : p.syncs)
      if (sync.kind == Sync::Sema && !sync.destroyed &&
          std::find(sync.waiters.begin(), sync.waiters.end(), req.x) != sync.waiters.end())
        s = &sync;
  }
  if (!s) return Err::Not_found;
  ++s->value;
  k.cv.notify_all();
  return 0;
}

void run_timer_page(Kernel &k, uint64_t pa) {
  std::thread([&k, pa] {
    for (;;) {
      {
        std::lock_guard lk(k.mu);
        Region *rg = k.region_of(pa, Page);
        if (rg && rg->map) {
          const uint32_t count = uint32_t(clock::counter());
          memcpy(rg->map + (pa - rg->pa) + Timer_count_offset, &count, 4);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }).detach();
}

}  // namespace

void register_test_ops(Kernel &k) {
  const uint32_t F = Family::Api;
  k.add_ioctl(F, SEMA_GET, [](Ioctl_call &c) {
    if (c.rec.size() < 24) return int(Err::Invalid_args);
    uint32_t h;
    memcpy(&h, c.rec.data(), 4);
    Sync *s = sema_of(c.prog, h);
    if (!s) return int(Err::Bad_handle);
    const uint64_t who = !s->waiters.empty() && s->waiters.front() ? s->waiters.front() : Sema_ref | h;
    memcpy(c.rec.data() + 16, &who, 8);
    return 0;
  });
  k.add_ioctl(F, REE_ONGOING, [&k](Ioctl_call &c) {
    if (c.rec.size() < 4) return int(Err::Invalid_args);
    const uint32_t on = uint32_t(k.switches["ree_ongoing." + c.prog.name]);
    memcpy(c.rec.data(), &on, 4);
    return 0;
  });
  k.add_ioctl(F, REE_ARRIVAL, [&k](Ioctl_call &c) {
    ++k.switches["ree_arrival." + c.prog.name];
    return 0;
  });
  k.nw_calls[uint32_t(wire::Call::Nw_thread_cpu)] = [&k](const wire::Req &req, const std::vector<uint8_t> &payload) {
    return nw_thread_cpu(k, req, payload);
  };
  k.config_keys["timer_page"] = [&k](const std::vector<std::string> &a, std::string *err) {
    uint64_t pa;
    if (a.size() != 2 || !parse_u64(a[1], &pa) || pa % Page) {
      *err = "timer_page PA (page-aligned, inside a device region)";
      return false;
    }
    run_timer_page(k, pa);
    return true;
  };
}

}  // namespace fwk::kern
