// Fixtures of the loader's tests.
#include "loader_fixture.h"

#include "test_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "front_end.h"
#include "globals.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/mem.h"
#include "kern/task.h"
#include "kta_loader_protocol.h"
#include "kta_manager.h"
#include "launch.h"
#include "session.h"

namespace kta_test {

using KtaLoader::App_task;
using KtaLoader::Task_ref;

// ---------------------------------------------------------------------------
// Fake launch
// ---------------------------------------------------------------------------

TEE_UUID make_uuid(uint8_t last) {
  return TEE_UUID{0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, last}};
}

std::string uuid_key(const TEE_UUID &u) { return std::string(reinterpret_cast<const char *>(&u), 16); }

Fake_launcher &Fake_launcher::get() {
  static Fake_launcher *l = new Fake_launcher;  // lives as long as the process
  return *l;
}

Fake_launcher::Fake_launcher() {
  journal_ds_ = kern::cap_alloc();
  void *p = nullptr;
  if (kern::ds_alloc(journal_ds_, Fake_journal_size) < 0 ||
      kern::rm_attach(&p, Fake_journal_size, kern::Rm_flags::RW | kern::Rm_flags::Search, journal_ds_) < 0)
    abort();
  journal_ = static_cast<Fake_journal *>(p);
  KtaLoader::set_launch(launch);
}

void Fake_launcher::add(const Fake_ta &ta) {
  std::lock_guard l(lock_);
  tas_.push_back(ta);
}

int Fake_launcher::launches(const TEE_UUID &uuid) {
  std::lock_guard l(lock_);
  return launches_[uuid_key(uuid)];
}

void Fake_launcher::hold() {
  std::lock_guard l(lock_);
  held_ = true;
}

void Fake_launcher::release() {
  std::lock_guard l(lock_);
  held_ = false;
  cv_.notify_all();
}

int Fake_launcher::entered() {
  std::lock_guard l(lock_);
  return entered_;
}

void Fake_launcher::wait_entered(int n) {
  std::unique_lock l(lock_);
  cv_.wait(l, [&] { return entered_ >= n; });
}

std::vector<Fake_entry> Fake_launcher::entries(uint32_t instance) {
  std::vector<Fake_entry> v;
  uint32_t n = journal_->count.load();
  for (uint32_t i = 0; i < n && i < Fake_max_entries; ++i)
    if (journal_->entries[i].instance == instance) v.push_back(journal_->entries[i]);
  return v;
}

std::vector<uint32_t> Fake_launcher::ops(uint32_t instance) {
  std::vector<uint32_t> v;
  for (const Fake_entry &e : entries(instance)) v.push_back(e.op);
  return v;
}

App_task *Fake_launcher::task(uint32_t instance) {
  std::lock_guard l(lock_);
  auto it = tasks_.find(instance);
  return it == tasks_.end() ? nullptr : it->second.get();
}

uint32_t Fake_launcher::last_instance() {
  std::lock_guard l(lock_);
  return instances_;
}

Task_ref Fake_launcher::launch(const TEE_UUID &uuid) {
  Fake_launcher &fl = get();
  Fake_ta ta;
  uint32_t instance;
  {
    std::unique_lock l(fl.lock_);
    bool found = false;
    for (const Fake_ta &t : fl.tas_)
      if (memcmp(&t.uuid, &uuid, sizeof(uuid)) == 0) {
        ta = t;
        found = true;
      }
    ++fl.entered_;
    fl.cv_.notify_all();
    fl.cv_.wait(l, [&] { return !fl.held_; });
    if (!found) return Task_ref();
    ++fl.launches_[uuid_key(uuid)];
    instance = ++fl.instances_;
  }

  Task_ref task;
  try {
    task = Task_ref(new App_task(Global::exception_server));
  } catch (...) {
    return Task_ref();
  }
  App_task *t = task.get();
  if (kern::create_task(t->task_cap) < 0 || kern::create_gate(t->ctrl_gate) < 0 ||
      kern::create_gate(t->service_gate) < 0)
    return Task_ref();

  // The TA's table: "tee_server" (it binds the gate itself) and the journal.
  kern::Cap_idx srv_idx = kern::cap_from_slot(kern::Std_slot::First_name);
  kern::Cap_idx journal_idx = kern::cap_from_slot(kern::Std_slot::First_name + 1);
  kern::task_map(t->task_cap, t->ctrl_gate, srv_idx, kern::Rights::All);
  kern::task_map(t->task_cap, fl.journal_ds_, journal_idx, kern::Rights::RW);
  kern::task_map(t->task_cap, t->obj_cap(), kern::cap_from_slot(kern::Std_slot::Parent),
                 kern::Rights::RWS);
  std::vector<kern::Cap_entry> names(2);
  names[0] = {srv_idx, 0, {}};
  memcpy(names[0].name, "tee_server", 10);
  names[1] = {journal_idx, 0, {}};
  memcpy(names[1].name, "journal", 7);
  kern::task_set_names(t->task_cap, names);

  t->cfg.type = Ta_cfg_record_type;
  t->cfg.length = Ta_cfg_size_ext;
  t->cfg.cfg_version = Ta_cfg_version_ext;
  t->cfg.uuid = uuid;
  t->cfg.ta_type = ta.ta_type;
  t->cfg.ta_flags = ta.ta_flags;
  t->cfg.driver_id = ta.driver_id;
  // Its port to the TA manager, as every launched TA has; the fake TA does
  // not use it, a test may speak through it as that TA.
  try {
    t->mgr_port = KtaMgmt::Kta_manager_server::open_port(*t);
  } catch (...) {
    return Task_ref();
  }

  const char *b = getenv("WY_BUILD_DIR");
  std::string program = std::string(b ? b : ".") + "/bin/kta_fake_ta";
  std::vector<std::string> argv{"kta_fake_ta", "--instance", std::to_string(instance)};
  argv.insert(argv.end(), ta.args.begin(), ta.args.end());
  if (kern::task_start(t->task_cap, program, argv) < 0) return Task_ref();
  t->set_state(App_task::Running);
  if (ta.keep_task) {
    std::lock_guard l(fl.lock_);
    fl.tasks_[instance] = task;
  }
  return task;
}

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------

