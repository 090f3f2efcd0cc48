// The API table the stand-in hands the module: plain functions over the one
// Hypervisor of the process.
#include <stdarg.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "hyp/hypervisor.h"
#include "internal.h"

namespace hyp {
namespace {

// [a, a + size): page-aligned, not empty, not wrapping.
bool page_range(uint64_t a, uint64_t size) {
  // Or-ing the two values tests both alignments at once: 0x40001000 with size 0x2000 passes, size
  // 0x1800 leaves low bits and fails. A range that ends exactly at 2^64 also counts as overflow
  // and is refused.
  uint64_t end;
  return size != 0 && ((a | size) & 0xFFF) == 0 && !__builtin_add_overflow(a, size, &end);
}

// The pointer is null before create() succeeds and after the destructor, so the table's functions
// may run only in between.
Hypervisor &hv() { return *current_hypervisor(); }

}  // namespace

// Static members give plain function pointers for the table while still reaching the Hypervisor's
// private state. The functions that change state hold m_ throughout and keep the first error
// found: a configured fault, then the argument checks, then the change itself, then the record. A
// call refused for its arguments is thus recorded too.
struct Hypervisor::Api_impl {
  // Slot 0
  static uint32_t sm_register(svc_type_t cls, const char *name) {
    Hypervisor &h = hv();
    // The length is capped at 64 bytes, so a name without a terminator is not read further; a null
    // name is stored as empty.
    std::string n = name ? std::string(name, strnlen(name, 64)) : std::string();
    std::lock_guard l(h.m_);
    if (int e = h.fault_for(Api::vq_sm_register, 0, 0)) {
      h.record(Api::vq_sm_register, {cls}, e);
      // Errors share the return type with ids: a configured error of -22 comes back as 0xFFFFFFEA.
      return uint32_t(e);
    }
    uint32_t id = h.next_client_++;
    h.clients_[id] = n;
    h.record(Api::vq_sm_register, {cls, id}, 0);
    return id;
  }

  // Slot 1
  static uint32_t eh_hvc_register(uint32_t id, uint32_t owner, oem_hvc_handler fn) {
    Hypervisor &h = hv();
    std::lock_guard l(h.m_);
    int e = h.fault_for(Api::vq_eh_hvc_register, 0, 0);
    // The client id must come from an earlier sm_register call. An owner has one handler: a second
    // registration answers busy and leaves the first in place, where hvc() looks it up.
    if (!e && !h.clients_.count(id)) e = Hyp_enoent;
    if (!e && (owner > HVC_OWNER_MASK || !fn)) e = Hyp_einval;
    if (!e && h.handlers_.count(owner)) e = Hyp_ebusy;
    if (!e) h.handlers_[owner] = {fn, id};
    h.record(Api::vq_eh_hvc_register, {id, owner, reinterpret_cast<uintptr_t>(fn)}, e);
    return uint32_t(e);
  }

