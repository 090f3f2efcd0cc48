// The gateway's start-up and its two yield threads.
#include "gate_start.h"

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "gate_services.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "nq_dispatcher.h"
#include "nq_handlers.h"
#include "nq_irq.h"
#include "smc_call.h"
#include "start_gates.h"
#include "wy_log.h"
#include "wy_pf_mm.h"
#include "wygate_services.h"

const char nq_build_tag[NQ_BUILD_TAG_LEN + 1] =
    "wYgate host build: secure-world gateway of the notification queue; nq layout 1; commands 64 to 71";
static_assert(sizeof(nq_build_tag) == NQ_BUILD_TAG_LEN + 1, "the tag is 97 characters");

namespace {

// Flags of the queue's mapping: read-write, non-secure.
constexpr uint32_t Nq_map_flags = 5;
constexpr uint32_t Nq_workers = 4;

// The scheduler's request to run a thread (our layer's scheduler protocol):
// {op, priority, affinity granularity, offset, map} and the thread as item.
constexpr uint64_t Sched_op_run_thread = 1;
constexpr uint64_t Sched_largest_granularity = 63;

long ipc_result(kern::Msg_tag t) {
  return t.has_error() ? kern::ipc_error_result(kern::utcb()->error) : long(t.label);
}

// Priority 0 on all CPUs: one affinity bit at the largest granularity; the
// time quantum is the kernel's.
void run_at_idle_priority(kern::Cap_idx thread) {
  kern::Utcb *u = kern::utcb();
  u->mr[0] = Sched_op_run_thread;
  u->mr[1] = 0;
  u->mr[2] = Sched_largest_granularity;
  u->mr[3] = 0;
  u->mr[4] = 1;
  kern::put_cap_item(5, thread, kern::Rights::RWS);
  (void)kern::ipc_call(kern::scheduler(), kern::Msg_tag(kern::Proto::Scheduler, 5, 1));
}

void log_phase(int kind, uint64_t word, unsigned n) {
  if (kind == CORE_SERVICE) {
    if (word == CORE_SERVICE_FINISHED)
      wy_pf_log_msg(WY_LOG_DEBUG, "finished to start core service(num=%d)\n", int(n));
    else if (word == 0)
      wy_pf_log_msg(WY_LOG_DEBUG, "successed to start core service(num=%d)\n", int(n));
    else
      wy_pf_log_msg(WY_LOG_DEBUG, "failed to start core service(num=%d)\n", int(n));
  } else {
    if (word == CORE_TEE_FINISHED)
      wy_pf_log_msg(WY_LOG_DEBUG, "finished to start core tee(num=%d)\n", int(n));
    else if (word == 0)
      wy_pf_log_msg(WY_LOG_INFO, "successed to start core tee(num=%d)\n", int(n));
    else
      wy_pf_log_msg(WY_LOG_DEBUG, "skip to start core tee(num=%d)\n", int(n));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The start-up handshake
// ---------------------------------------------------------------------------

int start_core_service(int kind) {
  kern::Cap_idx goon = kern::get_cap("ned_goon_signal");
  if (kern::cap_is_invalid(goon) || !kern::cap_valid(goon)) {
    WY_LOG_ERR("failed to query 'ned_goon_signal' cap\n");
    return -1;
  }
  if (kind == CORE_TEE) boot_request_gate().take();  // until NQ_CMD_BOOT_TEE

  for (unsigned n = 1;; ++n) {
    // (1) Go on: the init program starts the next server.
    long err = ipc_result(kern::ipc_send(goon, kern::Msg_tag(0), kern::Timeout_never));
    if (err != 0) {
      WY_LOG_ERR("failed to l4_ipc_send (err=%d)\n", int(err));
      if (kind == CORE_SERVICE) return -2;
      continue;
    }
    // (3) That server's report, as the message service passes it on.
    uint64_t label = 0;
    err = ipc_result(kern::ipc_wait(&label, kern::timeout_rcv_us(Core_report_wait_us)));
    if (err != 0) {
      WY_LOG_ERR("failed to l4_ipc_wait (err=%d)\n", int(err));
      if (kind == CORE_SERVICE) return -2;
      continue;
    }
    // (4)
    uint64_t word = kern::utcb()->mr[0];
    log_phase(kind, word, n);
    if (kind == CORE_SERVICE) {
      if (word == CORE_SERVICE_FINISHED) return 0;
      if (word != 0) return -1;
    } else if (word == CORE_TEE_FINISHED) {
      boot_done_gate().release();  // NQ_CMD_BOOT_TEE is answered now
      return 0;
    }
  }
}

// ---------------------------------------------------------------------------
// Yield threads
// ---------------------------------------------------------------------------

void ree_yield_thread() {
  for (;;) {
    kern::sleep_ms(Ree_yield_period_ms);
    (void)do_smc_call(T_YIELD_TO_REE, nullptr, nullptr, nullptr);
  }
}

void ree_idle_yield_thread() {
  run_at_idle_priority(kern::thread_self());
  for (;;) {
    kern::sleep_ms(Ree_idle_yield_period_ms);
    (void)do_smc_call(T_YIELD_TO_REE, nullptr, nullptr, nullptr);
  }
}

// ---------------------------------------------------------------------------
// main
// ---------------------------------------------------------------------------

namespace {

// Steps 7 and 8: Nq_memory mapped and tagged; its address and size.
bool map_queue(uint8_t **nq, uint64_t *size) {
  uint64_t pa = 0, sz = 0;
  int r = do_smc_call(T_GET_NQ_MEMORY, nullptr, &pa, &sz);
  // A failed call hands out no block: nothing is mapped (no address 0),
  // and a block too small for the tag is not written past.
  if (r == 0 && sz < NQ_BUILD_TAG_OFFSET + NQ_BUILD_TAG_LEN) r = -3;
  void *va = nullptr;
  if (r == 0) r = wy_pf_mm_map(pa, uint32_t(sz), Nq_map_flags, &va);
  if (r < 0) {
    WY_LOG_ERR("failed to map queue memory(err=%d)\n", r);
    return false;
  }
  uint8_t *p = static_cast<uint8_t *>(va);
  uint32_t len = NQ_BUILD_TAG_LEN;
  memcpy(p, &len, sizeof(len));
  memcpy(p + NQ_BUILD_TAG_OFFSET, nq_build_tag, NQ_BUILD_TAG_LEN);
  *nq = p;
  *size = uint32_t(sz);
  return true;
}

int fail_start() {
  kern::sleep_ms(Boot_failed_delay_ms);
  (void)do_smc_call(T_BOOT_FAILED, nullptr, nullptr, nullptr);
  return 0;
}

}  // namespace

int gateway_main() {
  // The main thread takes the start-up words; its capability exists before
  // any report can come.
  set_report_thread(kern::thread_self());

  // (1)
  if (!init_start_gates()) {
    WY_LOG_ERR("failed to start service(err=%d)\n", -1);
    return fail_start();
  }
  // (2)
  int r = start_service();
  if (r < 0) {
    WY_LOG_ERR("failed to start service(err=%d)\n", r);
    return fail_start();
  }
  // (3) The first registration makes the dispatcher and its thread.
  register_handlers(Nq_dispatcher::instance());
  // (4)
  uint64_t irq = 0;
  if (do_smc_call(T_GET_NOTIFY_IRQ, &irq, nullptr, nullptr) != 0 || int32_t(irq) < 0) {
    WY_LOG_ERR("failed to acquire irqnum(num=%d)\n\n", int32_t(irq));
    return fail_start();
  }
  // (5)
  if (!register_irq(uint32_t(irq), nq_irq_handler, nullptr, 0)) {
    WY_LOG_ERR("failed to request irq(num=%d)\n\n", int32_t(irq));
    return fail_start();
  }
  // (6)
  r = start_core_service(CORE_SERVICE);
  if (r < 0) {
    WY_LOG_ERR("failed to start core service(1)(err=%d)\n", r);
    return fail_start();
  }
  // (7), (8)
  uint8_t *nq = nullptr;
  uint64_t size = 0;
  if (!map_queue(&nq, &size)) return fail_start();
  // (9)
  uint32_t region = uint32_t(nq_region_size(size));
  r = Nq_dispatcher::instance().init(Nq_workers, nq, region, nq + region, region, nq + 2 * region,
                                     region);
  if (r < 0) {
    WY_LOG_ERR("failed to initialize dispatch object(err=%d)\n", r);
    return fail_start();
  }
  // (10) Their results are not looked at: the queue serves without them.
  try {
    std::thread(ree_yield_thread).detach();
    std::thread(ree_idle_yield_thread).detach();
  } catch (const std::system_error &) {
  }
  // (11)
  (void)do_smc_call(T_GATEWAY_READY, nullptr, nullptr, nullptr);
  // (12)
  r = start_core_service(CORE_TEE);
  if (r < 0) {
    WY_LOG_ERR("failed to start core service(0)(err=%d)\n", r);
    return fail_start();
  }
  // (13) The other threads serve.
  for (;;) kern::ipc_sleep(kern::Timeout_never);
}
