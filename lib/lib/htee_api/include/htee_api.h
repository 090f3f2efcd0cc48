// htee_api: the framework kernel's interfaces as every framework service
// calls them. Each wrapper fills one argument record on its own stack, makes
// one kernel call and returns what the kernel wrote back; none keeps state
// (except the cell-info mapping, one program-wide record).
#pragma once

#include <cstdint>

#include "fwk/abi.h"
#include "fwk/sys.h"

using TZ_RESULT = uint32_t;

enum : uint32_t {
  TZ_RESULT_SUCCESS = 0,
  TZ_RESULT_ERROR_GENERIC = 0xFFFF0000,
  TZ_RESULT_ERROR_ACCESS_CONFLICT = 0xFFFF0001,
  TZ_RESULT_ERROR_EXCESS_DATA = 0xFFFF0004,
  TZ_RESULT_ERROR_BAD_FORMAT = 0xFFFF0005,
  TZ_RESULT_ERROR_BAD_PARAMETERS = 0xFFFF0006,
  TZ_RESULT_ERROR_NOT_SUPPORTED = 0xFFFF000A,
  TZ_RESULT_ERROR_OUT_OF_MEMORY = 0xFFFF000C,
  TZ_RESULT_ERROR_COMMUNICATION = 0xFFFF000E,
  TZ_RESULT_ERROR_SECURITY = 0xFFFF000F,
  TZ_RESULT_ERROR_INVALID_HANDLE = 0xFFFF0011,
};

// --- common call functions (Part of the session, memory and sync API) ----------------------

TZ_RESULT ioctl_test(const char *label, uint32_t op, void *record);  // family 8
uint32_t ioctl_sync(const char *label, uint32_t op, void *record);   // family 8; 1 on success, 0 on failure
TZ_RESULT ioctl_mem(const char *label, uint32_t op, void *record);   // family 9

// --- sessions ----------------------------------------------------------------------------

using htee_session_callback = TZ_RESULT (*)(uint64_t arg);

TZ_RESULT HTEE_CreateSession(const char *name, uint32_t *session);
TZ_RESULT HTEE_CloseSession(uint32_t session);
TZ_RESULT HTEE_RunSessionCallbacks(uint32_t session, uint32_t count);
TZ_RESULT HTEE_SetSessionUserData(uint32_t session, uint64_t data);
TZ_RESULT HTEE_GetSessionUserData(uint32_t session, uint64_t *data);
TZ_RESULT HTEE_RegisterSessionResource(uint32_t session, htee_session_callback callback, uint64_t arg);

// --- secure, chunk and shared memory -------------------------------------------------------

struct htee_mem_info {
  uint64_t buffer;
  uint32_t size;
};
struct htee_shm_info {
  uint64_t buffer;
  uint32_t size;
  uint64_t extra;
};

uint64_t TA_Mem_AllocMem(uint32_t *mem_handle, uint32_t alignment, uint32_t size);
uint64_t TA_Mem_ReferenceMem(uint32_t mem_handle);
int TA_Mem_UnreferenceMem(uint32_t mem_handle);
TZ_RESULT TA_Mem_QueryMem(uint32_t mem_handle, htee_mem_info *out);
TZ_RESULT TA_Mem_QuerySharedmem_body(uint32_t shm_handle, htee_shm_info *out, uint32_t op);
TZ_RESULT TA_Mem_QuerySharedmem(uint32_t shm_handle, htee_shm_info *out);
uint64_t TA_Mem_ReferenceChunkmem_Body(uint32_t mem_handle, uint64_t extra);
uint64_t TA_Mem_ReferenceChunkmem(uint32_t mem_handle, uint64_t extra);
int TA_Mem_UnreferenceMultiChunkmem(uint32_t mem_handle, uint64_t extra);
TZ_RESULT TA_Mem_QueryChunkmem_Body(uint32_t mem_handle, htee_mem_info *out, uint64_t extra);
TZ_RESULT TA_Mem_QueryChunkmem(uint32_t mem_handle, htee_mem_info *out, uint64_t extra);
TZ_RESULT TA_Mem_QueryChm_VQ_PA_Body(uint32_t chm_handle, uint64_t extra, uint64_t *pa, uint32_t *size);
TZ_RESULT TA_Mem_QueryChm_VQ_PA(uint32_t chm_handle, uint64_t extra, uint64_t *pa, uint32_t *size);
TZ_RESULT TA_Mem_SetExtraInfo(uint32_t mem_handle, uint64_t info);
TZ_RESULT TA_Mem_GetExtraInfo(uint32_t mem_handle, uint64_t *info);

void *secure_malloc(uint32_t size);
void secure_free(void *p);

// --- mutexes, semaphores, events -------------------------------------------------------------

uint32_t HTEE_CreateMutex();
int HTEE_LockMutex(uint32_t handle);
int HTEE_UnlockMutex(uint32_t handle);
int HTEE_TryLockMutex(uint32_t handle);
uint32_t HTEE_CreateSemaphore(uint32_t value);
TZ_RESULT HTEE_DownSemaphore(uint32_t handle);
TZ_RESULT HTEE_UpSemaphore(uint32_t handle);
uint32_t HTEE_CreateEvent(uint32_t first, uint32_t second);
int HTEE_SignalEvent(uint32_t handle, uint32_t value);