  // Slot 10
  static int hkp_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2))) {
    va_list ap, ap2;
    va_start(ap, fmt);
    // The measuring pass uses up ap, so the formatting pass needs its own copy.
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string s(n > 0 ? size_t(n) : 0, '\0');
    // The extra byte lets the terminator fall on the string's own. For "ab\n" n is 3, the text
    // kept becomes "ab", and the answer is still 3.
    if (n > 0) vsnprintf(s.data(), s.size() + 1, fmt, ap2);
    va_end(ap2);
    // One call is one line.
    if (!s.empty() && s.back() == '\n') s.pop_back();
    hv().log_line(s);
    return n;
  }

  // Slots 12, 13, 38
  static void dump_el2_map_tbl() { dump(Api::vq_dump_el2_map_tbl, 2, {}); }
  static void dump_el1_map_tbl() { dump(Api::vq_dump_el1_map_tbl, 0, {}); }
  static int dump_vm_tbl(uint32_t a, uint32_t vm) {
    // Refused here because dump() would take the number 2 as the stage-1 map.
    if (vm > 1) {
      Hypervisor &h = hv();
      std::lock_guard l(h.m_);
      h.record(Api::vq_dump_vm_tbl, {a, vm}, Hyp_einval);
      return Hyp_einval;
    }
    return dump(Api::vq_dump_vm_tbl, int(vm), {a, vm});
  }
  static int dump(Api fn, int which, std::initializer_list<uint64_t> args) {
    Hypervisor &h = hv();
    std::string line;
    {
      // The lock covers only the building of the line, since log_line() takes m_ itself.
      std::lock_guard l(h.m_);
      int e = h.fault_for(fn, 0, 0);
      h.record(fn, args, e);
      if (e) return e;
      line = h.model_line(which);
    }
    h.log_line(line);
    return 0;
  }

  // Slots 24 and 40
  static int vmmap_unmap_region(uint64_t ipa, size_t size) {
    return unmap_s2(Api::vq_vmmap_unmap_region, 0, ipa, size, {ipa, size});
  }
  static int vmmap_unmap_region_plus(uint32_t a, uint32_t vm, uint64_t ipa, size_t size) {
    return unmap_s2(Api::vq_vmmap_unmap_region_plus, vm, ipa, size, {a, vm, ipa, size});
  }
  static int unmap_s2(Api fn, uint32_t vm, uint64_t ipa, uint64_t size,
                      std::initializer_list<uint64_t> args) {
    Hypervisor &h = hv();
    std::lock_guard l(h.m_);
    int e = h.fault_for(fn, ipa, size);
    // The vm check also guards the index into s2_ below.
    if (!e && (vm > 1 || !page_range(ipa, size))) e = Hyp_einval;
    uint64_t absent = 0;
    // Pages that were not mapped are no error, only counted: unmapping 0x3000 bytes of which
    // 0x1000 were mapped succeeds with absent 0x2000.
    if (!e) absent = size - h.s2_[vm].remove(ipa, ipa + size);
    h.record(fn, args, e, absent);
    return e;
  }

  // Slot 26: identity-map physical memory into this process and stage 1.
  static int mmap_add_dynamic_region(uint64_t pa, uint64_t *va, size_t size, uint64_t attr) {
    Hypervisor &h = hv();
    std::lock_guard l(h.m_);
    const Phys_memory::Region *r = nullptr;
    int e = h.fault_for(Api::vq_mmap_add_dynamic_region, pa, size);
    if (!e && (!va || !page_range(pa, size))) e = Hyp_einval;
    // One region must hold the whole range, because a single descriptor backs the mapping.
    if (!e && !(r = h.mem_->find(pa, size))) e = Hyp_efault;
    if (!e && h.host_.overlap(pa, pa + size)) e = Hyp_ebusy;
    if (!e) {
      void *want = reinterpret_cast<void *>(uintptr_t(pa));
      // The mapping is shared so that writes reach the region's file and its other users. The file
      // offset is the distance into the region: pa 0x40003000 in a region at 0x40000000 maps from
      // 0x3000.
      void *p = mmap(want, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE,
                     r->fd.get(), off_t(pa - r->pa));
      if (p != want) {
        // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may map
        // elsewhere; that mapping is given back.
        if (p != MAP_FAILED) munmap(p, size);
        e = Hyp_ebusy;  // the address is taken in this process
      }
    }
    if (!e) {
      // The pages this call really adds are worked out before s1_ grows, or nothing would be left.
      // With the first page of a 0x3000 range already in s1_, only the last 0x2000 bytes count as
      // added, and removal later leaves the first page alone.
      Dynamic_region d{pa, size, attr, Range_set({{pa, pa + size}})};
      for (const Range &m : h.s1_.ranges()) d.added.remove(m.lo, m.hi);
      h.s1_.add(pa, pa + size);
      h.host_.add(pa, pa + size);
      h.dynamic_.push_back(std::move(d));
      *va = pa;
    }
    h.record(Api::vq_mmap_add_dynamic_region, {pa, va ? *va : 0, size, attr}, e);
    return e;
  }

  // Slot 27: a region of slot 26, named exactly, leaves this process and
  // takes the pages it added out of the stage-1 model; any other range
  // leaves the model.
  static int mmap_remove_dynamic_region(uint64_t va, size_t size) {
    Hypervisor &h = hv();
    std::lock_guard l(h.m_);
    int e = h.fault_for(Api::vq_mmap_remove_dynamic_region, va, size);
    if (!e && !page_range(va, size)) e = Hyp_einval;
    uint64_t absent = 0;
    if (!e) {
      // Measured before anything is removed, as the removal below may take fewer pages than the
      // range names.
      absent = size - h.s1_.overlap(va, va + size);
      auto d = std::find_if(h.dynamic_.begin(), h.dynamic_.end(),
                            [&](const Dynamic_region &r) { return r.pa == va && r.size == size; });
      if (d != h.dynamic_.end()) {
        for (const Range &m : d->added.ranges()) h.s1_.remove(m.lo, m.hi);
        munmap(reinterpret_cast<void *>(uintptr_t(va)), size);
        h.host_.remove(va, va + size);
        h.dynamic_.erase(d);
      } else {
        // Part of a dynamic region comes here too: the model loses the pages while the process
        // mapping and host_ stay.
        h.s1_.remove(va, va + size);
      }
    }
    h.record(Api::vq_mmap_remove_dynamic_region, {va, size}, e, absent);
    return e;
  }
};

// The table must already hold VQ_API_IDX_MAX slots, as load_image() sizes it; slots not filled
// here keep their value of zero.
void fill_api_table(std::vector<uintptr_t> *table) {
  using A = Hypervisor::Api_impl;
  // Each pointer is cast to its declared slot type first, so a function whose signature differs
  // does not compile.
  auto put = [&](vq_api_idx i, auto fn) { (*table)[i] = reinterpret_cast<uintptr_t>(fn); };
  // Slot types as hkp_module.h declares them.
  put(VQ_API_SM_REGISTER, static_cast<vq_sm_register_t>(&A::sm_register));
  put(VQ_API_EH_HVC_REGISTER, static_cast<vq_eh_hvc_register_t>(&A::eh_hvc_register));
  put(VQ_API_HKP_PRINTF, static_cast<hkp_printf_t>(&A::hkp_printf));
  put(VQ_API_DUMP_EL2_MAP_TBL, static_cast<vq_dump_el2_map_tbl_t>(&A::dump_el2_map_tbl));
  put(VQ_API_DUMP_EL1_MAP_TBL, static_cast<vq_dump_el1_map_tbl_t>(&A::dump_el1_map_tbl));
  put(VQ_API_VMMAP_UNMAP_REGION, static_cast<vq_vmmap_unmap_region_t>(&A::vmmap_unmap_region));
  put(VQ_API_MMAP_ADD_DYNAMIC_REGION,
      static_cast<vq_mmap_add_dynamic_region_t>(&A::mmap_add_dynamic_region));
  put(VQ_API_MMAP_REMOVE_DYNAMIC_REGION,
      static_cast<vq_mmap_remove_dynamic_region_t>(&A::mmap_remove_dynamic_region));
  put(VQ_API_DUMP_VM_TBL, static_cast<vq_dump_vm_tbl_t>(&A::dump_vm_tbl));
  put(VQ_API_VMMAP_UNMAP_REGION_PLUS,
      static_cast<vq_vmmap_unmap_region_plus_t>(&A::vmmap_unmap_region_plus));
}

}  // namespace hyp
