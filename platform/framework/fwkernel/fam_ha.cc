// Family 8, operations 37 to 39: hosted applications (HAs).
//
// The image format is the kernel's: a host ELF program carrying the manifest
// section of every framework program (uuid_t, then {key, value} pairs; key 1
// the stack, key 2 the heap). The dynamic-loading service moves the
// authenticated body to the start of a chunk-memory object and asks:
//
//   (1) HA_CREATE: the kernel reads the program from the start of the chunk
//       memory (as far as its ELF headers reach), keeps a copy of its own and
//       answers the HA handle and the manifest's stack and heap sizes. What
//       runs later is that copy, whatever becomes of the chunk memory.
//   (2) HA_START: with the image chunk the HA was created from (any other is
//       refused) and chunk memory of at least the answered sizes for its
//       stack and heap. The kernel records the two and runs the copy as a
//       framework program named "ha<handle>". Its heap is, as every
//       program's, the kernel's secure memory: the host's C and C++ runtimes
//       need more than a manifest asks for.
//   (3) HA_UNLOAD: the program is ended before the call returns (its ports
//       go with it) and the HA is forgotten.
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "kernel.h"

namespace fwk::kern {

namespace {

#if defined(__x86_64__)
constexpr uint16_t Host_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t Host_machine = EM_AARCH64;
#else
#error "no ELF machine for this host"
#endif

// The bytes of a memory object, in order.
std::vector<uint8_t> object_bytes(Kernel &k, const Mem_obj &o) {
  std::vector<uint8_t> b;
  b.reserve(o.size);
  for (const Run &r : o.runs) {
    Region *rg = k.region_of(r.pa, r.len);
    if (!rg) break;
    const uint8_t *p = rg->map + (r.pa - rg->pa);
    b.insert(b.end(), p, p + r.len);
  }
  b.resize(std::min<uint64_t>(b.size(), o.size));
  return b;
}

// How far the ELF program at the start of `b` reaches: its headers, every
// segment's and every section's file bytes. False (and why) when it is not a
// program of this machine or reaches past the bytes there are.
bool program_extent(const std::vector<uint8_t> &b, uint64_t *len, std::string *why) {
  Elf64_Ehdr eh;
  if (b.size() < sizeof eh || memcmp(b.data(), ELFMAG, SELFMAG) != 0 || b[EI_CLASS] != ELFCLASS64 ||
      b[EI_DATA] != ELFDATA2LSB) {
    *why = "not a 64-bit little-endian ELF file";
    return false;
  }
  memcpy(&eh, b.data(), sizeof eh);
  if ((eh.e_type != ET_EXEC && eh.e_type != ET_DYN) || eh.e_machine != Host_machine) {
    *why = "not a program of this machine";
    return false;
  }
  uint64_t end = sizeof eh;
  auto take = [&](uint64_t off, uint64_t n) {
    if (!inside(off, n, b.size())) return false;
    end = std::max(end, off + n);
    return true;
  };
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || !take(eh.e_phoff, uint64_t(eh.e_phnum) * sizeof(Elf64_Phdr))) {
    *why = "program headers outside the image";
    return false;
  }
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    memcpy(&ph, b.data() + eh.e_phoff + uint64_t(i) * sizeof ph, sizeof ph);
    if (!take(ph.p_offset, ph.p_filesz)) {
      *why = "a segment outside the image";
      return false;
    }
  }
  if (eh.e_shnum) {
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || !take(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr))) {
      *why = "section headers outside the image";
      return false;
    }
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
      Elf64_Shdr sh;
      memcpy(&sh, b.data() + eh.e_shoff + uint64_t(i) * sizeof sh, sizeof sh);
      if (sh.sh_type != SHT_NOBITS && !take(sh.sh_offset, sh.sh_size)) {
        *why = "a section outside the image";
        return false;
      }
    }
  }
  *len = end;
  return true;
}

