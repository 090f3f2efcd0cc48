// The command-queue engine inside the framework kernel: family 6 op 20 (map a
// block of the secure command-buffer pool), op 21 (where the pool lies) and
// op 22 (the secure-IO regions of the engines, the device access control and
// the image-processing pages), family 7 op 8 (unmap a block), over the
// engine model of platform/hw. The engines read and write the physical map
// (the pool, the normal world's DRAM) through the kernel's regions.
//
// The model's register file is the window of hw/gce_model.h, a device
// region of the physical map ("gce_window"): programs map it and answer op
// 22 themselves (htee_sys/secio.cc); a thread of the kernel carries out the
// writes they queue whenever they ring its doorbell. The kernel's own op 22
// (a program's first access, before it has mapped the window) goes through
// the same window.
//
// Control commands:
//   gce event INSTANCE EVENT      another engine sets an event
//   gce event-value INSTANCE EVENT the event's value (1 set, 0 clear)
//   gce dapc PAGE SLOT            a device access control register
//   gce write PA                  the last value an engine wrote there
//   gce reg INSTANCE OFFSET       an engine register
//   gce set NAME VALUE            fail, reset_hang, suspend_hang, pool_size
//   gce history                   the device access control writes: page slot value
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "hw/doorbell.h"
#include "hw/gce_model.h"
#include "kernel.h"

