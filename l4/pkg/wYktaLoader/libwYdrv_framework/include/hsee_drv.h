/* libwYdrv_framework: the driver TA's side of the driver command protocol
 * (drv_protocol.h) and the hsee driver API.
 *
 * A driver TA links the TA runtime libwYkta and this library. It supplies
 * only its manifest _ta_cfg (ta_type 1, a driver_id) and the record
 * hsee_drv_module with its callbacks; the five GlobalPlatform entry points
 * come from here:
 *
 *   TA_CreateEntryPoint       logs the module and calls init
 *   TA_OpenSessionEntryPoint  a client TA's session (its TEE_UUID in
 *                             parameter 0): the client's "ta_service" gate and
 *                             Usermap_dataspace, through which the driver maps
 *                             the client's buffers (hsee_map_user)
 *   TA_InvokeCommandEntryPoint the driver commands DRV_CMD_*
 *   TA_CloseSessionEntryPoint frees the session
 *   TA_DestroyEntryPoint      nothing
 *
 * Everything runs on the TA's main thread, one command at a time, except
 * the interrupt handler, which the interrupt thread runs.
 *
 * A session id handed to the callbacks is the low 32 bits of the session
 * record's address (0 for a command from the normal world). The session of
 * DRV_CMD_OPEN, DRV_CMD_IOCTL and DRV_CMD_CLOSE is the current session while
 * its callback runs and after, until another of these commands, a
 * DRV_CMD_NOTIFY_FROM_REE (no session) or the session's end. */
#ifndef HSEE_DRV_H
#define HSEE_DRV_H

#include <stddef.h>
#include <stdint.h>

#include "drv_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The driver's record, defined by the driver TA under this name. Each
 * callback may be null; the framework answers a command whose callback is
 * missing with TEE_ERROR_NOT_IMPLEMENTED (0xFFFF0009). */
struct hsee_drv_module {
  char name[32];
  uint32_t driver_id;
  int (*init)(struct hsee_drv_module *module);
  int (*invoke_command)(uint32_t session, uint32_t cmd, uint64_t arg);
  int (*ree_command)(uint32_t word, void *dci_buffer);
  int (*open_session)(uint32_t session, uint64_t param);
  int (*close_session)(uint32_t session);
};
extern struct hsee_drv_module hsee_drv_module;

/* One session per client TA (opaque to drivers). */
struct Driver_session;

/* --- interrupts -------------------------------------------------------------
 * One interrupt per driver. The handler runs on the interrupt thread at each
 * interrupt; when it returns 0 the interrupt is signalled to
 * hsee_wait_for_irq_complete. A signal that comes while nobody waits stays
 * pending (one at most) until the next wait. */
typedef int (*hsee_irq_handler_t)(uint32_t irq, void *data);

/* 0 (also for a second request, which does nothing), -1. */
int hsee_request_irq(uint32_t irq, hsee_irq_handler_t handler, uint32_t arg, uint32_t timeout_ms,
                     void *data);
/* The gateway's answer to the interrupt's release, or 0 when none is held. */
int hsee_free_irq(uint32_t irq);
/* 0 signalled; -2 time-out (the request's time-out, 500 ms when it was 0) or
 * IPC error; -3 no interrupt requested. */
int hsee_wait_for_irq_complete(void);

/* --- memory ------------------------------------------------------------------- */

#define HSEE_MAP_READABLE 0x01u
#define HSEE_MAP_WRITABLE 0x02u
#define HSEE_MAP_EXECUTABLE 0x04u /* not supported: logged, ignored */
#define HSEE_MAP_UNCACHED 0x08u
#define HSEE_MAP_UNCACHED2 0x10u
#define HSEE_MAP_NONSECURE 0x80u

/* Physical memory through the memory-map server: 0, -1. */
int hsee_mmap_region(uint64_t pa, void **va, uint32_t size, uint32_t flags);
int hsee_unmmap_region(void *va);

/* A buffer of the current session's client at its address client_va:
 * *out is where this driver reaches it (read-write when flags is 0 or has
 * HSEE_MAP_WRITABLE, else read-only); what the driver writes reaches the
 * client at hsee_unmap_user. 0, -1 (no current session, size 0, a range
 * that wraps, or the client's pages cannot be had). */
int hsee_map_user(void **out, uint64_t client_va, uint64_t size, uint32_t flags);
int hsee_unmap_user(void *va);

/* Physically contiguous memory: 0 and its address and physical address, or
 * libwYsys's error. Each allocation is freed by its own address. */
int hsee_continuous_mem_alloc(uint64_t size, void **va, uint64_t *pa);
int hsee_continuous_mem_free(void *va);

void *hsee_malloc(size_t size);
void *hsee_realloc(void *p, size_t size);
void hsee_free(void *p);
size_t hsee_strlen(const char *s);
void *hsee_memcpy(void *dst, const void *src, size_t n);
void *hsee_memset(void *dst, int c, size_t n);
/* Copies exactly n bytes, also past a terminating NUL, and adds none. */
char *hsee_strncpy(char *dst, const char *src, size_t n);

void hsee_clean_dcache_range(uintptr_t va, size_t size);
void hsee_clean_invalidate_dcache_range(uintptr_t va, size_t size);
void hsee_clean_dcache_all(void);
void hsee_clean_invalidate_dcache_all(void);

/* --- the normal world ------------------------------------------------------------ */

/* The DCI buffer the normal world registered, or null. */
void *hsee_get_ree_shared_msg(void);
void *get_dci_buf(void);
/* Tells the normal world's DCI handler that this driver has news: writes
 * its driver id in hex to the handler's file. 0, -1. */
int hsee_notify_ree(void);

/* A secure monitor call through libwYsys, under "global_lock". A driver
 * whose caller holds "global_lock" (an SPI transfer) must not make one: it
 * would wait for ever. */
int hsee_smc_call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t *out);

/* --- time and logs ------------------------------------------------------------------ */

void hsee_msleep(uint32_t ms);
/* out[0] seconds, out[1] milliseconds within the second, of the kernel's
 * clock. */
void hsee_get_system_time(uint32_t out[2]);
uint64_t hsee_drv_get_cntvct(void);
uint32_t hsee_drv_get_cntfrq(void);
void hsee_trace_start(const char *name);
void hsee_trace_end(void);
/* A line of at most 447 characters on standard output, enciphered by the
 * kernel when it offers log encryption; no level threshold. */
void hsee_printf_va(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* --- the framework's own state ------------------------------------------------------- */

struct Driver_session *get_current_driver_session(void);

/* The gateway's interrupt-state service: state 1 requested, 2 freed, 3
 * accepted. Returns 1 for a bad state or no service, 2 for a failed call,
 * else the service's u32 answer (0). */
uint32_t set_irq_state(int32_t irq, uint32_t state, uint32_t arg);

/* The interrupt library under the driver: an IRQ object bound to `irq` at
 * "icu" and a thread that calls handler(data) at each interrupt. */
struct Hsee_irq;
struct Hsee_irq *request_irq(uint32_t irq, void (*handler)(void *), void *data, uint32_t flags);
void release_irq(struct Hsee_irq *handle, uint32_t irq);
/* What the interrupt thread runs: the driver's handler, then the signal. */
void hsee_irq_handler(void *data);

#ifdef __cplusplus
}
#endif

#endif
