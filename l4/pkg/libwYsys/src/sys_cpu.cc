/*
 * Issues the Arm cache instructions, or elsewhere only a fence for the barrier, and records each
 * barrier and line operation in shared state under one lock. A barrier ends the current run: the
 * next line operation sets both the first and the last address, and later ones move only the last.
 */
#include "sys_cpu.h"

#include <atomic>
#include <mutex>

namespace wysys::cpu {
namespace {
std::mutex g_lock;  // guards g_rec
Record g_rec;
bool g_new_run = true;

void note_line(uint64_t va, uint64_t Record::*counter) {
  std::lock_guard l(g_lock);
  if (g_new_run) {
    g_rec.first = va;
    g_new_run = false;
  }
  g_rec.last = va;
  ++(g_rec.*counter);
}
}  // namespace

uint64_t ctr_el0() {
#if defined(__aarch64__)
  uint64_t v;
  asm volatile("mrs %0, ctr_el0" : "=r"(v));
  return v;
#else
  // The 4 in the field at bit 16 stands for 2^4 words of 4 bytes.
  return uint64_t{4} << 16;  // 64-byte lines
#endif
}

void dsb_ish() {
#if defined(__aarch64__)
  asm volatile("dsb ish" ::: "memory");
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  std::lock_guard l(g_lock);
  ++g_rec.dsb;
  g_new_run = true;
}

void dc_cvac(uint64_t va) {
#if defined(__aarch64__)
  asm volatile("dc cvac, %0" ::"r"(va) : "memory");
#endif
  note_line(va, &Record::cvac);
}

void dc_civac(uint64_t va) {
#if defined(__aarch64__)
  asm volatile("dc civac, %0" ::"r"(va) : "memory");
#endif
  note_line(va, &Record::civac);
}

Record record() {
  std::lock_guard l(g_lock);
  return g_rec;
}

void reset_record() {
  std::lock_guard l(g_lock);
  g_rec = Record{};
  g_new_run = true;
}

}  // namespace wysys::cpu