namespace fwk::kern {

namespace {

constexpr uint64_t Pool_iova = 0x70000000;
constexpr uint32_t Vq_map_flags = 0x8B;

struct Gce {
  std::unique_ptr<hw::Gce_model> model;
  uint64_t reported_size = 0;  // 0: the pool's own
};

Gce &gce() {
  static Gce g;
  return g;
}

bool phys_access(Kernel &k, uint64_t pa, void *buf, uint32_t len, bool write) {
  Region *r = k.region_of(pa, len);
  if (!r || r->kind == Region_kind::Device) return false;
  uint8_t *at = r->map + (pa - r->pa);
  if (write) memcpy(at, buf, len);
  else memcpy(buf, at, len);
  return true;
}

// Made at first use (the lock held), once the physical map stands.
hw::Gce_model *model(Kernel &k) {
  Gce &g = gce();
  if (g.model) return g.model.get();
  Run pool{};
  if (!k.alloc_secure(hw::Gce_model::Default_pool_size, 0x10000, &pool)) return nullptr;
  std::string err;
  if (!k.add_region("gce_window", Region_kind::Device, hw::Gce_window_pa, hw::Gce_window_bytes, &err)) {
    k.klog("gce: %s", err.c_str());
    return nullptr;
  }
  auto *window = reinterpret_cast<hw::Gce_window *>(k.region_named("gce_window")->map);
  hw::Gce_memory mem{[&k](uint64_t pa, void *out, uint32_t len) { return phys_access(k, pa, out, len, false); },
                     [&k](uint64_t pa, const void *in, uint32_t len) {
                       return phys_access(k, pa, const_cast<void *>(in), len, true);
                     }};
  g.model = std::make_unique<hw::Gce_model>(mem, window);
  g.model->pool_pa = pool.pa;
  g.model->pool_iova = Pool_iova;
  g.model->pool_size = pool.len;
  k.klog("gce: command-buffer pool pa 0x%llx iova 0x%llx size 0x%llx", (unsigned long long)pool.pa,
         (unsigned long long)Pool_iova, (unsigned long long)pool.len);
  hw::Gce_model *m = g.model.get();
  std::thread([m, window] {
    for (;;) {
      uint32_t seen = __atomic_load_n(&window->doorbell, __ATOMIC_ACQUIRE);
      {
        std::lock_guard l(m->mu);
        m->drain();
      }
      hw::doorbell_wait(&window->doorbell, seen, 100);
    }
  }).detach();
  return m;
}

std::string reply_u(uint64_t v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

}  // namespace

void register_gce(Kernel &k) {
  const uint32_t F = Family::Sys;
  k.add_ioctl(F, HTEE_SYS_QUERY_STATIC_SECMEM, [&k](Ioctl_call &c) {
    htee_secmem_info_req &r = c.as<htee_secmem_info_req>();
    hw::Gce_model *m = model(k);
    if (!m || (r.id != HTEE_SECMEM_ID_CMDQ_PA && r.id != HTEE_SECMEM_ID_CMDQ_IOVA)) return int(Err::Invalid_args);
    r.addr = r.id == HTEE_SECMEM_ID_CMDQ_PA ? m->pool_pa : m->pool_iova;
    r.size = gce().reported_size ? gce().reported_size : m->pool_size;
    return 0;
  });
  k.add_ioctl(F, HTEE_SYS_MMAP_VQ_REGION, [&k](Ioctl_call &c) {
    htee_vq_region_req &r = c.as<htee_vq_region_req>();
    hw::Gce_model *m = model(k);
    // Only whole pages of the pool, as command blocks are mapped.
    if (!m || r.flags != Vq_map_flags || r.size == 0 || r.pa % Page || r.size % Page || r.pa < m->pool_pa ||
        !inside(r.pa - m->pool_pa, r.size, m->pool_size))
      return int(Err::Invalid_args);
    char key[48];
    snprintf(key, sizeof key, "vq:%llx:%x", (unsigned long long)r.pa, r.size);
    uint64_t va = k.map_into(c.prog, key, {{r.pa, r.size}}, 3, c.rep);
    if (!va) return int(Err::No_memory);
    r.va = va;
    ++k.switches["gce.mapped"];
    return 0;
  });
  k.add_ioctl(Family::Mm, HTEE_MM_UNMAP_VQ_REGION, [&k](Ioctl_call &c) {
    htee_mm_req &r = c.as<htee_mm_req>();
    auto it = c.prog.maps.find(r.va);
    if (it == c.prog.maps.end() || it->second.key.rfind("vq:", 0) != 0 || it->second.len != r.size)
      return int(Err::Not_found);
    k.unmap_from(c.prog, r.va);
    --k.switches["gce.mapped"];
    return 0;
  });
  k.add_ioctl(F, HTEE_SYS_SECURE_IO, [&k](Ioctl_call &c) {
    htee_secio_req &r = c.as<htee_secio_req>();
    // The same checks as the program's library makes before it calls.
    if (r.offset > Secio_max_offset || r.offset % 4) return int(Err::Invalid_args);
    if (r.region < 1 || r.region > Secio_max_region) return int(Err::Invalid_args);
    hw::Gce_model *m = model(k);
    if (!m) return int(Err::No_memory);
    ++k.switches["gce.secio"];
    std::lock_guard l(m->mu);
    m->drain();
    return m->secio(r.region, r.op == HTEE_SECIO_OP_WRITE, r.offset, &r.value) == 0 ? 0 : int(Err::Invalid_args);
  });
  k.ctl_cmds["gce"] = [&k](const std::vector<std::string> &a, std::vector<Fd> *) {
    std::lock_guard l(k.mu);
    hw::Gce_model *m = model(k);
    uint64_t x = 0, y = 0;
    if (!m || a.size() < 2) return std::string("error: gce event|dapc|write|reg|set|history ...");
    std::lock_guard ml(m->mu);
    m->drain();  // what the programs wrote so far
    const std::string &what = a[1];
    bool two = a.size() >= 4 && parse_u64(a[2], &x) && parse_u64(a[3], &y);
    if (what == "event" && two) {
      m->set_event(uint32_t(x), uint32_t(y));
      k.cv.notify_all();
      return std::string("ok");
    }
    if (what == "event-value" && two) return reply_u(m->event(uint32_t(x), uint32_t(y)));
    if (what == "dapc" && two && x < 2 && y < hw::Gce_model::Dapc_slots) return reply_u(m->dapc(uint32_t(x), uint32_t(y)));
    if (what == "reg" && two) return reply_u(m->reg(uint32_t(x), uint32_t(y)));
    if (what == "write" && a.size() >= 3 && parse_u64(a[2], &x)) {
      uint32_t v;
      return m->last_write(x, &v) ? reply_u(v) : std::string("none");
    }
    if (what == "history") {
      std::ostringstream o;
      for (auto &w : m->dapc_history) o << w.page << ' ' << w.slot << ' ' << w.value << '\n';
      return o.str();
    }
    if (what == "set" && a.size() >= 4 && parse_u64(a[3], &y)) {
      if (a[2] == "fail") m->set_fail(y);
      else if (a[2] == "reset_hang") m->reset_hang = y;
      else if (a[2] == "suspend_hang") m->suspend_hang = y;
      else if (a[2] == "pool_size") gce().reported_size = y;
      else if (a[2] == "cookie_page") m->cookie_page = y;
      else return std::string("error: gce set fail|reset_hang|suspend_hang|pool_size|cookie_page VALUE");
      return std::string("ok");
    }
    return std::string("error: gce event|dapc|write|reg|set|history ...");
  };
}

}  // namespace fwk::kern
