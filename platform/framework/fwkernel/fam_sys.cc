// Family 6 (HTEE_IOCTL_SYS): version, RTC, the cell-info buffer, the UART
// switch, the dumps, named areas and the device access control switches.
#include <time.h>

#include <cstring>

#include "fwk/clock.h"
#include "kernel.h"

namespace fwk::kern {

namespace {

int64_t now_s() { return int64_t(clock::now_ns() / 1000000000ull); }

// Logs one line for each mapping. The physical address shown is that of the first run only, or 0
// for a mapping without runs.
void dump_maps(Kernel &k, const Program &p, const char *what) {
  k.klog("%s of %s:", what, p.name.c_str());
  for (const auto &[va, m] : p.maps)
    k.klog("  va 0x%llx len 0x%llx pa 0x%llx %s", (unsigned long long)va, (unsigned long long)m.len,
           (unsigned long long)(m.runs.empty() ? 0 : m.runs[0].pa), m.key.c_str());
}

// Indexed by the op's distance from HTEE_SYS_DEVAPC_IMGSENSOR, so the order must follow the op
// numbers.
const char *const Devapc_names[] = {"devapc.imgsensor", "devapc.camera_isp", "devapc.vdec", "devapc.venc",
                                    "devapc.m4u"};

}  // namespace

void register_sys_family(Kernel &k) {
  const uint32_t F = Family::Sys;
  k.add_ioctl(F, HTEE_SYS_GET_VERSION, [&k](Ioctl_call &c) {
    c.out.assign(k.cfg.version.begin(), k.cfg.version.end());
    // The terminating NUL is part of the answer, so the caller can use it as a C string.
    c.out.push_back(0);
    return 0;
  });
  k.add_ioctl(F, HTEE_SYS_READ_RTC, [&k](Ioctl_call &c) {
    // The kernel's clock is not changed by a write; the RTC is that clock plus an offset. If the
    // clock stands at 500 s and a program writes 1970-01-01 00:20:00, which is 1200 s, the offset
    // is 700, and a read 10 s later gives 00:20:10.
    time_t t = time_t(now_s() + k.rtc_offset);
    tm tmv{};
    gmtime_r(&t, &tmv);
    htee_rtc_time r{};
    r.sec = uint32_t(tmv.tm_sec);
    r.min = uint32_t(tmv.tm_min);
    r.hour = uint32_t(tmv.tm_hour);
    r.mday = uint32_t(tmv.tm_mday);
    // tm counts months from 0 and years from 1900, the request from 1 and from the full year; the
    // write below undoes the same shifts.
    r.mon = uint32_t(tmv.tm_mon + 1);
    r.year = uint32_t(tmv.tm_year + 1900);
    c.as<htee_rtc_time>() = r;
    return 0;
  });
  k.add_ioctl(F, HTEE_SYS_WRITE_RTC, [&k](Ioctl_call &c) {
    htee_rtc_time r = c.as<htee_rtc_time>();
    // The fields are unsigned, so a month or day of 0 has to be refused by its lower bound. A
    // second of 60 is let through and timegm carries it into the next minute.
    if (r.mon < 1 || r.mon > 12 || r.mday < 1 || r.mday > 31 || r.hour > 23 || r.min > 59 || r.sec > 60 ||
        r.year < 1970)
      return int(Err::Invalid_args);
    tm tmv{};
    tmv.tm_sec = int(r.sec);
    tmv.tm_min = int(r.min);
    tmv.tm_hour = int(r.hour);
    tmv.tm_mday = int(r.mday);
    tmv.tm_mon = int(r.mon) - 1;
    tmv.tm_year = int(r.year) - 1900;
    // timegm reads the fields as UTC, matching gmtime_r in the read; a local-time conversion would
    // shift the clock by the time zone.
    k.rtc_offset = int64_t(timegm(&tmv)) - now_s();
    return 0;
  });
  k.add_ioctl(F, HTEE_SYS_GET_CELLINFO_BUFFER, [&k](Ioctl_call &c) {
    // Without a cell-info object the call still succeeds and answers a zero handle and size.
    htee_cellinfo_buffer b{};
    if (Mem_obj *o = k.mem_obj(k.cellinfo_handle, Mem_obj::Chunk_mem)) {
      b.chm_handle = o->handle;
      b.size = o->size;
    }
    c.as<htee_cellinfo_buffer>() = b;
    return 0;
  });
  k.add_ioctl(F, HTEE_SYS_SET_UART, [&k](Ioctl_call &c) {
    uint32_t on;
    memcpy(&on, c.rec.data(), 4);
    k.switches["uart"] = on ? 1 : 0;
    return 0;
  });
  k.add_ioctl(F, HTEE_SYS_DUMP_APP_MMU, [&k](Ioctl_call &c) {
    dump_maps(k, c.prog, "app mmu");
    return 0;
  });
  k.add_ioctl(F, HTEE_SYS_DUMP_KERNEL_HEAP, [&k](Ioctl_call &c) {
    for (auto &r : k.regions) {
      // The free list holds separate ranges, so the region's free space is their sum.
      uint64_t free_b = 0;
      for (auto &[pa, len] : r->free) free_b += len;
      k.klog("kernel heap: region %s pa 0x%llx size 0x%llx free 0x%llx", r->name.c_str(),
             (unsigned long long)r->pa, (unsigned long long)r->size, (unsigned long long)free_b);
    }
    return 0;
  });
  k.add_ioctl(F, HTEE_SYS_DUMP_RAM_USAGE, [&k](Ioctl_call &c) {
    for (auto &p : k.programs)
      k.klog("ram usage: %s heap 0x%llx, %zu mappings", p->name.c_str(), (unsigned long long)p->heap.len,
             p->maps.size());
    return 0;
  });
  // Acquire and release share the lookup of the name, and so refuse the same names and build the
  // same key.
  auto named = [&k](bool acquire) {
    return [&k, acquire](Ioctl_call &c) {
      htee_named_shm_req &r = c.as<htee_named_shm_req>();
      size_t n = strnlen(r.name, sizeof r.name);
      // A name that fills the field has no terminator and is refused, as is an empty one.
      if (n == 0 || n == sizeof r.name) return int(Err::Invalid_args);
      auto it = k.areas.find(std::string(r.name, n));
      Mem_obj *o = it == k.areas.end() ? nullptr : k.mem_obj(it->second, Mem_obj::Secure);
      if (!o) return int(Err::Not_found);
      // Both directions must use this key: release finds the program's mapping by it.
      std::string key = "area:" + it->first;
      if (acquire) {
        uint64_t va = k.map_into(c.prog, key, o->runs, 3, c.rep);
        if (!va) return int(Err::No_memory);
        r.va = va;
      } else {
        // A program that has no mapping of the area still gets success, with va left as it sent
        // it. The loop stops after the unmap, because that changes the map being walked.
        for (auto &[va, m] : c.prog.maps)
          if (m.key == key) {
            r.va = va;
            k.unmap_from(c.prog, va);
            break;
          }
      }
      r.size = uint32_t(o->size);
      return 0;
    };
  };
  k.add_ioctl(F, HTEE_SYS_ACQUIRE_NAMED_SHM, named(true));
  k.add_ioctl(F, HTEE_SYS_RELEASE_NAMED_SHM, named(false));
  // Relies on the op numbers between the two ends being consecutive. Each handler copies op, since
  // the loop variable moves on.
  for (uint32_t op = HTEE_SYS_DEVAPC_IMGSENSOR; op <= HTEE_SYS_DEVAPC_M4U; ++op) {
    k.add_ioctl(F, op, [&k, op](Ioctl_call &c) {
      htee_devapc_req r = c.as<htee_devapc_req>();
      std::string name = Devapc_names[op - HTEE_SYS_DEVAPC_IMGSENSOR];
      // Appended piece by piece: GCC 12 at -O3 takes the temporary of
      // "." + to_string for an overlapping copy.
      if (op == HTEE_SYS_DEVAPC_CAMERA_ISP) name.append(".").append(std::to_string(r.index));
      // Only the camera op has a switch for each index: index 2 sets devapc.camera_isp.2. The
      // others have one switch whatever the index says.
      k.switches[name] = r.enable ? 1 : 0;
      k.klog("%s: %s %s", c.prog.name.c_str(), name.c_str(), r.enable ? "on" : "off");
      return 0;
    });
  }
}

}  // namespace fwk::kern
