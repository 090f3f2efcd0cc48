// The driver's interrupt: the IRQ object at "icu", the interrupt library's
// thread, the signal to hsee_wait_for_irq_complete and the interrupt state
// the gateway reports to the secure monitor.
//
// An interrupt, numbered as its steps appear below:
//   (1) request: signal semaphore, handler stored, IRQ object bound, thread
//       started, state 1 reported;
//   (2) interrupt thread: the driver's handler, and on 0 the signal;
//   (3) wait on the main thread: takes the signal, or times out;
//   (4) free: thread stopped, object unbound, state 2 reported.
//
// The signal is a binary semaphore rather than a message to the main
// thread: the main thread spends its time in the TA runtime's open wait,
// which takes every message sent to the thread and drops what is not a
// request, so an interrupt that came while the driver was serving another
// command, or waiting for the next, would be lost. The semaphore keeps one
// signal until the next wait.
#include <cstdio>
#include <mutex>

#include "drv_internal.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "wy_log.h"
#include "wy_sys.h"
#include "wygate_services.h"

struct Hsee_irq {
  kern::Cap_idx obj;
  kern::Irq_request *req;
};

namespace {

// "icu" operations: {number, IRQ object as map item}.
constexpr uint64_t Icu_bind = 0;
constexpr uint64_t Icu_unbind = 1;
constexpr unsigned Irq_prio = 255;
// A wait's time-out when the request named none.
constexpr uint32_t Default_wait_ms = 500;
// The argument reported with the release.
constexpr uint32_t Free_arg = 255;
// The interrupt-state record: state, then the irq number and the argument
// as unaligned little-endian words.
constexpr uint8_t Irq_state_len = 9;

struct Irq_state {
  hsee_irq_handler_t handler = nullptr;
  uint32_t irq = 0;
  uint32_t timeout_ms = 0;
  Hsee_irq *handle = nullptr;
  kern::Cap_idx signal = kern::Cap_invalid;  // binary semaphore: one pending signal
};

std::mutex g_lock;  // guards g_irq (the interrupt thread reads it)
Irq_state g_irq;

long icu_call(kern::Cap_idx icu, uint64_t op, uint32_t irq, kern::Cap_idx obj) {
  kern::Utcb *u = kern::utcb();
  u->mr[0] = op;
  u->mr[1] = irq;
  kern::put_cap_item(2, obj, kern::Rights::RWS, kern::Rights::Obj_all);
  kern::Msg_tag t = kern::ipc_call(icu, kern::Msg_tag(0, 2, 1));
  return t.has_error() ? kern::ipc_error_result(u->error) : long(t.label);
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

extern "C" {

HSEE_EXPORT uint32_t set_irq_state(int32_t irq, uint32_t state, uint32_t arg) {
  if (state < IRQ_STATE_SET_FIQ || state > IRQ_STATE_TRIGGER_SGI) {
    WY_LOG_ERR("unsupported state %d\n\n", int(state));
    return 1;
  }
  wy_cap_t cap;
  if (wy_sys_cap_get("wygate_irq_state", &cap) != 0) {
    WY_LOG_ERR("can not find cap [%s]\n\n", "wygate_irq_state");
    return 1;
  }
  wy_sys_ipc_msg msg{};
  msg.data_len = Irq_state_len;
  msg.data[0] = uint8_t(state);
  put_le32(msg.data + 1, uint32_t(irq));
  put_le32(msg.data + 5, arg);
  if (int r = wy_sys_ipc_call(cap, &msg, WY_SYS_IPC_TIMEOUT_NEVER)) {
    WY_LOG_ERR("ipc communiction fail [error code %d]\n\n", r);
    return 2;
  }
  // The service's u32 answer (docs/sys-ipc-record.md).
  return uint32_t(msg.data[0]) | uint32_t(msg.data[1]) << 8 | uint32_t(msg.data[2]) << 16 |
         uint32_t(msg.data[3]) << 24;
}

HSEE_EXPORT Hsee_irq *request_irq(uint32_t irq, void (*handler)(void *), void *data, uint32_t flags) {
  kern::Cap_idx obj = kern::cap_alloc();
  if (kern::cap_is_invalid(obj)) {
    WY_LOG_ERR("failed to allocate irq cap\n\n");
    return nullptr;
  }
  if (long r = kern::create_irq(obj); r < 0) {
    WY_LOG_ERR("failed(%d) to create irq object\n\n", int(r));
    kern::cap_free(obj);
    return nullptr;
  }
  kern::Cap_idx icu = kern::get_cap("icu");
  if (kern::cap_is_invalid(icu) || !kern::cap_valid(icu)) {
    WY_LOG_ERR("failed to get icu cap\n\n");
    kern::cap_free(obj);
    return nullptr;
  }
  if (long r = icu_call(icu, Icu_bind, irq, obj)) {
    WY_LOG_ERR("failed(%d) to create irq object\n\n", int(r));
    kern::cap_free(obj);
    return nullptr;
  }
  kern::Irq_request *req = kern::irq_request(obj, handler, data, Irq_prio, flags);
  if (!req) {
    WY_LOG_ERR("failed to request_irq\n\n");
    icu_call(icu, Icu_unbind, irq, obj);
    kern::cap_free(obj);
    return nullptr;
  }
  return new Hsee_irq{obj, req};
}

HSEE_EXPORT void release_irq(Hsee_irq *h, uint32_t irq) {
  if (!h) return;
  kern::Cap_idx icu = kern::get_cap("icu");
  if (kern::cap_is_invalid(icu) || !kern::cap_valid(icu)) {
    printf("Failed to get icu cap\n");
    return;
  }
  if (icu_call(icu, Icu_unbind, irq, h->obj) != 0) printf("Failed to unbind irq\n");
  kern::irq_release(h->req);  // the thread has ended when it returns
  kern::cap_free(h->obj);
  delete h;
}

// (2)
HSEE_EXPORT void hsee_irq_handler(void *data) {
  hsee_irq_handler_t handler;
  uint32_t irq;
  kern::Cap_idx signal;
  {
    std::lock_guard l(g_lock);
    handler = g_irq.handler;
    irq = g_irq.irq;
    signal = g_irq.signal;
  }
  if (!handler) {
    WY_LOG_ERR("no irq_handler registered \n\n");
    return;
  }
  int r = handler(irq, data);
  if (r != 0) {
    WY_LOG_ERR("irq handler returns %d\n\n", r);
    return;
  }
  if (long e = kern::sem_up(signal)) WY_LOG_ERR("failed(%d) to send irq signal\n\n", int(e));
}

// (1)
HSEE_EXPORT int hsee_request_irq(uint32_t irq, hsee_irq_handler_t handler, uint32_t arg,
                                 uint32_t timeout_ms, void *data) {
  kern::Cap_idx signal;
  {
    std::lock_guard l(g_lock);
    if (g_irq.handle || g_irq.handler) {
      WY_LOG_ERR("IRQ has already been requested\n\n");
      return 0;
    }
    signal = kern::cap_alloc();
    if (kern::cap_is_invalid(signal) || kern::create_semaphore(signal, 0, true) < 0) {
      if (!kern::cap_is_invalid(signal)) kern::cap_free(signal);
      WY_LOG_ERR("failed to request irq\n\n");
      return -1;
    }
    // Stored before the thread starts, so that its first interrupt finds
    // the handler.
    g_irq = {handler, irq, timeout_ms, nullptr, signal};
  }
  Hsee_irq *h = request_irq(irq, hsee_irq_handler, data, 0);
  if (!h) {
    WY_LOG_ERR("failed to request irq\n\n");
    {
      std::lock_guard l(g_lock);
      g_irq = {};
    }
    kern::cap_free(signal);
    return -1;
  }
  (void)set_irq_state(int32_t(irq), IRQ_STATE_SET_FIQ, arg);
  std::lock_guard l(g_lock);
  g_irq.handle = h;
  return 0;
}

// (4)
HSEE_EXPORT int hsee_free_irq(uint32_t irq) {
  Hsee_irq *h;
  {
    std::lock_guard l(g_lock);
    h = g_irq.handle;
    if (!h) return 0;
    g_irq.handle = nullptr;
  }
  release_irq(h, irq);  // not under the lock: the interrupt thread may want it
  kern::Cap_idx signal;
  {
    std::lock_guard l(g_lock);
    signal = g_irq.signal;
    g_irq = {};
  }
  kern::cap_free(signal);
  return int(set_irq_state(int32_t(irq), IRQ_STATE_SET_IRQ, Free_arg));
}

// (3)
HSEE_EXPORT int hsee_wait_for_irq_complete(void) {
  int result = 0;
  uint32_t ms = 0;
  kern::Cap_idx signal = kern::Cap_invalid;
  {
    std::lock_guard l(g_lock);
    if (!g_irq.handle) {
      result = -3;
    } else {
      if (g_irq.timeout_ms == 0) g_irq.timeout_ms = Default_wait_ms;
      ms = g_irq.timeout_ms;
      signal = g_irq.signal;
    }
  }
  if (result == 0 && (kern::cap_is_invalid(signal) || !kern::cap_valid(signal))) {
    WY_LOG_ERR("Invalid cap\n\n");
    result = -3;
  }
  if (result == 0) {
    long e = kern::sem_down(signal, kern::timeout_us(uint64_t(ms) * 1000));
    if (e != 0) {
      WY_LOG_ERR("IPC error %02x\n\n", unsigned(kern::ipc_error_result(0) - e));
      result = -2;
    }
  }
  if (result != 0) WY_LOG_ERR("failed(%d) to wait irq complete\n\n", result);
  return result;
}

}  // extern "C"
