// Busy-wait delays on the kernel's counter, and time-out pairs.
#include <atomic>

#include "kern/ipc.h"
#include "kern/types.h"
#include "sys_internal.h"
#include "wy_sys.h"

namespace {

using u128 = unsigned __int128;

// The generic timer through the task protocol: count in word 1, frequency
// in word 2.
bool kernel_counter(uint64_t *count, uint64_t *freq) {
  kern::Msg_tag t;
  if (!wysys::task_call(kern::Task_op::Counter, 0, 1, &t) || t.label != 0 || t.words < 3)
    return false;
  *count = kern::utcb()->mr[1];
  *freq = kern::utcb()->mr[2];
  return true;
}

std::atomic<wysys::Counter_source> g_source{kernel_counter};

bool read_counter(uint64_t *count, uint64_t *freq) { return g_source.load()(count, freq); }

// Spins until `amount` units of 1/per_second seconds have passed. The
// products are formed in 128 bits, so no counter value can overflow them.
// A counter that cannot be read, or a frequency of 0, leaves nothing to
// wait on.
void spin(uint32_t amount, uint64_t per_second) {
  if (amount == 0) return;
  uint64_t count, freq;
  if (!read_counter(&count, &freq) || freq == 0) return;
  u128 start = u128(count) * per_second / freq;
  for (;;) {
    if (!read_counter(&count, &freq) || freq == 0) return;
    u128 now = u128(count) * per_second / freq;
    if (now >= start + amount) return;
  }
}

}  // namespace

void wysys::set_counter_source(Counter_source source) {
  g_source = source ? source : kernel_counter;
}

extern "C" void wy_sys_msleep(uint32_t ms) { spin(ms, 1000); }
extern "C" void wy_sys_usleep(uint32_t us) { spin(us, 1000000); }

extern "C" uint32_t wy_util_micros2l4to(uint32_t ms) {
  return kern::timeout_us(uint64_t(ms) * 1000);
}
