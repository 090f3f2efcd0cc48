// The framework kernel's ioctl interface: families, operations and the
// argument records, as the kernel reads and answers them. The service API
// (htee_api) fills these records; the system-call library copies each record
// and every buffer it points to into the kernel's request, so the kernel
// never reads program memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fwk {

namespace Family {
constexpr uint32_t Sys = 6;  // HTEE_IOCTL_SYS
constexpr uint32_t Mm = 7;   // HTEE_IOCTL_MM
constexpr uint32_t Api = 8;  // HTEE_IOCTL_API
constexpr uint32_t Mem = 9;  // HTEE_IOCTL_MEM
}  // namespace Family

// The version text, NUL included, is at most this long; callers' buffers
// hold it.
constexpr uint32_t Version_max = 128;

}  // namespace fwk

// --- family 6 --------------------------------------------------------------------------

enum : uint32_t {
  HTEE_SYS_GET_VERSION = 1,
  HTEE_SYS_READ_RTC = 2,
  HTEE_SYS_WRITE_RTC = 3,
  HTEE_SYS_GET_CELLINFO_BUFFER = 4,
  HTEE_SYS_SET_UART = 5,
  HTEE_SYS_DUMP_APP_MMU = 6,
  HTEE_SYS_DUMP_KERNEL_HEAP = 7,
  HTEE_SYS_DUMP_RAM_USAGE = 8,
  HTEE_SYS_ACQUIRE_NAMED_SHM = 9,
  HTEE_SYS_RELEASE_NAMED_SHM = 10,
  HTEE_SYS_EFUSE_SBC_ENABLED = 12,
  HTEE_SYS_EFUSE_PUBK_HASH_CMP = 13,
  HTEE_SYS_DEVAPC_IMGSENSOR = 14,
  HTEE_SYS_DEVAPC_CAMERA_ISP = 15,
  HTEE_SYS_DEVAPC_VDEC = 16,
  HTEE_SYS_DEVAPC_VENC = 17,
  HTEE_SYS_DEVAPC_M4U = 18,
  HTEE_SYS_MMAP_VQ_REGION = 20,
  HTEE_SYS_QUERY_STATIC_SECMEM = 21,
  HTEE_SYS_SECURE_IO = 22,
};

// second, minute, hour, day of month, month 1-12, full year, three spare.
struct htee_rtc_time {
  uint32_t sec, min, hour, mday, mon, year;
  uint32_t spare[3];
};
static_assert(sizeof(htee_rtc_time) == 36);

struct htee_cellinfo_buffer {
  uint64_t unused;
  uint64_t chm_handle;
  uint64_t size;  // 0: the normal world has configured none
};
static_assert(sizeof(htee_cellinfo_buffer) == 24);

//  0: u64 cleared | 8: u32 size | 12: u32 cleared | 16: name[16] | 32: u64 va
struct htee_named_shm_req {
  uint64_t zero;
  uint32_t size;
  uint32_t zero2;
  char name[16];
  uint64_t va;
};
static_assert(sizeof(htee_named_shm_req) == 40);
static_assert(offsetof(htee_named_shm_req, name) == 16 && offsetof(htee_named_shm_req, va) == 32);

// Op 12: one u32 the kernel sets non-zero when secure boot is fused on.
// Op 13: the hash to compare with the fused key hash, zero-filled after its
// len bytes (len at most 32); the call succeeds only when they are equal.
constexpr uint32_t Efuse_hash_len = 32;
struct htee_efuse_hash_req {
  uint8_t hash[Efuse_hash_len];
  uint32_t len;
};
static_assert(sizeof(htee_efuse_hash_req) == 36 && offsetof(htee_efuse_hash_req, len) == 32);

struct htee_devapc_req {
  uint32_t enable;
  uint32_t index;  // camera ISP index of op 15; 0 otherwise
};
static_assert(sizeof(htee_devapc_req) == 8);

// Op 20: maps a block of the secure command-buffer pool into the program.
//  0: u64 pa | 8: u32 size | 12: u32 flags (0x8B for command blocks) | 16: u64 va out
struct htee_vq_region_req {
  uint64_t pa;
  uint32_t size;
  uint32_t flags;
  uint64_t va;
};
static_assert(sizeof(htee_vq_region_req) == 24 && offsetof(htee_vq_region_req, va) == 16);

// Op 21: where a static secure-memory pool lies.
//  0: u32 id (1 physical address, 4 IO virtual address) | 8: u64 address out | 16: u64 size out
enum : uint32_t { HTEE_SECMEM_ID_CMDQ_PA = 1, HTEE_SECMEM_ID_CMDQ_IOVA = 4 };
struct htee_secmem_info_req {
  uint32_t id;
  uint32_t pad;
  uint64_t addr;
  uint64_t size;
};
static_assert(sizeof(htee_secmem_info_req) == 24 && offsetof(htee_secmem_info_req, addr) == 8);

// Op 22: one 32-bit access to a secure-IO region (1 to 47).
//  0: u32 region | 4: u32 0 read, 1 write | 8: u32 offset | 12: u32 value in or out
enum : uint32_t { HTEE_SECIO_OP_READ = 0, HTEE_SECIO_OP_WRITE = 1 };
constexpr uint32_t Secio_max_region = 47, Secio_max_offset = 0x1EFFF;
struct htee_secio_req {
  uint32_t region;
  uint32_t op;
  uint32_t offset;
  uint32_t value;
};
static_assert(sizeof(htee_secio_req) == 16);

// --- family 7 --------------------------------------------------------------------------

enum : uint32_t {
  HTEE_MM_MMAP_REGION = 0,
  HTEE_MM_UNMAP_REGION = 1,
  HTEE_MM_VA_TO_PA = 2,
  HTEE_MM_CLEAN_DCACHE_ALL = 3,
  HTEE_MM_CLEAN_INVAL_DCACHE_ALL = 4,
  HTEE_MM_CLEAN_DCACHE_RANGE = 5,
  HTEE_MM_CLEAN_INVAL_DCACHE_RANGE = 6,
  HTEE_MM_UNMAP_VQ_REGION = 8,
  HTEE_MM_DMA_PREPARE_TEST = 9,
};

//  0: u64 pa | 8: u32 size | 12: u32 flags | 16: 16 zero bytes | 32: u64 va
struct htee_mm_req {
  uint64_t pa;
  uint32_t size;
  uint32_t flags;
  uint8_t zero[16];
  uint64_t va;
};
static_assert(sizeof(htee_mm_req) == 40);
static_assert(offsetof(htee_mm_req, flags) == 12 && offsetof(htee_mm_req, va) == 32);

// --- family 8 --------------------------------------------------------------------------

enum : uint32_t {
  SESSION_CREATE = 6,
  SESSION_CLOSE = 7,
  SESSION_REG_RSC = 8,
  SESSION_UNREG_RSC = 9,
  SESSION_GET_OBJ = 11,
  SESSION_PUT_OBJ = 12,
  SESSION_GET_CB_NUM = 13,
  SESSION_GET_CBS = 14,
  MUTEX_CREATE = 15,
  MUTEX_LOCK = 17,
  MUTEX_UNLOCK = 18,
  MUTEX_TRYLOCK = 19,
  SEMA_CREATE = 21,
  SEMA_DESTROY = 22,
  SEMA_DOWN = 23,
  SEMA_UP = 25,
  SEMA_GET = 27,
  EVENT_NEW = 28,
  EVENT_SIGNAL = 31,
  HTEE_THREAD_DUMP_ALL = 36,
  HA_CREATE = 37,
  HA_START = 38,
  HA_UNLOAD = 39,
  REE_ONGOING = 40,
  REE_ARRIVAL = 41,
};

constexpr uint32_t Session_name_len = 32;

//  0: u32 session | 4: u32 count | 8: u64 data or arg | 16: u64 callback
// 24: u32 unused  | 28: name[32], NUL-padded, maybe unterminated
struct htee_session_req {
  uint32_t session;
  uint32_t count;
  uint64_t data;
  uint64_t callback;
  uint32_t unused;
  char name[Session_name_len];
};
static_assert(offsetof(htee_session_req, data) == 8 && offsetof(htee_session_req, callback) == 16);
static_assert(offsetof(htee_session_req, name) == 28 && sizeof(htee_session_req) == 64);

// SESSION_GET_CBS: an 8-byte head {session, count}, then count entries.
struct htee_session_cb {
  uint64_t callback;
  uint64_t arg;
};
static_assert(sizeof(htee_session_cb) == 16);
constexpr uint32_t Session_cbs_head = 8;
// The most callbacks one session holds (and one SESSION_GET_CBS returns).
constexpr uint32_t Session_max_cbs = 4096;

// Hosted applications (HA_CREATE, HA_START, HA_UNLOAD).
//  0: u32 image chunk-memory handle in | 4: u32 HA handle out
//  8: u32 total stack size out | 12: u32 heap size out
struct htee_ha_create_req {
  uint32_t chm_handle;
  uint32_t ha_handle;
  uint32_t stack_size;
  uint32_t heap_size;
};
static_assert(sizeof(htee_ha_create_req) == 16 && offsetof(htee_ha_create_req, heap_size) == 12);

