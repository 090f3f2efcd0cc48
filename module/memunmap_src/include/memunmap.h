// memunmap: the hypervisor module that unmaps the normal world's reserved
// memory blocks and protection-unit regions on request.
//
// The hypervisor enters `memunmap_init` once with its API table; the module
// registers `mblock_hvc` for the fast calls of owner 4 and from then on
// lives only as that handler (memunmap_hvc.h lists the calls).
#pragma once

#include <stdint.h>

#include "hyp/hkp_module.h"

// The module's link and entry address, named by its manifest.
constexpr uint64_t MEMUNMAP_BASE = 0x37c00000;

extern "C" {

// The manifest's entry: clears the module's state, then memunmap_main.
int memunmap_init(void *api_vector, uint32_t api_cnt, uint32_t is_ddr_reserve_mode);

// Copies the API table (at least VQ_API_IDX_MAX slots, else -1 and nothing
// registered) and registers the handler.
int memunmap_main(void *api_vector, uint32_t api_cnt, uint32_t is_ddr_reserve_mode);

// Clears every byte from the start marker up to the end marker.
void memunmap_bss_init(void);

// The hypercall handler.
hvc_retval_t mblock_hvc(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4,
                        uint64_t x5, uint64_t x6, uint64_t x7);

// Characters up to the NUL, at most maxlen (maxlen <= 0: 30).
int vq_strlen(const char *s, int maxlen);
// At most n characters; stops after a NUL common to both; the difference of
// the first differing characters as a signed 8-bit value (0 for n <= 0).
int vq_strncmp(const char *a, const char *b, int n);

extern const hkp_app_manifest_t hkp_app_manifest;
}
