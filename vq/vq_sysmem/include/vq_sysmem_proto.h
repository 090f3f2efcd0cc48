// The ports and commands of the system and memory service vq_sysmem, shared
// by the service and its clients (the internal IPC client, the normal
// world's drivers).
//
// "com.halvorn.velquin.srv.sys" is the session broker; every handle the
// memory port "com.halvorn.velquin.srv.mem" hands out is a resource of the
// session named in the request's vq_msg, released when that session is
// closed through the broker.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char *SYSMEM_SYS_PORT = "com.halvorn.velquin.srv.sys";
constexpr const char *SYSMEM_MEM_PORT = "com.halvorn.velquin.srv.mem";

// --- "com.halvorn.velquin.srv.sys" ------------------------------------------------------
//   1 TZCMD_SYS_SESSION_CREATE  0x204  p0 memory input: the target port's name
//                                      (at most 32 bytes count); p1.a new session
//   2 TZCMD_SYS_SESSION_CLOSE   1      p0.a the session; p0.b the status
enum : uint32_t { TZCMD_SYS_SESSION_CREATE = 1, TZCMD_SYS_SESSION_CLOSE = 2 };

// --- "com.halvorn.velquin.srv.mem" ------------------------------------------------------
enum : uint32_t {
  TZCMD_MEM_SHAREDMEM_REG = 0,
  TZCMD_MEM_SHAREDMEM_UNREG = 1,
  TZCMD_MEM_SECUREMEM_ALLOC = 2,
  TZCMD_MEM_SECUREMEM_REF = 3,
  TZCMD_MEM_SECUREMEM_UNREF = 4,
  TZCMD_MEM_SECUREMEM_ZALLOC = 14,
  TZCMD_MEM_SECUREMEM_ALLOC_WITH_TAG = 17,
  TZCMD_MEM_SECUREMEM_ZALLOC_WITH_TAG = 19,
  TZCMD_MEM_APPEND_MULTI_CHUNKMEM = 23,
  TZCMD_MEM_RELEASE_CHUNKMEM = 24,
  TZCMD_MEM_SECUREMULTICHUNKMEM_ALLOC = 25,
  TZCMD_MEM_SECUREMULTICHUNKMEM_ZALLOC = 26,
  TZCMD_MEM_SECUREMULTICHUNKMEM_REF = 27,
  TZCMD_MEM_SECUREMULTICHUNKMEM_UNREF = 28,
  TZCMD_MEM_Query_IONHandle = 29,
  TZCMD_MEM_APPEND_MULTI_CHUNKMEM_ION = 31,
  TZCMD_MEM_RELEASE_CHUNKMEM_ION = 32,
  TZCMD_MEM_GET_VERSION = 33,
  TZCMD_MEM_CONFIG_CHUNKMEM_INFO_ION = 34,
  TZCMD_MEM_Query_SECUREMEM_INFO = 35,
  TZCMD_MEM_CopyShmtoChm = 36,
  TZCMD_MEM_CopyChmtoShm = 37,
  TZCMD_TEST_SCAMERA_CA_to_HA = 0x9001,
};

// The paramTypes of the commands (one byte per parameter, p0 lowest).
enum : uint32_t {
  SYSMEM_TYPES_ROUND = 0x3040404,     // 0, 23, 31: p0..p2 page lists, p3 {round, numOfPA or region id}
  SYSMEM_TYPES_ONE_VALUE = 0x1,       // 1, 3, 24, 27, 32; the broker's 2
  SYSMEM_TYPES_ALLOC = 0x20101,       // 2, 14, 25, 26, 34
  SYSMEM_TYPES_UNREF = 0x201,         // 4, 28, 29, 35
  SYSMEM_TYPES_TAGGED = 0x2040101,    // 17, 19
  SYSMEM_TYPES_VERSION = 0x5,         // 33
  SYSMEM_TYPES_COPY = 0x3010101,      // 36, 37
  SYSMEM_TYPES_SESSION_CREATE = 0x204,
};

// One element of a page list in a memory-input parameter: a physical address
// and a number of 4 KiB pages from it. A parameter of size s carries s / 12
// of them.
struct shm_pa_entry {
  uint32_t pa_hi;   // physical address bits 63..32
  uint32_t pa_lo;   // bits 31..0
  uint32_t pages;   // 4 KiB pages
};
static_assert(sizeof(shm_pa_entry) == 12);

// Registration rounds: round 0 announces the total page count (numOfPA, in
// 4 KiB pages) in p3.b, rounds 0, 1, 2, ... carry page lists, round -99 ends
// the registration with the region id in p3.b; the handle comes back in p3.a
// of its answer (0 when the registration failed).
constexpr uint32_t SYSMEM_ROUND_LAST = uint32_t(-99);
constexpr uint32_t SYSMEM_PAGE = 4096;
constexpr uint32_t SYSMEM_ION_PAGE = 0x200000;  // the page unit of command 31
// The most entries one round carries: a payload holds 1024 bytes.
constexpr uint32_t SYSMEM_ROUND_ENTRIES = 1024 / sizeof(shm_pa_entry);
// The registrations in progress at once (one per session).
constexpr uint32_t SYSMEM_REG_SLOTS = 10;

// The handle a failed allocation of commands 2, 14, 17 and 19 answers.
constexpr uint32_t SYSMEM_NO_HANDLE = 0xFFFFFFFF;
