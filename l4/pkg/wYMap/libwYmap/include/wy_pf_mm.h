// libwYmap: mapping physical memory into the calling program.
//
// wy_pf_mm_map maps non-secure memory (the normal world's shared buffers)
// through "wymap_map_ns"; wy_pf_mm_map_s and wy_pf_mm_map_s_drm map secure
// memory (device registers, secure carve-outs) through "wymap_map". Each
// mapping is undone by the unmap call of the same family, given the virtual
// address the map call returned.
#ifndef WY_PF_MM_H
#define WY_PF_MM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Caller flags of the map calls.
#define WY_MM_WRITE 0x1u
#define WY_MM_READ 0x4u
#define WY_MM_NONSECURE 0x40u  // wy_pf_mm_map_s_drm only
#define WY_MM_UNCACHED 0x80u   // secure calls only

// Results of the map calls.
#define WY_MM_OK 0
#define WY_MM_BAD_ADDRESS (-1)
#define WY_MM_NO_REGION (-2)
#define WY_MM_MAP_FAILED (-3)

// Maps [pa, pa + size); on 0, *va is the address of pa in the caller's space.
int wy_pf_mm_map(uint64_t pa, uint32_t size, uint32_t flags, void **va);
int wy_pf_mm_map_s(uint64_t pa, uint32_t size, uint32_t flags, void **va);
int wy_pf_mm_map_s_drm(uint64_t pa, uint32_t size, uint32_t flags, void **va);

// 0, or -1 when the family holds no mapping at va.
int wy_pf_mm_unmap(void *va);
int wy_pf_mm_unmap_s(void *va);
int wy_pf_mm_unmap_s_drm(void *va);

// Non-secure mappings are coherent: nothing to do.
int wy_pf_mm_invalid(void);
int wy_pf_mm_flush(void);

// Cleans and invalidates the data cache over the secure mapping at va
// (made by wy_pf_mm_map_s): 0, or -1 when there is none.
int wy_pf_mm_invalid_s(void *va);
int wy_pf_mm_flush_s(void *va);

// Copies n bytes from src to dst (not overlapping) and checks the copy; a
// difference stops the process. Returns dst.
char *ShamCpy(char *dst, const char *src, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif
