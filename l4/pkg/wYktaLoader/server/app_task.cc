// The TA task: its slots, the parent protocol, terminate and the exit wait.
#include "app_task.h"

#include <cerrno>

#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/task.h"

namespace KtaLoader {

namespace {

kern::Cap_idx alloc_slot(const char *text) {
  kern::Cap_idx c = kern::cap_alloc();
  if (kern::cap_is_invalid(c)) throw Runtime_error{kern::Err::Nomem, text};
  return c;
}

void release(kern::Cap_idx &c) {
  if (kern::cap_is_invalid(c)) return;
  kern::cap_free(c);
  c = kern::Cap_invalid;
}

// The memory allocator serves as the TA's factory of region maps, logs and
// scheduler proxies when it answers the interface query for that protocol.
kern::Cap_idx mem_alloc_factory() {
  kern::utcb()->mr[0] = uint64_t(kern::Proto::Mem_factory);
  kern::Msg_tag t = kern::ipc_call(kern::mem_alloc(), kern::Msg_tag(kern::Proto::Meta, 1));
  return !t.has_error() && t.label > 0 ? kern::mem_alloc() : kern::Cap_invalid;
}

}  // namespace

App_task::App_task(Server &server) : server_(server) {
  sem_init(&exit_sem_, 0, 0);
  try {
    task_cap = alloc_slot("allocating task cap");
    thread_cap = alloc_slot("allocating thread cap");
    ctrl_gate = alloc_slot("allocating ipc gate cap");
    service_gate = alloc_slot("allocating ipc gate cap");
    rm_cap = alloc_slot("allocating region-map cap");
    log_cap = alloc_slot("allocating log cap");
    sched_cap = alloc_slot("allocating scheduler cap");
    vfs_cap = alloc_slot("allocating vfs cap");
    rpmb_cap = alloc_slot("allocating rpmb cap");
    ese_cap = alloc_slot("allocating ese cap");
    if (kern::cap_is_invalid(server_.registry()->register_obj(this)))
      throw Runtime_error{kern::Err::Nomem, "allocating ipc gate cap"};
  } catch (...) {
    release_slots();
    sem_destroy(&exit_sem_);
    throw;
  }
  registered_ = true;
  mem_factory = mem_alloc_factory();
  kernel_factory = kern::factory();
}

App_task::~App_task() {
  terminate();
  // Unregistered by terminate; a dispatch of this task that was already
  // running on the exception server must end before the object goes.
  server_.sync();
  release_slots();
  sem_destroy(&exit_sem_);
}

void App_task::get() {
  std::lock_guard l(lock_);
  ++refs_;
}

void App_task::put() {
  bool last;
  {
    std::lock_guard l(lock_);
    last = --refs_ == 0;
  }
  if (last) delete this;
}

kern::Cap_idx App_task::copy_ctrl_gate() const {
  std::lock_guard l(lock_);
  if (terminated_) return kern::Cap_invalid;
  kern::Cap_idx c = kern::cap_alloc();
  if (kern::cap_is_invalid(c)) return c;
  if (!kern::cap_copy(c, ctrl_gate)) {
    kern::cap_free(c);
    return kern::Cap_invalid;
  }
  return c;
}

bool App_task::terminated() const {
  std::lock_guard l(lock_);
  return terminated_;
}

kern::Msg_tag App_task::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  // (1) Protocol, (2) operation, (3) signal and value.
  if (tag.label != kern::Proto::Parent) return kern::Msg_tag(kern::Err::Badproto);
  uint32_t op = ios.get<uint32_t>();
  if (op != kern::Parent_op::Signal) return kern::Msg_tag(kern::Err::Nosys);
  uint64_t sig = ios.get<uint64_t>();
  uint64_t value = ios.get<uint64_t>();
  // (4)
  if (sig != kern::Parent_signal_exit) return kern::Msg_tag(0);
  // (5) The TA's exit: no answer, the TA does not wait for one.
  exit_value_.store(value);
  set_state(Exited);
  terminate();
  sem_post(&exit_sem_);
  return kern::no_reply();
}

void App_task::terminate() {
  {
    std::lock_guard l(lock_);
    if (terminated_) return;
    terminated_ = true;
  }
  // (1)
  unregister_clients();
  // (2) The task first: that ends the TA.
  {
    std::lock_guard l(lock_);
    release_slots();
  }
  // (3) The memory allocator's notice of a terminated task.
  if (!kern::cap_is_invalid(mem_factory))
    kern::ipc_call(mem_factory, kern::Msg_tag(kern::Proto::Mem_alloc));
  // (4) Later messages to the task's gate find no object.
  bool reg;
  {
    std::lock_guard l(lock_);
    reg = std::exchange(registered_, false);
  }
  if (reg) server_.registry()->unregister_obj(this);
}

int App_task::wait_exit() {
  for (int i = 0; i < Exit_wait_tries; ++i) {
    if (sem_trywait(&exit_sem_) == 0) return 0;
    kern::sleep_us(1000);
  }
  return Exit_wait_timed_out;
}

void App_task::release_slots() {
  release(task_cap);
  release(thread_cap);
  release(rm_cap);
  release(log_cap);
  release(sched_cap);
  release(ctrl_gate);
  release(service_gate);
  release(vfs_cap);
  release(rpmb_cap);
  release(ese_cap);
}

}  // namespace KtaLoader