std::string fd_path(const Fd &fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

// (1)
int ha_create(Kernel &k, Ioctl_call &c) {
  htee_ha_create_req &r = c.as<htee_ha_create_req>();
  Mem_obj *o = k.mem_obj(r.chm_handle, Mem_obj::Chunk_mem);
  if (!o || o->kernel_owned) return Err::Not_found;
  std::vector<uint8_t> b = object_bytes(k, *o);
  uint64_t len = 0;
  std::string why;
  if (!program_extent(b, &len, &why)) {
    k.klog("%s: HA_CREATE of chunk memory %u refused: %s", c.prog.name.c_str(), r.chm_handle, why.c_str());
    return Err::Invalid_args;
  }
  Hosted_app ha;
  ha.image.reset(::memfd_create("ha", MFD_CLOEXEC));
  size_t off = 0;
  while (ha.image.ok() && off < len) {
    ssize_t n = ::write(ha.image.get(), b.data() + off, len - off);
    if (n <= 0) break;
    off += size_t(n);
  }
  if (!ha.image.ok() || off != len) return Err::No_memory;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  bool have_stack = false, have_heap = false;
  if (!read_program_manifest(fd_path(ha.image), &ha.uuid, &pairs, &why)) {
    k.klog("%s: HA_CREATE of chunk memory %u refused: %s", c.prog.name.c_str(), r.chm_handle, why.c_str());
    return Err::Invalid_args;
  }
  for (const auto &[key, val] : pairs) {
    if (key == 1) {
      ha.stack_size = val;
      have_stack = true;
    } else if (key == 2) {
      ha.heap_size = val;
      have_heap = true;
    }
  }
  if (!have_stack || !have_heap) {
    k.klog("%s: HA_CREATE of chunk memory %u refused: its manifest names no stack or no heap",
           c.prog.name.c_str(), r.chm_handle);
    return Err::Invalid_args;
  }
  ha.handle = k.next_ha++;
  ha.image_chm = r.chm_handle;
  r.ha_handle = ha.handle;
  r.stack_size = ha.stack_size;
  r.heap_size = ha.heap_size;
  k.klog("HA %u created from chunk memory %u: %llu bytes, uuid %s, stack 0x%x, heap 0x%x", ha.handle,
         r.chm_handle, (unsigned long long)len, uuid_text(ha.uuid).c_str(), ha.stack_size, ha.heap_size);
  k.has.emplace(ha.handle, std::move(ha));
  return 0;
}

// (2)
int ha_start(Kernel &k, Ioctl_call &c) {
  htee_ha_start_req r = c.as<htee_ha_start_req>();
  auto it = k.has.find(r.ha_handle);
  if (it == k.has.end()) return Err::Not_found;
  Hosted_app &ha = it->second;
  if (ha.prog) return Err::Bad_state;
  if (r.chm_handle != ha.image_chm) {
    k.klog("HA %u: HA_START with chunk memory %u refused: created from %u", ha.handle, r.chm_handle,
           ha.image_chm);
    return Err::Invalid_args;
  }
  Mem_obj *stack = k.mem_obj(r.stack_chm_handle, Mem_obj::Chunk_mem);
  Mem_obj *heap = k.mem_obj(r.heap_chm_handle, Mem_obj::Chunk_mem);
  if (!stack || !heap || stack->kernel_owned || heap->kernel_owned) return Err::Not_found;
  if (stack == heap || stack->handle == ha.image_chm || heap->handle == ha.image_chm ||
      stack->size < ha.stack_size || heap->size < ha.heap_size) {
    k.klog("HA %u: HA_START refused: stack chunk %u (0x%llx bytes), heap chunk %u (0x%llx bytes)", ha.handle,
           r.stack_chm_handle, (unsigned long long)stack->size, r.heap_chm_handle, (unsigned long long)heap->size);
    return Err::Invalid_args;
  }
  auto p = std::make_unique<Program>();
  p->id = int(k.programs.size()) + 1;
  p->name = "ha" + std::to_string(ha.handle);
  p->path = fd_path(ha.image);
  Program &prog = *p;
  k.programs.push_back(std::move(p));
  std::string err;
  if (!k.start_program(prog, &err)) {
    k.klog("HA %u: cannot start: %s", ha.handle, err.c_str());
    if (prog.heap.len) k.free_secure(prog.heap);
    k.programs.pop_back();
    return Err::Generic;
  }
  ha.stack_chm = r.stack_chm_handle;
  ha.heap_chm = r.heap_chm_handle;
  ha.prog = &prog;
  k.klog("HA %u started as %s (stack chunk %u, heap chunk %u)", ha.handle, prog.name.c_str(), ha.stack_chm,
         ha.heap_chm);
  return 0;
}

// (3)
int ha_unload(Kernel &k, Ioctl_call &c) {
  uint32_t h = c.as<htee_ha_unload_req>().ha_handle;
  auto it = k.has.find(h);
  if (it == k.has.end()) return Err::Not_found;
  if (Program *p = it->second.prog; p && p->alive()) {
    k.stop_program(*p);
    if (!k.cv.wait_for(c.lock, std::chrono::seconds(10), [&] { return !p->alive(); })) return Err::Timed_out;
  }
  k.has.erase(h);
  k.klog("HA %u unloaded", h);
  return 0;
}

}  // namespace

void register_ha_ops(Kernel &k) {
  const uint32_t F = Family::Api;
  k.add_ioctl(F, HA_CREATE, [&k](Ioctl_call &c) { return ha_create(k, c); });
  k.add_ioctl(F, HA_START, [&k](Ioctl_call &c) { return ha_start(k, c); });
  k.add_ioctl(F, HA_UNLOAD, [&k](Ioctl_call &c) { return ha_unload(k, c); });
}

}  // namespace fwk::kern
