// The TA task: its slots, its kernel objects and registrations, the parent
// protocol, terminate and the exit wait.
#include "app_task.h"

#include <condition_variable>
#include <cstring>
#include <set>
#include <string>

#include "ese_capgrant.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/stream.h"
#include "kern/task.h"
#include "ta_caps.h"
#include "wy_log.h"
#include "wy_sst.h"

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

// Tasks whose registrations are not undone yet, by UUID.
struct Pending_registrations {
  std::mutex lock;  // guards uuids, waiting and every task's registrations_pending_
  std::condition_variable done;
  std::multiset<std::string> uuids;
  unsigned waiting = 0;
};

Pending_registrations &pending() {
  static auto *p = new Pending_registrations;  // lives as long as the program
  return *p;
}

std::string uuid_key(const TEE_UUID &u) { return std::string(reinterpret_cast<const char *>(&u), sizeof(u)); }

}  // namespace

void create_object(kern::Cap_idx factory, kern::Msg_tag tag, kern::Cap_idx slot, const char *text) {
  kern::Msg_tag t;
  {
    kern::Rcv_scope rcv({slot});
    t = kern::ipc_call(factory, tag);
  }
  if (t.has_error()) throw Runtime_error{kern::ipc_error_result(kern::utcb()->error), text};
  if (t.label < 0) throw Runtime_error{long(t.label), text};
}

