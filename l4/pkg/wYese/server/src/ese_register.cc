// wYese: "ese_register", the loader's gate allocation, on the allocation
// thread (ese_capgrant.h has the wire layout).
#include <pthread.h>

#include <condition_variable>
#include <cstring>

#include "ese_capgrant.h"
#include "ese_server.h"
#include "kern/caps.h"
#include "kern/factory.h"
#include "wy_log.h"

namespace Ese {

namespace {

// The allocation thread's bind of "ese_register", told to main.
std::mutex g_bind_lock;  // guards g_bind
std::condition_variable g_bind_cv;
enum class Bind { Pending, Served, Failed } g_bind = Bind::Pending;

void tell_bind(Bind b) {
  {
    std::lock_guard l(g_bind_lock);
    g_bind = b;
  }
  g_bind_cv.notify_all();
}

}  // namespace

kern::Msg_tag ese_allocate_capability_server::dispatch(uint64_t, kern::Msg_tag, kern::Ipc_stream &ios) {
  // The label is not examined: u32 opcode at 0, the TEE_UUID at 8.
  uint32_t op = ios.get<uint32_t>();
  TEE_UUID uuid{};
  ios.get_record(&uuid, sizeof(uuid));
  switch (op) {
    case ESE_REGISTER_CAPABILITY:
      return register_ese_cap(uuid, ios);
    case ESE_UNREGISTER_CAPABILITY:
      return unregister_ese_cap(uuid, ios);
    default:
      return kern::Msg_tag(kern::Err::Nosys);
  }
}

kern::Msg_tag register_ese_cap(const TEE_UUID &uuid, kern::Ipc_stream &ios) {
  // (1)
  const uint8_t *o = uuid.clockSeqAndNode;
  wy_pf_log_msg(WY_LOG_INFO, "--->opcode=%d, uuid=%x-%x-%x-%x%x%x%x%x%x%x%x\n", int(ESE_REGISTER_CAPABILITY),
                uuid.timeLow, uuid.timeMid, uuid.timeHiAndVersion, o[0], o[1], o[2], o[3], o[4], o[5], o[6],
                o[7]);
  wy_pf_log_msg(WY_LOG_DEBUG, "ESE_REGISTER_CAPABILITY enter\n");
  ios.reset_out();
  // (2) One gate per UUID.
  kern::Cap_idx gate = kern::Cap_invalid;
  {
    std::lock_guard l(g_client_lock);
    if (ese_client_record *r = find_client_locked(uuid)) gate = r->cap;
  }
  if (!kern::cap_is_invalid(gate)) {
    wy_pf_log_msg(WY_LOG_INFO, "uuid has been created\n");
    ios.put_cap(gate, kern::Rights::RW, kern::Rights::Obj_c);
    return ios.tag(0);
  }
  // (3) A server object and its gate, bound to the main thread with the
  // object's address as label.
  auto *obj = new ese_server;
  gate = kern::cap_alloc();
  if (kern::cap_is_invalid(gate) ||
      kern::create_gate_bound(gate, main_thread(), reinterpret_cast<uint64_t>(obj)) < 0) {
    WY_LOG_ERR("Could not register service\n");
    if (!kern::cap_is_invalid(gate)) kern::cap_free(gate);
    delete obj;
    WY_LOG_ERR("register ese cap failed\n");
    return kern::Msg_tag(kern::Err::Noent);
  }
  // (4) The record, at the front of the client list.
  auto *rec = new ese_client_record{};
  rec->cap = gate;
  rec->obj = obj;
  rec->uuid = uuid;
  write_net_uuid(rec);
  obj->rec = rec;
  {
    std::lock_guard l(g_client_lock);
    insert_client_locked(rec);
  }
  wy_pf_log_msg(WY_LOG_INFO, "register_ese_cap success,cap=%x,obj=%x\n", unsigned(gate),
                unsigned(reinterpret_cast<uintptr_t>(obj)));
  // The holder may call and hand it on, never bind it (which would need
  // all object rights).
  ios.put_cap(gate, kern::Rights::RW, kern::Rights::Obj_c);
  return ios.tag(0);
}

kern::Msg_tag unregister_ese_cap(const TEE_UUID &uuid, kern::Ipc_stream &) {
  wy_pf_log_msg(WY_LOG_DEBUG, "ESE_UNREGISTER_CAPABILITY enter\n");
  kern::Cap_idx gate;
  bool busy;
  ese_client_record *rec;
  {
    std::lock_guard l(g_client_lock);
    rec = find_client_locked(uuid);
    if (!rec) return kern::Msg_tag(0);
    unlink_client_locked(rec);
    auto *s = static_cast<ese_server *>(rec->obj);
    gate = rec->cap;
    busy = s->busy;
    // A request of this TA runs on the main thread: it tears the rest down
    // when it ends.
    if (busy) s->dead = true;
  }
  // The gate goes at once, for every holder.
  kern::cap_free(gate);
  if (!busy) teardown(rec);
  wy_pf_log_msg(WY_LOG_INFO, "unregister_ese_cap success,cap=%x\n", unsigned(gate));
  return kern::Msg_tag(0);
}

void *ese_allocate_capability_thread(void *) {
  kern::Registry registry;
  static ese_allocate_capability_server server;
  if (kern::cap_is_invalid(registry.register_obj(&server, "ese_register"))) {
    WY_LOG_ERR("Couldn't register ese_register service !!!\n");
    tell_bind(Bind::Failed);
    return nullptr;
  }
  tell_bind(Bind::Served);
  registry.loop();
  return nullptr;
}

int start_ese_dynamic_alloc_cap() {
  pthread_t th;
  int r = pthread_create(&th, nullptr, ese_allocate_capability_thread, nullptr);
  if (r != 0) {
    WY_LOG_ERR("create ese_allocate_capability_thread failed!\n");
    return r;
  }
  pthread_detach(th);
  return 0;
}

bool ese_register_bound() {
  std::unique_lock l(g_bind_lock);
  g_bind_cv.wait(l, [] { return g_bind != Bind::Pending; });
  return g_bind == Bind::Served;
}

}  // namespace Ese
