// libwYsys: the platform operations that servers, TAs and driver TAs would
// otherwise write against the kernel: secure monitor calls under the
// system-wide "global_lock", data-cache maintenance, capabilities,
// dataspace memory, a simple IPC record, busy-wait delays and a locked heap.
//
// Every function has C linkage; errors are small negative numbers.
#ifndef WY_SYS_H
#define WY_SYS_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A capability index: slot << 12; bit 11 set marks an invalid index.
typedef uint64_t wy_cap_t;
#define WY_CAP_INVALID_BIT 0x800u

// Results.
#define WY_SYS_OK 0
#define WY_SYS_ERR_NO_SLOT (-12)       // no capability slot, or an invalid dataspace
#define WY_SYS_ERR_NO_SMC (-17)        // no "arm_smc"
#define WY_SYS_ERR_SMC (-19)           // SMC or address translation failed
#define WY_SYS_ERR_NO_OUTPUT (-22)     // missing output pointer
#define WY_SYS_ERR_BAD_ARG (-101)
#define WY_SYS_ERR_BAD_CAP (-102)
#define WY_SYS_ERR_NOT_FOUND (-103)    // named capability not found
#define WY_SYS_ERR_IPC (-106)
#define WY_SYS_ERR_KERNEL (-107)       // the kernel refused a bind, create or mapping
#define WY_SYS_ERR_IPC_TIMEOUT (-113)

// ---------------------------------------------------------------------------
// The IPC record
// ---------------------------------------------------------------------------
//
// In the message registers (as wy_sys_ipc_call and wy_sys_ipc_send send it
// and wy_sys_ipc_wait_loop replies): byte 0 data_len, byte 1 cap_len, the
// data bytes from byte 2; as many words as those bytes need; the wait
// loop's capabilities follow as map items. The reply that wy_sys_ipc_call
// reads back into the record is described at wy_sys_ipc_call.
#define MAX_DATA_LEN 128
#define MAX_CAP_LEN 8

typedef struct wy_sys_ipc_msg {
  uint8_t data_len;  // at most MAX_DATA_LEN
  uint8_t cap_len;   // at most MAX_CAP_LEN
  uint8_t data[MAX_DATA_LEN];
  uint64_t caps[MAX_CAP_LEN];
} wy_sys_ipc_msg;

#ifdef __cplusplus
static_assert(offsetof(wy_sys_ipc_msg, data) == 2, "data after the two counts");
static_assert(offsetof(wy_sys_ipc_msg, caps) == 136, "capabilities naturally aligned");
static_assert(sizeof(wy_sys_ipc_msg) == 200, "record size");
#endif

// wy_sys_ipc_call time-outs.
#define WY_SYS_IPC_TIMEOUT_2S 2000u
#define WY_SYS_IPC_TIMEOUT_NEVER 0xFFFFFFFFu

// ---------------------------------------------------------------------------
// Secure monitor calls and caches
// ---------------------------------------------------------------------------

// Under "global_lock" (taken only when it is in the capability table): 0 and
// *out = the first result word; -17 no "arm_smc"; -19 the call, or taking
// the lock, failed.
int wy_sys_smc_call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t *out);

// Data-cache maintenance over the addresses [start, end).
void wy_sys_cache_clean(uintptr_t start, uintptr_t end);
void wy_sys_cache_flush(uintptr_t start, uintptr_t end);  // clean and invalidate
void wy_sys_cache_inv(uintptr_t start, uintptr_t end);    // as wy_sys_cache_flush

// ---------------------------------------------------------------------------
// Capabilities
// ---------------------------------------------------------------------------

int wy_sys_cap_verify(wy_cap_t cap);                 // 0 valid, -102
int wy_sys_cap_get(const char *name, wy_cap_t *out);  // 0, -101, -103
int wy_sys_cap_del(wy_cap_t cap);                     // unmapped everywhere, slot freed
wy_cap_t wy_sys_main_thread_cap_get(void);

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// A dataspace of `size` rounded down to 4 KiB (contiguous and pinned when
// flag is 1), attached read-write.
int wy_sys_4k_mem_alloc(uint64_t size, void **va, uint32_t flag, wy_cap_t *ds);
int wy_sys_mem_alloc(uint64_t size, void **va, uint32_t flag, wy_cap_t *ds);
int wy_sys_4k_mem_free(wy_cap_t ds, void *va);
int wy_sys_mem_free(wy_cap_t ds, void *va);

