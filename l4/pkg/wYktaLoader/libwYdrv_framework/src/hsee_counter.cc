// The generic timer of the driver libraries (hsee_counter.h).
#include "hsee_counter.h"

#include "kern/caps.h"
#include "kern/ipc.h"

namespace hsee {

namespace {

// Both outputs are cleared first, so that each early return leaves zeros.
void counter(uint64_t *count, uint32_t *freq) {
  *count = 0;
  *freq = 0;
  kern::Utcb *u = kern::utcb();
  u->mr[0] = kern::Task_op::Counter;
  kern::Msg_tag t = kern::ipc_call(kern::own_task(), kern::Msg_tag(kern::Proto::Task, 1));
  // Words 1 and 2 are read below, so a reply of fewer than three words counts as no answer, like
  // an error or a nonzero label.
  if (t.has_error() || t.label != 0 || t.words < 3) return;
  *count = u->mr[1];
  *freq = uint32_t(u->mr[2]);
}

}  // namespace

uint64_t cntvct() {
  uint64_t count;
  uint32_t freq;
  counter(&count, &freq);
  return count;
}

uint32_t cntfrq() {
  uint64_t count;
  uint32_t freq;
  counter(&count, &freq);
  return freq;
}

}  // namespace hsee