// --- mapping, cache, DMA, interrupts, time, threads --------------------------------------------

TZ_RESULT HTEE_MmapRegion(uint64_t pa, uint64_t *va, uint32_t size, uint32_t flags);
TZ_RESULT HTEE_UnmapRegion(uint32_t va, uint32_t size);
int HTEE_VAToPA(uint32_t va, uint64_t *pa);
void HTEE_CleanDcacheAll();
void HTEE_CleanInvalDcacheAll();
void HTEE_CleanDcacheRange(uint64_t va, uint32_t size);
void HTEE_CleanInvalDcacheRange(uint64_t va, uint32_t size);
TZ_RESULT HTEE_DmaMap(uint64_t *pa_list, void *buffer, uint32_t size, uint32_t direction, uint32_t flag);
TZ_RESULT HTEE_DmaUnmap(uint64_t *pa_list, void *buffer, uint32_t size, uint32_t direction);
TZ_RESULT HTEE_RequestIrq(uint32_t irq, uint32_t flags);
TZ_RESULT HTEE_ReleaseIrq(uint32_t irq);
int HTEE_WaitIrq(uint32_t timeout_ms);
int HTEE_USleep(uint64_t us);
void HTEE_UDelay(uint64_t us);
struct htee_system_time {
  uint32_t seconds;
  uint32_t milliseconds;
};
TZ_RESULT HTEE_GetSystemTime(htee_system_time *out);
TZ_RESULT HTEE_CreateThread(uint64_t *thread, fwk::thread_entry entry, void *arg, uint32_t option);

// --- system, cell information, device access control -------------------------------------------

TZ_RESULT ioctl_func(const char *label, uint32_t op, void *record);  // family 6
TZ_RESULT HTEE_GetVersion(char *buffer);  // buffer of fwk::Version_max bytes
TZ_RESULT HTEE_SetUART(uint32_t on);
TZ_RESULT HTEE_OpenRTC(uint32_t *handle);
TZ_RESULT HTEE_CloseRTC(uint32_t handle);
TZ_RESULT HTEE_ReadRTC(uint32_t handle, htee_rtc_time *time);
TZ_RESULT HTEE_WriteRTC(uint32_t handle, const htee_rtc_time *time);
TZ_RESULT HTEE_GetCellInfoBuffer(htee_cellinfo_buffer *out);
TZ_RESULT HTEE_DumpAppMMU();
TZ_RESULT HTEE_DumpKernelHeap();
TZ_RESULT HTEE_DumpRAMUsage();
int HTEE_NamedSharedMem(uint64_t *va, uint32_t *size, const char *name, uint32_t op);
int HTEE_AcquireNamedSharedMem(uint64_t *va, uint32_t *size, const char *name);
int HTEE_ReleaseNamedSharedMem(uint64_t *va, uint32_t *size, const char *name);

// The secure-boot fuses. HTEE_EfuseSbcEnabled answers the word the kernel
// sets non-zero when secure boot is fused on; when the call fails the kernel
// writes no answer, and it answers TZ_RESULT_ERROR_GENERIC, which its callers
// take as the failure it is, not as "on". HTEE_EfusePubkHashCmp: 0 when the
// kernel confirms that the hash (len bytes, at most 32) is the fused key hash.
uint32_t HTEE_EfuseSbcEnabled();
TZ_RESULT HTEE_EfusePubkHashCmp(const uint8_t *hash, uint32_t len);

TZ_RESULT HTEE_EnableImgsensorProtection();
TZ_RESULT HTEE_DisableImgsensorProtection();
TZ_RESULT HTEE_EnableCameraIspProtection(uint32_t isp);
TZ_RESULT HTEE_DisableCameraIspProtection(uint32_t isp);
TZ_RESULT HTEE_EnableVdecProtection();
TZ_RESULT HTEE_DisableVdecProtection();
TZ_RESULT HTEE_EnableVencProtection();
TZ_RESULT HTEE_DisableVencProtection();
TZ_RESULT HTEE_EnableM4uProtection();
TZ_RESULT HTEE_DisableM4uProtection();

// The cell-info buffer: u32 magic, u32 index of the current record, ten
// text records of 2048 bytes at 8 + 2048 i.
constexpr uint32_t HTEE_CELLINFO_MAGIC = 23023;
constexpr uint32_t HTEE_CELLINFO_RECORDS = 10;
constexpr uint32_t HTEE_CELLINFO_RECORD = 2048;
constexpr uint64_t HTEE_CELLINFO_MIN_SIZE = 8 + uint64_t(HTEE_CELLINFO_RECORD) * HTEE_CELLINFO_RECORDS;

// Words: 0 type (1 GSM, 3 LTE, 4 WCDMA, 0 none), 1-6 as the type gives
// them, 7 cleared, 8-12 the numbers of a record of kind 256.
struct htee_cell_info {
  uint32_t word[13];
};

// A bounded scan of one record's text.
struct htee_cell_cursor {
  const char *p;
  const char *end;
};

TZ_RESULT read_ecell(htee_cell_cursor *record);
TZ_RESULT skipPrefix(htee_cell_cursor *cursor);
// The token (NUL-terminated, in a 64-byte buffer) and its length.
TZ_RESULT getNext(htee_cell_cursor *cursor, char *token, uint32_t *length);
TZ_RESULT HTEE_GetCellInfo(htee_cell_info *out);