//  0: u32 image chunk-memory handle | 4: u32 HA handle
//  8: u32 stack chunk-memory handle | 12: u32 heap chunk-memory handle
struct htee_ha_start_req {
  uint32_t chm_handle;
  uint32_t ha_handle;
  uint32_t stack_chm_handle;
  uint32_t heap_chm_handle;
};
static_assert(sizeof(htee_ha_start_req) == 16 && offsetof(htee_ha_start_req, heap_chm_handle) == 12);

//  0: u32 HA handle
struct htee_ha_unload_req {
  uint32_t ha_handle;
};
static_assert(sizeof(htee_ha_unload_req) == 4);

//  0: u32 handle | 4: u32 result | 8: u32 value
struct htee_sync_req {
  uint32_t handle;
  uint32_t result;
  uint32_t value;
};
static_assert(sizeof(htee_sync_req) == 12);

// --- family 9 --------------------------------------------------------------------------

enum : uint32_t {
  HTEE_MEM_SECUREMEM_ALLOC = 1,
  HTEE_MEM_SECUREMEM_REF = 2,
  HTEE_MEM_SECUREMEM_UNREF = 3,
  HTEE_MEM_SECUREMEM_QUERY = 4,
  HTEE_MEM_SHAREDMEM_REG = 5,
  HTEE_MEM_SHAREDMEM_UNREG = 6,
  HTEE_MEM_SHAREDMEM_QUERY = 7,
  HTEE_MEM_SET_EXTRA_INFO = 8,
  HTEE_MEM_GET_EXTRA_INFO = 9,
  HTEE_MEM_SECUREMEM_ZALLOC = 11,
  HTEE_MEM_APPEND_MULTICHUNK = 13,
  HTEE_MEM_APPEND_MULTICHUNK_ION = 14,
  HTEE_MEM_RELEASE_CHUNKMEM = 15,
  HTEE_MEM_RELEASE_CHUNKMEM_ION = 16,
  HTEE_MEM_SECUREMULTICHUNKMEM_ALLOC = 17,
  HTEE_MEM_SECUREMULTICHUNKMEM_ZALLOC = 18,
  HTEE_MEM_SECUREMULTICHUNKMEM_REF = 19,
  HTEE_MEM_SECUREMULTICHUNKMEM_UNREF = 20,
  HTEE_MEM_SECUREMULTICHUNKMEM_QUERY = 21,
  HTEE_MEM_QUERY_SECUREMEM_INFO = 24,
  HTEE_MEM_QUERY_ION_HANDLE = 25,
  HTEE_MEM_SECUREMEM_ALLOC_WITH_TAG = 26,
  HTEE_MEM_SECUREMEM_ZALLOC_WITH_TAG = 27,
  HTEE_MEM_QUERY_CHM_PA = 29,
  HTEE_MEM_QUERY_COPY_PERMISSION = 30,
  HTEE_MEM_CONFIG_CHUNKMEM_INFO = 31,
};

//  0: u32 rid | 4: unused | 8: u32 size | 12: u32 align | 16: u32 handle
// 20: u32 chunk or ION handle | 24: u64 extra | 32: u64 address out
// 40: u32 remaining refs | 48: u64 pa or extra info | 56: u64 tag address in,
// copy-forbidden flag out | 64: u64 page-list address
struct htee_mem_req {
  uint32_t rid;
  uint32_t unused;
  uint32_t size;
  uint32_t align;
  uint32_t handle;
  uint32_t chunk;
  uint64_t extra;
  uint64_t addr;
  uint32_t refs;
  uint32_t unused2;
  uint64_t pa;
  uint64_t tag;
  uint64_t page_list;
};
static_assert(sizeof(htee_mem_req) == 72);
static_assert(offsetof(htee_mem_req, handle) == 16 && offsetof(htee_mem_req, extra) == 24);
static_assert(offsetof(htee_mem_req, addr) == 32 && offsetof(htee_mem_req, refs) == 40);
static_assert(offsetof(htee_mem_req, pa) == 48 && offsetof(htee_mem_req, tag) == 56);
static_assert(offsetof(htee_mem_req, page_list) == 64);

namespace fwk {
// Page units of the page lists: shared memory and ordinary chunk regions use
// 4 KiB pages, the ION form of a chunk region 2 MiB pages.
constexpr uint64_t Page = 4096;
constexpr uint64_t Ion_page = 0x200000;
// The longest tag string (NUL included) and page list the kernel takes.
constexpr uint32_t Max_tag = 64;
constexpr uint32_t Max_page_list = 65536;
}  // namespace fwk