int wy_sys_shared_mem_map(wy_cap_t ds, void **va, uint64_t *size);
int wy_sys_shared_mem_unmap(wy_cap_t ds, void *va);

// Physically contiguous memory, attached uncached, with its physical address.
int wy_sys_continuous_mem_alloc(uint64_t size, wy_cap_t *ds, void **va, uint64_t *pa);
int wy_sys_phy_mem_alloc(uint64_t size, wy_cap_t *ds, void **va, uint64_t *pa);
int wy_sys_continuous_mem_free(wy_cap_t ds, void *va);
int wy_sys_phy_mem_free(wy_cap_t ds, void *va);

int wy_sys_virt_to_phys(void *va, uint64_t *pa);  // 0, -22, -19
void wy_sys_l4_touch_rw(void *va, uint64_t size);

// Device registers: readable, writable, uncached, secure (libwYmap). 0, -107.
int wy_sys_phy_iomem_map(uint64_t pa, uint32_t size, void **va);
int wy_sys_phy_iomem_unmap(void *va);

// The C library's heap under one process-wide lock.
void *wy_sys_malloc(size_t size);
void *wy_sys_realloc(void *p, size_t size);
void wy_sys_free(void *p);

size_t wy_sys_strlen(const char *s);
// Returns null only when both pointers are null (and then copies nothing).
void *wy_sys_memcpy(void *dst, const void *src, size_t n);
void *wy_sys_memset(void *dst, int c, size_t n);

// Formats into a cleared 200-byte buffer and prints it; 0.
int wy_sys_log_va(const char *fmt, va_list ap);

// ---------------------------------------------------------------------------
// Delays and time-outs
// ---------------------------------------------------------------------------

// Busy-wait on the kernel's counter; 0 returns at once.
void wy_sys_msleep(uint32_t ms);
void wy_sys_usleep(uint32_t us);

// The IPC time-out pair for ms milliseconds: send time-out in bits 16-31,
// receive time-out in bits 0-15, each in the kernel's encoding.
uint32_t wy_util_micros2l4to(uint32_t ms);

// ---------------------------------------------------------------------------
// IPC
// ---------------------------------------------------------------------------

// Calls `cap` with the record's image, label 0, waiting without limit
// (WY_SYS_IPC_TIMEOUT_NEVER) or at most 2 s (WY_SYS_IPC_TIMEOUT_2S).
// 0, -101, -102, -106, -113 (time-out).
//
// On success the reply is read back into the record: data_len and cap_len
// are 0, and `data` holds the reply's data bytes (zeros past them). A reply
// is read as {u8 length, u8 capability count, two bytes of padding, data
// from byte 4}: the form of a reply record whose data opens with a naturally
// aligned u32, as the gateway's interrupt-state service answers.
int wy_sys_ipc_call(wy_cap_t cap, wy_sys_ipc_msg *msg, uint32_t timeout);
// Sends the record's image without waiting for a reply. 0, -101, -102, -106.
int wy_sys_ipc_send(wy_cap_t cap, wy_sys_ipc_msg *msg, uint32_t timeout);
// Open wait. The received words stay in the message registers. 0, -101, -106.
int wy_sys_ipc_wait(uint32_t timeout, wy_sys_ipc_msg *msg, uint64_t *label);
// Serves the calling thread's gates for ever: handler(label >> 2, reply)
// fills the reply record; a nonzero result sends no reply.
void wy_sys_ipc_wait_loop(int (*handler)(uint64_t label, wy_sys_ipc_msg *reply))
    __attribute__((noreturn));

int wy_sys_ipc_gate_bind(wy_cap_t gate, wy_cap_t thread, uint64_t label);      // 0, -102, -107
int wy_sys_ipc_gate_create(wy_cap_t thread, uint64_t label, wy_cap_t *gate);   // 0, -101, -102, -107

#ifdef __cplusplus
}
#endif

#endif
