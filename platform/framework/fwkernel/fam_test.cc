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
// virtual counter's rate, written by a kernel thread that starts once the
// physical map stands.
//
// "scratch_page NAME VA" maps a page of secure memory, filled with 0xFF, at
// the fixed address VA of program NAME (outside its mapping window), with
// the reply to its first call on a connection of its own; "scratch NAME" on the control socket shows
// its first 16 bytes in hex. The echo service's command 0x9004 writes there.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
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

// The thread keeps the page's address: regions are never taken back and
// never move (the kernel holds each by pointer), so it needs neither the
// region list nor the kernel's lock, which the list's growth (a region made
// at first use) takes.
void run_timer_page(uint8_t *page) {
  std::thread([page] {
    auto *count = reinterpret_cast<uint32_t *>(page + Timer_count_offset);
    for (;;) {
      __atomic_store_n(count, uint32_t(clock::counter()), __ATOMIC_RELAXED);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }).detach();
}

struct Scratch {
  uint64_t va;
  Run run{};
  std::set<int> mapped;  // the programs (by id) that have it
};
std::map<std::string, Scratch> g_scratch;  // by program name; guarded by the kernel's lock

void map_scratch(Kernel &k, Program &p, const wire::Req &req, rpc::Reply &rep) {
  // The reply that hands a thread its connection carries no mappings.
  if (wire::Call(req.call) == wire::Call::New_conn) return;
  auto it = g_scratch.find(p.name);
  if (it == g_scratch.end() || it->second.mapped.count(p.id)) return;
  Scratch &s = it->second;
  if (!s.run.len) {
    if (!k.alloc_secure(Page, Page, &s.run)) return;
    Region *rg = k.region_of(s.run.pa, Page);
    if (rg && rg->map) memset(rg->map + (s.run.pa - rg->pa), 0xFF, Page);
  }
  if (k.map_into(p, "scratch", {s.run}, 3, rep, s.va)) s.mapped.insert(p.id);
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
    // The page is looked up, and its thread started, once the physical map
    // stands: the regions of later lines and the default ones are made
    // after this line, and a thread reading the region list while it grows
    // reads storage the list is moving or has freed.
    k.start_hooks.push_back([&k, pa](std::string *err) {
      Region *rg = k.region_of(pa, Page);
      if (!rg || rg->kind != Region_kind::Device || !rg->map) {
        char b[80];
        snprintf(b, sizeof b, "timer_page 0x%llx is not inside a device region", (unsigned long long)pa);
        *err = b;
        return false;
      }
      run_timer_page(rg->map + (pa - rg->pa));
      return true;
    });
    return true;
  };
  k.config_keys["scratch_page"] = [](const std::vector<std::string> &a, std::string *err) {
    uint64_t va;
    if (a.size() != 3 || !parse_u64(a[2], &va) || va % Page || !va ||
        (va + Page > wire::Window_lo && va < wire::Window_hi)) {
      *err = "scratch_page NAME VA (page-aligned, outside the mapping window)";
      return false;
    }
    g_scratch[a[1]].va = va;
    return true;
  };
  k.reply_hooks.push_back([&k](Program &p, const wire::Req &req, rpc::Reply &rep) { map_scratch(k, p, req, rep); });
  k.ctl_cmds["scratch"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    std::lock_guard lk(k.mu);
    auto it = a.size() == 2 ? g_scratch.find(a[1]) : g_scratch.end();
    if (it == g_scratch.end() || !it->second.run.len) return std::string("error: scratch NAME");
    Region *rg = k.region_of(it->second.run.pa, Page);
    if (!rg || !rg->map) return std::string("error: no memory");
    std::string out;
    char hex[4];
    for (int i = 0; i < 16; ++i) {
      snprintf(hex, sizeof hex, "%02x", rg->map[it->second.run.pa - rg->pa + i]);
      out += hex;
    }
    return out;
  };
}

}  // namespace fwk::kern
