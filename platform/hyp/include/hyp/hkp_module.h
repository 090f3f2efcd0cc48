// The hypervisor's module interface: what a module of the hypervisor sees.
//
// A module is a static image linked at a fixed address. Its manifest, in the
// ELF section ".hkp_manifest", names the module by UUID and lists u64
// key/value options, among them the address of its entry. The hypervisor
// loads the image, enters the entry once and hands it the API table: an
// array of function addresses, one per `vq_api_idx` slot. A module copies
// the slots it needs and registers hypercall handlers through them; after
// that it lives only as its handlers, called on the CPU that issued the
// hypercall with the caller's eight argument registers, answering four.
//
// This header is included by modules, which are freestanding: it uses only
// the compiler's own headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

// --- Manifest ----------------------------------------------------------------

struct uuid_t {
  uint32_t time_low;
  uint16_t time_mid;
  uint16_t time_hi_and_version;
  uint8_t clock_seq_and_node[8];
};
static_assert(sizeof(uuid_t) == 16);

// Option keys of `config_options`, each followed by its value.
enum : uint64_t {
  HKP_APP_CONFIG_ENTRY = 0,     // value: the entry address
  HKP_APP_CONFIG_NS_ENTRY = 1,  // value: the normal-world entry, 0 = none
};

// word 0-1: uuid (16 bytes); word 2-5: {ENTRY, entry, NS_ENTRY, ns entry}
struct hkp_app_manifest_t {
  uuid_t uuid;
  uint64_t config_options[4];
};
static_assert(sizeof(hkp_app_manifest_t) == 48);
static_assert(offsetof(hkp_app_manifest_t, config_options) == 16);

// The manifest's section name in the module's ELF image.
#define HKP_MANIFEST_SECTION ".hkp_manifest"

// The entry: the API table, its number of slots, and the boot's
// DDR-reserve mode flag. Answers 0 when the module has started.
typedef int (*hkp_module_entry)(void *api_vector, uint32_t api_cnt, uint32_t is_ddr_reserve_mode);

// --- Hypercalls ----------------------------------------------------------------

// Answer of a handler, returned to the caller in x0 to x3.
typedef struct hvc_retval {
  intptr_t x[4];
} hvc_retval_t;
static_assert(sizeof(hvc_retval_t) == 32);

// A handler: x0 (function id) to x7.
typedef hvc_retval_t (*oem_hvc_handler)(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3,
                                        uint64_t x4, uint64_t x5, uint64_t x6, uint64_t x7);

// Function ids follow the SMC calling convention: bit 31 fast call, bit 30
// the 64-bit convention, bits 24-29 the owner, bits 0-15 the function.
enum : uint32_t {
  HVC_FAST_CALL = 0x80000000u,
  HVC_OWNER_SHIFT = 24,
  HVC_OWNER_MASK = 0x3F,
};

// Client classes of `vq_sm_register`.
typedef uint32_t svc_type_t;
enum : svc_type_t { SM_CLTYPE_HKP = 0 };

// Attributes of `vq_mmap_add_dynamic_region`.
enum : uint64_t {
  MM_MEMATTRIB_WRITEONLY = 2,
  MM_MEM_ATTRIB_NORMAL = 8,
  MM_MEM_ATTRIB_NONCACHEABLE = 32,
};

// --- API table -------------------------------------------------------------------

enum vq_api_idx : uint32_t {
  VQ_API_SM_REGISTER = 0,
  VQ_API_EH_HVC_REGISTER = 1,
  VQ_API_HKP_PRINTF = 10,
  VQ_API_DUMP_EL2_MAP_TBL = 12,
  VQ_API_DUMP_EL1_MAP_TBL = 13,
  VQ_API_VMMAP_UNMAP_REGION = 24,
  VQ_API_MMAP_ADD_DYNAMIC_REGION = 26,
  VQ_API_MMAP_REMOVE_DYNAMIC_REGION = 27,
  VQ_API_DUMP_VM_TBL = 38,
  VQ_API_VMMAP_UNMAP_REGION_PLUS = 40,
  VQ_API_IDX_MAX = 41,
};

// Slot 0: register a client of the hypervisor; answers its id.
typedef uint32_t (*vq_sm_register_t)(svc_type_t client_class, const char *name);
// Slot 1: register `handler` for fast calls of `owner`; 0 = registered.
typedef uint32_t (*vq_eh_hvc_register_t)(uint32_t client_id, uint32_t owner,
                                         oem_hvc_handler handler);
// Slot 10: the hypervisor's log.
typedef int (*hkp_printf_t)(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Slots 12 and 13: print the hypervisor's stage-1 map / the normal-world
// kernel's stage-2 table.
typedef void (*vq_dump_el2_map_tbl_t)(void);
typedef void (*vq_dump_el1_map_tbl_t)(void);
// Slot 24: unmap [ipa, ipa + size) from the normal-world kernel's stage-2
// table; 0 = success.
typedef int (*vq_vmmap_unmap_region_t)(uint64_t ipa, size_t size);
// Slot 26: map [pa, pa + size) into the hypervisor; *va in: the wished
// address, out: where it is mapped; 0 = success.
typedef int (*vq_mmap_add_dynamic_region_t)(uint64_t pa, uint64_t *va, size_t size,
                                            uint64_t attributes);
// Slot 27: remove [va, va + size) from the hypervisor's stage-1 map.
typedef int (*vq_mmap_remove_dynamic_region_t)(uint64_t va, size_t size);
// Slot 38: print a virtual machine's stage-2 table.
typedef int (*vq_dump_vm_tbl_t)(uint32_t arg0, uint32_t vm);
// Slot 40: unmap [ipa, ipa + size) from virtual machine `vm`'s stage-2 table.
typedef int (*vq_vmmap_unmap_region_plus_t)(uint32_t arg0, uint32_t vm, uint64_t ipa,
                                            size_t size);
