// The module's entry, its API slots and state, and the hypercall handler.
#include "internal.h"

// The manifest: the hypervisor finds the entry here.
__attribute__((section(HKP_MANIFEST_SECTION), used)) const hkp_app_manifest_t hkp_app_manifest = {
    {0xee7ea17c, 0x6f2b, 0x57ee, {0x2d, 0xb6, 0x7c, 0x49, 0x94, 0x4f, 0x30, 0xa0}},
    {HKP_APP_CONFIG_ENTRY, MEMUNMAP_BASE, HKP_APP_CONFIG_NS_ENTRY, 0},
};

namespace memunmap {

// These stay null until initialize_vq_api_table has run, so nothing may log or call the hypervisor
// before that.
vq_sm_register_t vq_sm_register;
vq_eh_hvc_register_t vq_eh_hvc_register;
hkp_printf_t hkp_printf;
vq_dump_el2_map_tbl_t vq_dump_el2_map_tbl;
vq_dump_el1_map_tbl_t vq_dump_el1_map_tbl;
vq_vmmap_unmap_region_t vq_vmmap_unmap_region;
vq_mmap_add_dynamic_region_t vq_mmap_add_dynamic_region;
vq_mmap_remove_dynamic_region_t vq_mmap_remove_dynamic_region;
vq_dump_vm_tbl_t vq_dump_vm_tbl;
vq_vmmap_unmap_region_plus_t vq_vmmap_unmap_region_plus;

Bss bss;
// It lies outside `bss`, so the clearing does not touch it; memunmap_main overwrites it on each
// entry that passes the slot count check.
uint32_t clientID;

namespace {

// The cast takes whatever type the variable has, so the compiler cannot catch a variable paired
// with the wrong index in the list below.
template <typename Fn>
void take_slot(Fn *var, const uintptr_t *slots, vq_api_idx i) {
  *var = reinterpret_cast<Fn>(slots[i]);
}

// Slot i of the table into the variable of slot i.
void initialize_vq_api_table(const void *api_vector) {
  // No bound is checked here: the caller must already know that the table has at least
  // VQ_API_IDX_MAX slots.
  const uintptr_t *slots = static_cast<const uintptr_t *>(api_vector);
  take_slot(&vq_sm_register, slots, VQ_API_SM_REGISTER);
  take_slot(&vq_eh_hvc_register, slots, VQ_API_EH_HVC_REGISTER);
  take_slot(&hkp_printf, slots, VQ_API_HKP_PRINTF);
  take_slot(&vq_dump_el2_map_tbl, slots, VQ_API_DUMP_EL2_MAP_TBL);
  take_slot(&vq_dump_el1_map_tbl, slots, VQ_API_DUMP_EL1_MAP_TBL);
  take_slot(&vq_vmmap_unmap_region, slots, VQ_API_VMMAP_UNMAP_REGION);
  take_slot(&vq_mmap_add_dynamic_region, slots, VQ_API_MMAP_ADD_DYNAMIC_REGION);
  take_slot(&vq_mmap_remove_dynamic_region, slots, VQ_API_MMAP_REMOVE_DYNAMIC_REGION);
  take_slot(&vq_dump_vm_tbl, slots, VQ_API_DUMP_VM_TBL);
  take_slot(&vq_vmmap_unmap_region_plus, slots, VQ_API_VMMAP_UNMAP_REGION_PLUS);
}

}  // namespace
}  // namespace memunmap

using namespace memunmap;

// The first code of the image: the linker script puts ".text.entry" at the
// link address.
extern "C" __attribute__((section(".text.entry"))) int memunmap_init(
    void *api_vector, uint32_t api_cnt, uint32_t is_ddr_reserve_mode) {
  bss.memunmap_bss_init_start = ~0ull;
  bss.memunmap_bss_init_end = ~0ull;
  // Clearing must come before memunmap_main registers the handler, since run_once refuses any flag
  // above 0. Entering again therefore makes spent flags usable again.
  memunmap_bss_init();
  return memunmap_main(api_vector, api_cnt, is_ddr_reserve_mode);
}

extern "C" void memunmap_bss_init(void) {
  // Both pointers lie in the one `bss` object, which keeps the comparison meaningful. The loop
  // stops short of the end marker, so the start marker becomes 0 and the end marker stays all
  // ones.
  char *p = reinterpret_cast<char *>(&bss.memunmap_bss_init_start);
  char *end = reinterpret_cast<char *>(&bss.memunmap_bss_init_end);
  while (p < end) *p++ = 0;
}

extern "C" int memunmap_main(void *api_vector, uint32_t api_cnt, uint32_t is_ddr_reserve_mode) {
  // This comes before any slot is read, so a short table is refused without a log line or a
  // registration. A longer table is accepted and its extra slots are ignored.
  if (api_cnt < VQ_API_IDX_MAX) return -1;
  initialize_vq_api_table(api_vector);
  hkp_printf("Hello VQ MEMUNMAP!\n");
  // The id has to be obtained first, because the handler is registered under it.
  clientID = vq_sm_register(SM_CLTYPE_HKP, "memunmap");
  // The result is logged but does not decide the return value: the entry answers 0 whatever comes
  // back.
  uint32_t ret = vq_eh_hvc_register(clientID, MEMUNMAP_HVC_OWNER, mblock_hvc);
  hkp_printf(" is_ddr_reserve_mode = %u ", is_ddr_reserve_mode);
  hkp_printf(" vq_sm_register, clientID = %u ", clientID);
  hkp_printf(" vq_eh_hvc_register ret = 0x%x", ret);
  hkp_printf("Hello VQ MEMUNMAP(init done)!\n");
  return 0;
}

extern "C" hvc_retval_t mblock_hvc(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3,
                                   uint64_t x4, uint64_t x5, uint64_t x6, uint64_t x7) {
  // The function id is w0, as the calling convention has it.
  Table t{x1, x2, x3, x5};
  // The cast drops the upper half, so x0 = 0x184000001 is handled as 0x84000001.
  switch (uint32_t(x0)) {
    case MEMUNMAP_HVC_UNMAP_MBLOCK:
      return unmap_mblock_reserved(t, x4, x6);
    case MEMUNMAP_HVC_UNMAP_EMI_MPU:
      return unmap_emi_mpu_region(t, x4, x6);
    case MEMUNMAP_HVC_IS_ADDR_IN_REGION:
      // The flag is spent before the table is looked at, and both kinds of query share it. The
      // unmap requests spend theirs inside their own functions.
      if (!run_once(&bss.is_1st_run_is_secure))
        return answer(MEMUNMAP_ALREADY_RUN, MEMUNMAP_HVC_IS_ADDR_IN_REGION);
      // Here x6 is the address to look up, while the unmap requests take it as dump flags. Any x7
      // other than MEMUNMAP_QUERY_MBLOCK selects the EMI MPU search.
      return x7 != MEMUNMAP_QUERY_MBLOCK ? is_addr_in_emimpu_region(t, x6)
                                         : is_addr_in_mblock_region(t, x6);
    default:
      // The whole 64-bit x0 goes back, not just the half that was compared.
      return answer(MEMUNMAP_UNKNOWN_CALL, intptr_t(x0));
  }
}