Test_pool &Test_pool::get() {
  static Test_pool *p = new Test_pool;
  return *p;
}

Test_pool::Test_pool() {
  void *p = ::mmap(nullptr, Pool_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  base_ = static_cast<uint8_t *>(p);
}

int Test_pool::map(uint64_t pa, uint32_t size, uint32_t, void **va) {
  if (pa != Pool_pa || size > Pool_size) return -3;
  *va = get().base_;
  return 0;
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

void uuid_to_octets(const TEE_UUID &u, uint64_t *a, uint64_t *b) {
  uint8_t o[16] = {uint8_t(u.timeLow >> 24), uint8_t(u.timeLow >> 16), uint8_t(u.timeLow >> 8),
                   uint8_t(u.timeLow),       uint8_t(u.timeMid >> 8),  uint8_t(u.timeMid),
                   uint8_t(u.timeHiAndVersion >> 8), uint8_t(u.timeHiAndVersion)};
  memcpy(o + 8, u.clockSeqAndNode, 8);
  memcpy(a, o, 8);
  memcpy(b, o + 8, 8);
}

Kta_msg_param value_param(uint64_t type, uint64_t a, uint64_t b) { return {type, a, b, 0}; }
Kta_msg_param tmem_param(uint64_t type, uint64_t pa, uint64_t size) { return {type, pa, size, 0}; }

std::vector<Kta_msg_param> open_meta(const TEE_UUID &ta, uint32_t login, const TEE_UUID &client) {
  Kta_msg_param p0{KTA_MSG_ATTR_META_VALUE_INPUT, 0, 0, 0};
  Kta_msg_param p1{KTA_MSG_ATTR_META_VALUE_INPUT, 0, 0, login};
  uuid_to_octets(ta, &p0.a, &p0.b);
  uuid_to_octets(client, &p1.a, &p1.b);
  return {p0, p1};
}

void put_msg(uint64_t pa, uint32_t cmd, uint32_t func, uint32_t session,
             const std::vector<Kta_msg_param> &params, int64_t num_params) {
  Kta_msg_arg h{};
  h.cmd = cmd;
  h.func = func;
  h.session = session;
  h.ret = Untouched;
  h.ret_origin = Untouched;
  h.num_params = num_params < 0 ? uint32_t(params.size()) : uint32_t(num_params);
  uint8_t *m = Test_pool::get().at(pa);
  memcpy(m, &h, sizeof(h));
  for (size_t i = 0; i < params.size(); ++i)
    memcpy(m + KTA_MSG_ARG_SIZE(i), &params[i], sizeof(Kta_msg_param));
}

Kta_msg_arg header(uint64_t pa) {
  Kta_msg_arg h;
  memcpy(&h, Test_pool::get().at(pa), sizeof(h));
  return h;
}

Kta_msg_param param(uint64_t pa, unsigned i) {
  Kta_msg_param p;
  memcpy(&p, Test_pool::get().at(pa) + KTA_MSG_ARG_SIZE(i), sizeof(p));
  return p;
}

int64_t request(uint64_t pa, unsigned h) {
  kern::Utcb *u = kern::utcb();
  u->mr[0] = KTA_HANDLER_CLIENT_REQUEST;
  u->mr[1] = pa;
  u->mr[2] = 0;
  kern::Msg_tag t =
      kern::ipc_call(Global::service_manager.handler(h)->gate(), kern::Msg_tag(0, 3));
  return t.has_error() ? kern::ipc_error_result(u->error) : t.label;
}

void loader_setup() {
  static bool done = [] {
    kern::set_time_scale(0.1);
    kern::kip_set_log_threshold(0);
    uint32_t ctx;
    if (KtaLoader::create_context(&ctx) != 0) abort();
    KtaLoader::set_default_context(ctx);
    Test_pool::get();
    KtaLoader::set_pool_map(Test_pool::map);
    KtaLoader::register_shm_pool(Test_pool::Pool_pa, Test_pool::Pool_size);
    Fake_launcher::get();
    return true;
  }();
  (void)done;
}

std::string capture_stdout(const std::function<void()> &f) { return kern::test::capture_stdout(f); }

}  // namespace kta_test