App_task::App_task(Server &server) : registry_(*server.registry()) {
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
    if (kern::cap_is_invalid(registry_.register_obj(this)))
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
  // Unregistered by terminate (perhaps by its own dispatch); a dispatch of
  // this task that still runs on the exception server ends before the
  // object goes.
  registry_.unregister_obj(this);
  ns_port.reset();
  mgr_port.reset();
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

namespace {

// A slot of the caller's own holding what `src` holds, or Cap_invalid.
kern::Cap_idx copy_slot(kern::Cap_idx src) {
  kern::Cap_idx c = kern::cap_alloc();
  if (kern::cap_is_invalid(c)) return c;
  if (!kern::cap_copy(c, src)) {
    kern::cap_free(c);
    return kern::Cap_invalid;
  }
  return c;
}

}  // namespace

kern::Cap_idx App_task::copy_ctrl_gate() const {
  std::lock_guard l(lock_);
  return terminated_ ? kern::Cap_invalid : copy_slot(ctrl_gate);
}

kern::Cap_idx App_task::copy_service_gate() const {
  std::lock_guard l(lock_);
  return terminated_ ? kern::Cap_invalid : copy_slot(service_gate);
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
  // (5) The TA's exit: no answer, the TA does not wait for one. A task
  // that is terminated already was killed by the loader, and this signal
  // is that kill's end (the platform reports every end): it keeps its state
  // and exit value. The choice is made under the lock that terminate's is.
  {
    std::lock_guard l(lock_);
    if (!terminated_) {
      exit_value_.store(value);
      set_state(Exited);
    }
  }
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
  registrations_undone();
  // (2) The task first: that ends the TA; then the TA's ports to "ta_ns"
  // and "ta_manager".
  {
    std::lock_guard l(lock_);
    release_slots();
  }
  ns_port.reset();
  mgr_port.reset();
  // (3) The memory allocator's notice of a terminated task.
  if (!kern::cap_is_invalid(mem_factory))
    kern::ipc_call(mem_factory, kern::Msg_tag(kern::Proto::Mem_alloc));
  // (4) Later messages to the task's gate find no object.
  bool reg;
  {
    std::lock_guard l(lock_);
    reg = std::exchange(registered_, false);
  }
  if (reg) registry_.unregister_obj(this);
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


// ---------------------------------------------------------------------------
// Kernel objects and registrations
// ---------------------------------------------------------------------------

void App_task::init_objects() {
  kern::Utcb *u = kern::utcb();
  // (1) The region map.
  u->mr[0] = uint64_t(kern::Proto::Rm);
  create_object(mem_factory, kern::Msg_tag(kern::Proto::Mem_factory, 1), rm_cap, "allocating new region map");
  // (2) The two gates the TA binds itself: unbound, no label.
  for (kern::Cap_idx gate : {ctrl_gate, service_gate}) {
    u->mr[0] = uint64_t(kern::Factory_type::Gate);
    create_object(kernel_factory, kern::Msg_tag(kern::Proto::Factory, 1), gate, "allocating new ipc gate");
  }
  // (3) The log, tagged with the manifest's log tag.
  {
    kern::Ipc_stream ios;
    ios.put<int64_t>(kern::Proto::Log);
    ios.put_string(cfg.log_tag, strnlen(cfg.log_tag, sizeof(cfg.log_tag)));
    ios.put_string("B", 1);
    create_object(mem_factory, ios.tag(kern::Proto::Mem_factory), log_cap, "allocating new log");
  }
  // (4) The scheduler proxy.
  u->mr[0] = uint64_t(kern::Proto::Scheduler);
  u->mr[1] = 0xA0;
  u->mr[2] = 0x90;
  create_object(mem_factory, kern::Msg_tag(kern::Proto::Mem_factory, 3), sched_cap, "allocating new scheduler");
  // (5)
  static_caps = find_static_caps(cfg.uuid);
  flag_caps = KtaLoader::flag_caps(cfg.ta_flags);
  // (6) A driver TA of another version than 2 is registered nowhere.
  bool driver = cfg.ta_type == TA_TYPE_DRIVER;
  if (driver && cfg.cfg_version != Ta_cfg_version_ext) return;
  // (7) Storage: the file client always, an RPMB client first when the TA
  // asks for RPMB storage.
  vfs_registered = true;
  if (cfg.rpmb_size == 0) {
    sst_register_client(cfg.uuid, SST_KIND_VFS, 0, service_gate, vfs_cap);
  } else {
    int rpmb = sst_register_client(cfg.uuid, SST_KIND_RPMB, cfg.rpmb_size, service_gate, rpmb_cap);
    rpmb_registered = rpmb >= 0;
    int vfs = sst_register_client(cfg.uuid, SST_KIND_VFS, 0, service_gate, vfs_cap);
    if (rpmb != 0 && vfs != 0) vfs_registered = rpmb_registered = false;
  }
  // (8) eSE.
  if (!driver && (cfg.ta_flags & TA_FLAG_ESE)) ese_allocated = alloc_ese_dyn_cap(&cfg.uuid, ese_cap) == 0;
  note_registrations();
}

void App_task::unregister_clients() {
  if (rpmb_registered) sst_unregister_client(cfg.uuid, SST_KIND_RPMB);
  if (vfs_registered) sst_unregister_client(cfg.uuid, SST_KIND_VFS);
  if (ese_allocated) free_ese_dyn_cap(&cfg.uuid);
}

void App_task::print_manifest() const {
  const TEE_UUID &u = cfg.uuid;
  const uint8_t *o = u.clockSeqAndNode;
  wy_pf_log_msg(WY_LOG_DEBUG, "uuid: %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X\n", u.timeLow,
                u.timeMid, u.timeHiAndVersion, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]);
  wy_pf_log_msg(WY_LOG_DEBUG, "log_tag: %.16s\n", cfg.log_tag);
  wy_pf_log_msg(WY_LOG_DEBUG, "ta_type: %u\n", cfg.ta_type);
  wy_pf_log_msg(WY_LOG_DEBUG, "ta_flags: %u\n", cfg.ta_flags);
  wy_pf_log_msg(WY_LOG_DEBUG, "ipc_buf_size: %u\n", cfg.ipc_buf_size);
  wy_pf_log_msg(WY_LOG_DEBUG, "rpmb_size: %u\n", cfg.rpmb_size);
}

// ---------------------------------------------------------------------------
// Instances of one UUID, one after the other
// ---------------------------------------------------------------------------

void App_task::note_registrations() {
  if (!vfs_registered && !rpmb_registered && !ese_allocated) return;
  Pending_registrations &p = pending();
  std::lock_guard l(p.lock);
  registrations_pending_ = true;
  p.uuids.insert(uuid_key(cfg.uuid));
}

void App_task::registrations_undone() {
  Pending_registrations &p = pending();
  std::lock_guard l(p.lock);
  if (!std::exchange(registrations_pending_, false)) return;
  p.uuids.erase(p.uuids.find(uuid_key(cfg.uuid)));
  p.done.notify_all();
}

void App_task::wait_unregistered(const TEE_UUID &uuid) {
  Pending_registrations &p = pending();
  std::unique_lock l(p.lock);
  std::string key = uuid_key(uuid);
  if (!p.uuids.count(key)) return;
  ++p.waiting;
  p.done.wait(l, [&] { return !p.uuids.count(key); });
  --p.waiting;
}

unsigned App_task::launches_waiting() {
  Pending_registrations &p = pending();
  std::lock_guard l(p.lock);
  return p.waiting;
}

}  // namespace KtaLoader
