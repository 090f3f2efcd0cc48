// Secure monitor calls under "global_lock", and cache maintenance.
#include <cstdarg>
#include <cstdio>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "sys_cpu.h"
#include "sys_internal.h"
#include "wy_sys.h"

namespace wysys {

void print(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

bool task_call(uint64_t op, uint64_t arg, unsigned words, kern::Msg_tag *out) {
  kern::Utcb *u = kern::utcb();
  u->mr[0] = op;
  u->mr[1] = arg;
  *out = kern::ipc_call(kern::own_task(), kern::Msg_tag(kern::Proto::Task, words));
  return !out->has_error();
}

}  // namespace wysys

namespace {

constexpr int64_t Smc_label = -24;
constexpr unsigned Smc_words = 8;
constexpr unsigned Smc_min_reply_words = 4;

// "global_lock": a kernel semaphore; down is a call with label -20 and one
// word 0, up a send with label -1.
bool lock_down(kern::Cap_idx lock) {
  kern::utcb()->mr[0] = 0;
  kern::Msg_tag t = kern::ipc_call(lock, kern::Msg_tag(kern::Proto::Sem_down, 1));
  return !t.has_error() && t.label == 0;
}

void lock_up(kern::Cap_idx lock) {
  kern::ipc_send(lock, kern::Msg_tag(kern::Proto::Sem_up), kern::Timeout_zero);
}

enum class Line { Clean, Clean_invalidate };

void cache_range(uintptr_t start, uintptr_t end, Line op) {
  uint64_t line = uint64_t{4} << ((wysys::cpu::ctr_el0() >> 16) & 0xF);
  uint64_t from = start & ~(line - 1);
  uint64_t to = (uint64_t(end) + line - 1) & ~(line - 1);
  wysys::cpu::dsb_ish();
  for (uint64_t a = from; a < to; a += line) {
    if (op == Line::Clean)
      wysys::cpu::dc_cvac(a);
    else
      wysys::cpu::dc_civac(a);
  }
  wysys::cpu::dsb_ish();
}

}  // namespace

extern "C" int wy_sys_smc_call(uint32_t id, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t *out) {
  // (1) The lock, when the table has one. A down that fails is not an
  // owned lock: we neither call nor raise it.
  kern::Cap_idx lock = kern::get_cap("global_lock");
  bool locked = false;
  if (!kern::cap_is_invalid(lock) && kern::cap_valid(lock)) {
    if (!lock_down(lock)) return WY_SYS_ERR_SMC;
    locked = true;
  } else {
    wysys::print("failed to query 'global_lock'.");
  }

  // (2) The monitor.
  int r = WY_SYS_ERR_NO_SMC;
  kern::Cap_idx smc = kern::get_cap("arm_smc");
  if (!kern::cap_is_invalid(smc) && kern::cap_valid(smc)) {
    // (3) {id, a1, a2, a3, 0, 0, 0, 0}, no receive buffers, no time-out.
    kern::Utcb *u = kern::utcb();
    u->mr[0] = id;
    u->mr[1] = a1;
    u->mr[2] = a2;
    u->mr[3] = a3;
    for (unsigned i = 4; i < Smc_words; ++i) u->mr[i] = 0;
    kern::Msg_tag t = kern::ipc_call(smc, kern::Msg_tag(Smc_label, Smc_words));
    // (4) Label 0 and four words.
    if (!t.has_error() && t.label == 0 && t.words >= Smc_min_reply_words) {
      if (out) *out = uint32_t(u->mr[0]);
      r = WY_SYS_OK;
    } else {
      r = WY_SYS_ERR_SMC;
    }
  }

  // (5) Release what (1) took.
  if (locked) lock_up(lock);
  return r;
}

extern "C" void wy_sys_cache_clean(uintptr_t start, uintptr_t end) {
  cache_range(start, end, Line::Clean);
}

extern "C" void wy_sys_cache_flush(uintptr_t start, uintptr_t end) {
  cache_range(start, end, Line::Clean_invalidate);
}

extern "C" void wy_sys_cache_inv(uintptr_t start, uintptr_t end) {
  cache_range(start, end, Line::Clean_invalidate);
}
