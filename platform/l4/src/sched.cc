// The scheduler (a task's own, and the proxies a memory allocator makes for
// new tasks), answered in process.
//
// Protocol (ours): op 1 runs a thread, words {1, priority, affinity
// granularity, affinity offset, affinity map} and the thread as a map item.
// The host's scheduler does what a priority means to it: priority 0, the
// kernel's lowest, runs the thread under the host's idle policy, so that it
// gets the processor only when nothing else wants it; any other priority
// under the host's ordinary policy. The affinity is the host's business and
// is left alone. Only threads of this process are placed; any other request
// is answered 0 and changes nothing.
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal.h"

namespace kern {

namespace {

constexpr uint64_t Sched_op_run_thread = 1;

// The host's policy for a thread of this process; false when `tid` names
// no thread of it.
bool place(uint64_t tid, uint64_t priority) {
  if (tid == 0 || ::syscall(SYS_tgkill, ::getpid(), pid_t(tid), 0) != 0) return false;
  sched_param sp{};
  return ::sched_setscheduler(pid_t(tid), priority == 0 ? SCHED_IDLE : SCHED_OTHER, &sp) == 0;
}

struct Scheduler_obj : Kobj {
  Obj_type type() const override { return Obj_type::Scheduler; }
  Msg_tag invoke(Cap_idx, uint8_t, Msg_tag tag, Utcb *u, Timeout) override {
    if (tag.label != Proto::Scheduler || tag.words < 2 || u->mr[0] != Sched_op_run_thread ||
        tag.items < 1)
      return Msg_tag(0);
    uint64_t fp = u->mr[tag.words + 1];
    if (!Fpage::is_obj(fp)) return Msg_tag(0);
    Kobj_ptr t = cap_get(fp & ~uint64_t{0xFFF});
    if (t && t->type() == Obj_type::Thread) place(static_cast<Thread_obj &>(*t).tid, u->mr[1]);
    return Msg_tag(0);
  }
};

}  // namespace

Kobj_ptr make_scheduler() { return std::make_shared<Scheduler_obj>(); }

}  // namespace kern
