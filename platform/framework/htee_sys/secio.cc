// Family 6 op 22 (secure IO) answered in the program: the engine model that
// fwkernel hosts keeps its register file in a window of shared memory (a
// device page of the physical map, hw/gce_model.h). The first access goes to
// the kernel, which makes the model; the library then maps the window and
// answers every later access itself, with the kernel's checks: a read is the
// window's word, a write is stored there and queued for the model, whose
// doorbell it rings. A read while writes wait for the model first lets the
// model run, so a poll loop sees what the writes set going.
#include "secio.h"

#include <sched.h>

#include <atomic>
#include <mutex>

#include "hw/doorbell.h"
#include "hw/gce_model.h"

namespace fwk {

namespace {

std::atomic<int> g_state{0};  // 0 not tried, 1 mapped, 2 none
std::atomic<hw::Gce_window *> g_window{nullptr};
std::mutex g_ring_mu;  // guards the ring's head (the program's threads)
// Pauses a read spends waiting for the model before it yields (a few
// microseconds: about what the model's thread takes to wake).
constexpr int Spin_before_yield = 2000;

}  // namespace

bool secio_from_window(htee_secio_req *r, const Kernel_call &kernel, int *rc) {
  if (g_state.load() == 0) {
    *rc = kernel(Family::Sys, HTEE_SYS_SECURE_IO, r);
    htee_mm_req m{};
    m.pa = hw::Gce_window_pa;
    m.size = hw::Gce_window_bytes;
    m.flags = 0x83;
    bool mapped = kernel(Family::Mm, HTEE_MM_MMAP_REGION, &m) == 0 && m.va;
    if (mapped) g_window.store(reinterpret_cast<hw::Gce_window *>(uintptr_t(m.va)));
    g_state.store(mapped ? 1 : 2);
    return true;
  }
  hw::Gce_window *w = g_window.load();
  if (g_state.load() != 1 || !w) return false;
  if (r->offset > Secio_max_offset || r->offset % 4 || r->region < 1 || r->region > Secio_max_region ||
      __atomic_load_n(&w->fail, __ATOMIC_ACQUIRE)) {
    *rc = Err::Invalid_args;
    return true;
  }
  const bool write = r->op == HTEE_SECIO_OP_WRITE;
  // A read while writes wait: the model is given a moment, then the CPU.
  auto pending = [w] { return __atomic_load_n(&w->tail, __ATOMIC_ACQUIRE) != __atomic_load_n(&w->head, __ATOMIC_ACQUIRE); };
  if (!write && pending()) {
    for (int i = 0; i < Spin_before_yield && pending(); ++i) __builtin_ia32_pause();
    if (pending()) sched_yield();
  }
  uint32_t v = r->value;
  if (hw::gce_window_access(w, r->region, write, r->offset, &v) != 0) {
    *rc = Err::Invalid_args;
    return true;
  }
  if (write) {
    std::lock_guard l(g_ring_mu);
    uint32_t head = w->head;
    while (head - __atomic_load_n(&w->tail, __ATOMIC_ACQUIRE) >= hw::Gce_window::Ring) {
      hw::doorbell_ring(&w->doorbell);
      sched_yield();
    }
    w->ring[head % hw::Gce_window::Ring] = {r->region, r->offset, v, 0};
    __atomic_store_n(&w->head, head + 1, __ATOMIC_RELEASE);
    hw::doorbell_ring(&w->doorbell);
  } else {
    r->value = v;
  }
  *rc = 0;
  return true;
}

}  // namespace fwk
