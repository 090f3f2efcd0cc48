// The memory API extensions of the system and memory service: wrappers of
// the framework kernel's memory interface (family 9) and of two calls of its
// API interface (family 8) that no other service links. Each fills one
// cleared record on its own stack, makes one kernel call and hands back what
// the kernel wrote; none keeps state.
#pragma once

#include <cstdint>

#include "htee_api.h"

// A page list as the registration rounds build it.
struct shm_reg_desc {
  uint64_t pa;         // the first page
  uint32_t size;       // page unit x page count
  uint32_t region_id;
  uint32_t count;      // not passed: the kernel derives it from the size
  uint64_t page_list;  // address of count u64 page addresses
};

// --- family 8 ---------------------------------------------------------------------------------
TZ_RESULT HTEE_UnregisterSessionResource(uint32_t session, htee_session_callback callback, uint64_t arg);
TZ_RESULT HTEE_DumpAllThreads();

// --- secure memory ----------------------------------------------------------------------------
// The allocations return the record's address word (0 after success) or the
// failed call's status; *handle is written on success only. The zero-filling
// ones refuse size 0 (returning 0, no handle).
uint64_t TA_Mem_AllocMemWithTag(uint32_t *handle, uint32_t alignment, uint32_t size, const char *tag);
uint64_t TA_Mem_ZallocMem(uint32_t *handle, uint32_t alignment, uint32_t size);
uint64_t TA_Mem_ZallocMemWithTag(uint32_t *handle, uint32_t alignment, uint32_t size, const char *tag);
TZ_RESULT TA_Mem_QuerySecureMemInfo_Body(uint32_t handle, uint64_t extra, uint64_t *pa, uint32_t *size);
TZ_RESULT TA_Mem_QuerySecureMemInfo(uint32_t handle, uint64_t extra, uint64_t *pa, uint32_t *size);
uint32_t TA_Mem_QueryIONHandle_Body(uint32_t handle, uint64_t extra);
uint32_t TA_Mem_QueryIONHandle(uint32_t handle, uint64_t extra);

// --- chunk memory -----------------------------------------------------------------------------
// command 31 (TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION) appends with 2 MiB pages.
uint64_t HTEE_AppendMultiChunkmem(uint32_t *chm_handle, const shm_reg_desc *desc, uint32_t command);
uint64_t TA_Mem_AllocMultiChunkmem_Body(uint32_t chm_handle, uint32_t *handle, uint32_t alignment, uint32_t size,
                                        bool zero_fill, uint64_t extra);
uint64_t TA_Mem_AllocMultiChunkmem(uint32_t chm_handle, uint32_t *handle, uint32_t alignment, uint32_t size,
                                   uint64_t extra);
uint64_t TA_Mem_ZallocMultiChunkmem(uint32_t chm_handle, uint32_t *handle, uint32_t alignment, uint32_t size,
                                    uint64_t extra);
// command 32 (TZCMD_MEM_RELEASE_CHUNKMEM_ION) releases with operation 16,
// any other with 15.
TZ_RESULT TA_Mem_ReleaseChunkmem(uint32_t chm_handle, uint32_t command);
TZ_RESULT TA_Mem_ConfigChunkMemInfo(uint64_t pa, uint32_t size, uint32_t region_id);

// --- shared memory ----------------------------------------------------------------------------
uint64_t HTEE_RegisterSharedmem(uint32_t *shm_handle, const shm_reg_desc *desc);
TZ_RESULT HTEE_UnregisterSharedmem(uint32_t shm_handle);

// --- copies between chunk and shared memory -----------------------------------------------------
// command 36 (TZCMD_MEM_CopyShmtoChm) copies shared to chunk memory, 37
// (TZCMD_MEM_CopyChmtoShm) chunk to shared. Only after the kernel has said
// that copying is allowed; a copy longer than either buffer is refused
// (TZ_RESULT_ERROR_BAD_PARAMETERS) and copies nothing.
TZ_RESULT TA_Mem_CopyChmShm(uint32_t shm_handle, uint32_t mem_handle, uint32_t size, uint64_t extra,
                            uint32_t command);
TZ_RESULT TA_Mem_CopyChmShm_Body(uint32_t shm_handle, uint32_t mem_handle, uint32_t size, uint64_t extra,
                                 uint32_t command);
