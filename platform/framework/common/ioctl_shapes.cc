/*
 * Describes, in one constant table, how much memory each ioctl operation carries, and finds the
 * row for a given family and operation. A row gives the size of the fixed record and says whether
 * further buffers hang off it and of what kind. The table is built at compile time and never
 * changes, so lookups need no lock and no set-up, and the rows they return stay valid for the
 * whole run.
 */
#include "ioctl_shapes.h"

#include "fwk/abi.h"

namespace fwk {

namespace {

using X = Ioctl_extra;
// Record sizes shared by many rows. They come from sizeof, so changing one of these request
// structs changes the bytes copied for each row that uses it, and the library and the kernel must
// be rebuilt together. In a row, a size of 0 means that no fixed record is copied, as for the
// Null_record and Version rows. The last column matters for Pages rows alone and must not be 0
// there, since it divides the size: with a unit of 4096, a size of 65536 stands for 16 page
// addresses, or 128 bytes of list.
constexpr uint32_t Sess = sizeof(htee_session_req), Sync = sizeof(htee_sync_req),
                   Mem = sizeof(htee_mem_req), Mm = sizeof(htee_mm_req);

// One row per operation any framework program uses.
constexpr Ioctl_shape Shapes[] = {
    // family 6
    {Family::Sys, HTEE_SYS_GET_VERSION, 0, X::Version, 0},
    {Family::Sys, HTEE_SYS_READ_RTC, sizeof(htee_rtc_time), X::None, 0},
    {Family::Sys, HTEE_SYS_WRITE_RTC, sizeof(htee_rtc_time), X::None, 0},
    {Family::Sys, HTEE_SYS_GET_CELLINFO_BUFFER, sizeof(htee_cellinfo_buffer), X::None, 0},
    {Family::Sys, HTEE_SYS_SET_UART, 4, X::None, 0},
    {Family::Sys, HTEE_SYS_DUMP_APP_MMU, 0, X::Null_record, 0},
    {Family::Sys, HTEE_SYS_DUMP_KERNEL_HEAP, 0, X::Null_record, 0},
    {Family::Sys, HTEE_SYS_DUMP_RAM_USAGE, 0, X::Null_record, 0},
    {Family::Sys, HTEE_SYS_ACQUIRE_NAMED_SHM, sizeof(htee_named_shm_req), X::None, 0},
    {Family::Sys, HTEE_SYS_RELEASE_NAMED_SHM, sizeof(htee_named_shm_req), X::None, 0},
    {Family::Sys, HTEE_SYS_EFUSE_SBC_ENABLED, 4, X::None, 0},
    {Family::Sys, HTEE_SYS_EFUSE_PUBK_HASH_CMP, sizeof(htee_efuse_hash_req), X::None, 0},
    {Family::Sys, HTEE_SYS_DEVAPC_IMGSENSOR, sizeof(htee_devapc_req), X::None, 0},
    {Family::Sys, HTEE_SYS_DEVAPC_CAMERA_ISP, sizeof(htee_devapc_req), X::None, 0},
    {Family::Sys, HTEE_SYS_DEVAPC_VDEC, sizeof(htee_devapc_req), X::None, 0},
    {Family::Sys, HTEE_SYS_DEVAPC_VENC, sizeof(htee_devapc_req), X::None, 0},
    {Family::Sys, HTEE_SYS_DEVAPC_M4U, sizeof(htee_devapc_req), X::None, 0},
    {Family::Sys, HTEE_SYS_MMAP_VQ_REGION, 24, X::None, 0},
    {Family::Sys, HTEE_SYS_QUERY_STATIC_SECMEM, 24, X::None, 0},
    {Family::Sys, HTEE_SYS_SECURE_IO, 16, X::None, 0},
    // family 7
    {Family::Mm, HTEE_MM_MMAP_REGION, Mm, X::None, 0},
    {Family::Mm, HTEE_MM_UNMAP_REGION, Mm, X::None, 0},
    {Family::Mm, HTEE_MM_VA_TO_PA, Mm, X::None, 0},
    {Family::Mm, HTEE_MM_CLEAN_DCACHE_ALL, Mm, X::None, 0},
    {Family::Mm, HTEE_MM_CLEAN_INVAL_DCACHE_ALL, Mm, X::None, 0},
    {Family::Mm, HTEE_MM_CLEAN_DCACHE_RANGE, Mm, X::None, 0},
    {Family::Mm, HTEE_MM_CLEAN_INVAL_DCACHE_RANGE, Mm, X::None, 0},
    {Family::Mm, HTEE_MM_UNMAP_VQ_REGION, Mm, X::None, 0},
    {Family::Mm, HTEE_MM_DMA_PREPARE_TEST, Mm, X::None, 0},
    // family 8
    {Family::Api, SESSION_CREATE, Sess, X::None, 0},
    {Family::Api, SESSION_CLOSE, Sess, X::None, 0},
    {Family::Api, SESSION_REG_RSC, Sess, X::None, 0},
    {Family::Api, SESSION_UNREG_RSC, Sess, X::None, 0},
    {Family::Api, SESSION_GET_OBJ, Sess, X::None, 0},
    {Family::Api, SESSION_PUT_OBJ, Sess, X::None, 0},
    {Family::Api, SESSION_GET_CB_NUM, Sess, X::None, 0},
    {Family::Api, SESSION_GET_CBS, Session_cbs_head, X::Get_cbs, 0},
    {Family::Api, MUTEX_CREATE, Sync, X::None, 0},
    {Family::Api, MUTEX_LOCK, Sync, X::None, 0},
    {Family::Api, MUTEX_UNLOCK, Sync, X::None, 0},
    {Family::Api, MUTEX_TRYLOCK, Sync, X::None, 0},
    {Family::Api, SEMA_CREATE, Sync, X::None, 0},
    {Family::Api, SEMA_DESTROY, Sync, X::None, 0},
    {Family::Api, SEMA_DOWN, Sync, X::None, 0},
    {Family::Api, SEMA_UP, Sync, X::None, 0},
    {Family::Api, SEMA_GET, 24, X::None, 0},
    {Family::Api, EVENT_NEW, Sync, X::None, 0},
    {Family::Api, EVENT_SIGNAL, Sync, X::None, 0},
    {Family::Api, HTEE_THREAD_DUMP_ALL, 8, X::None, 0},
    {Family::Api, HA_CREATE, sizeof(htee_ha_create_req), X::None, 0},
    {Family::Api, HA_START, sizeof(htee_ha_start_req), X::None, 0},
    {Family::Api, HA_UNLOAD, sizeof(htee_ha_unload_req), X::None, 0},
    {Family::Api, REE_ONGOING, 4, X::None, 0},
    {Family::Api, REE_ARRIVAL, 0, X::Null_record, 0},
    // family 9
    {Family::Mem, HTEE_MEM_SECUREMEM_ALLOC, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SECUREMEM_REF, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SECUREMEM_UNREF, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SECUREMEM_QUERY, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SHAREDMEM_REG, Mem, X::Pages, uint32_t(Page)},
    {Family::Mem, HTEE_MEM_SHAREDMEM_UNREG, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SHAREDMEM_QUERY, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SET_EXTRA_INFO, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_GET_EXTRA_INFO, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SECUREMEM_ZALLOC, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_APPEND_MULTICHUNK, Mem, X::Pages, uint32_t(Page)},
    {Family::Mem, HTEE_MEM_APPEND_MULTICHUNK_ION, Mem, X::Pages, uint32_t(Ion_page)},
    {Family::Mem, HTEE_MEM_RELEASE_CHUNKMEM, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_RELEASE_CHUNKMEM_ION, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SECUREMULTICHUNKMEM_ALLOC, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SECUREMULTICHUNKMEM_ZALLOC, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SECUREMULTICHUNKMEM_REF, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SECUREMULTICHUNKMEM_UNREF, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SECUREMULTICHUNKMEM_QUERY, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_QUERY_SECUREMEM_INFO, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_QUERY_ION_HANDLE, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_SECUREMEM_ALLOC_WITH_TAG, Mem, X::Tag, 0},
    {Family::Mem, HTEE_MEM_SECUREMEM_ZALLOC_WITH_TAG, Mem, X::Tag, 0},
    {Family::Mem, HTEE_MEM_QUERY_CHM_PA, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_QUERY_COPY_PERMISSION, Mem, X::None, 0},
    {Family::Mem, HTEE_MEM_CONFIG_CHUNKMEM_INFO, Mem, X::None, 0},
};

}  // namespace

// Finds the row by comparing both numbers. For example, Family::Sys with HTEE_SYS_SET_UART yields
// a row with a 4-byte record and no further buffers. The pointer refers to the static table, so
// the caller must not free it and may keep it.
const Ioctl_shape *ioctl_shape(uint32_t family, uint32_t op) {
  // The family has to match too, because an operation number is only looked up within its own
  // family. The scan stops at the first match, so a second row for the same pair would never be
  // used.
  for (const Ioctl_shape &s : Shapes)
    if (s.family == family && s.op == op) return &s;
  // There is no default shape: callers must test for null before reading a size, and a new
  // operation stays unknown until it has a row in Shapes.
  return nullptr;
}

}  // namespace fwk
