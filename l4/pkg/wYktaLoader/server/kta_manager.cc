// The TA manager "ta_manager" and the TAs' ports to it.
#include "kta_manager.h"

#include <cstring>
#include <new>

#include "globals.h"
#include "kern/caps.h"
#include "kta.h"
#include "kta_manager_protocol.h"
#include "tee_result.h"
#include "wy_log.h"

namespace KtaMgmt {

namespace {

bool same_uuid(const TEE_UUID &a, const TEE_UUID &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// What the launch holds for the TA: the port, closed when the task's slots go.
class Port_handle : public KtaLoader::Task_port {
 public:
  Port_handle(Kta_manager_server &mgr, Kta_manager_port *port) : mgr_(mgr), port_(port) {}
  ~Port_handle() override { mgr_.close_port(port_); }
  kern::Cap_idx gate() const override { return port_->obj_cap(); }

 private:
  Kta_manager_server &mgr_;
  Kta_manager_port *port_;
};

// The listed agent of the sender's own task, with a reference; null when
// the task has no agent (any more).
wYkta *find_sender_get(const Kta_manager_port &sender) {
  wYkta *found = nullptr;
  Global::kta_list.walk([&](wYkta *a) {
    if (sender.names(*a) && a->get_live()) {
      found = a;
      return false;
    }
    return true;
  });
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------

bool Kta_manager_port::names(const wYkta &agent) const {
  return agent.task() == task_ && same_uuid(agent.key, uuid_);
}

kern::Msg_tag Kta_manager_port::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  Kta_manager_server &mgr = mgr_;
  kern::Msg_tag reply = mgr.dispatch(*this, tag, ios);
  // This port may be among those freed here: nothing of it is used after.
  mgr.reap();
  return reply;
}

Kta_manager_server &Kta_manager_server::instance() {
  static std::mutex lock;  // guards mgr
  static Kta_manager_server *mgr = nullptr;  // kept for the loader's life
  std::lock_guard l(lock);
  if (!mgr) {
    auto *m = new Kta_manager_server;
    try {
      m->server_ = new KtaLoader::Server;
    } catch (const KtaLoader::Runtime_error &) {
      delete m;
      throw KtaLoader::Runtime_error{kern::Err::Nomem, "creating the TA manager"};
    }
    mgr = m;
  }
  return *mgr;
}

std::unique_ptr<KtaLoader::Task_port> Kta_manager_server::open_port(const KtaLoader::App_task &task) {
  Kta_manager_server &mgr = instance();
  auto port = std::make_unique<Kta_manager_port>(mgr, task);
  auto handle = std::make_unique<Port_handle>(mgr, port.get());
  if (kern::cap_is_invalid(mgr.server_->registry()->register_obj(port.get()))) {
    handle.release();  // the port was never registered: it goes here
    throw KtaLoader::Runtime_error{kern::Err::Nomem, "allocating ipc gate cap"};
  }
  port.release();  // from now on freed by reap
  return handle;
}

void Kta_manager_server::close_port(Kta_manager_port *port) {
  server_->registry()->unregister_obj(port);
  std::lock_guard l(retired_lock_);
  retired_.push_back(port);
}

void Kta_manager_server::reap() {
  std::vector<Kta_manager_port *> gone;
  {
    std::lock_guard l(retired_lock_);
    gone.swap(retired_);
  }
  for (Kta_manager_port *p : gone) delete p;
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

kern::Cap_idx Kta_manager_server::answer_slot() {
  drop_answer();
  answer_ = kern::cap_alloc();
  return answer_;
}

void Kta_manager_server::drop_answer() {
  // The reply that carried it has been sent: the gate stays with its
  // receiver and with the loader's other slots.
  if (!kern::cap_is_invalid(answer_)) kern::cap_drop(answer_);
  answer_ = kern::Cap_invalid;
}

kern::Msg_tag Kta_manager_server::dispatch(const Kta_manager_port &sender, kern::Msg_tag,
                                           kern::Ipc_stream &ios) {
  drop_answer();
  // A message without words reads as operation 0.
  switch (ios.get<uint32_t>()) {
    case KTA_MGR_OPEN_BRIDGE: return open_bridge(sender, ios);
    case KTA_MGR_CLOSE_BRIDGE: return close_bridge(sender, ios);
    case KTA_MGR_QUERY_DRIVER_UUID: return query_driver_uuid(ios);
    case KTA_MGR_GET_TA_SERVICE: return get_ta_service(sender, ios);
    default: return kern::Msg_tag(kern::Err::Nosys);
  }
}

// Replies are marshalled last: a reference dropped before may tear a TA
// down, whose messages use the same registers.
kern::Msg_tag Kta_manager_server::open_bridge(const Kta_manager_port &sender, kern::Ipc_stream &ios) {
  TEE_UUID source_uuid, target_uuid;
  ios.get_record(&source_uuid, sizeof(source_uuid));
  ios.get_record(&target_uuid, sizeof(target_uuid));
  // (1) The source is the sender, and running.
  wYkta *source = same_uuid(source_uuid, sender.uuid()) ? find_sender_get(sender) : nullptr;
  if (!source) {
    WY_LOG_ERR("unable to find source KTA.\n");
    return kern::Msg_tag(kern::Err::Inval);
  }
  // (2) The target, launched when it does not run.
  wYkta *target = wYkta::find_get(target_uuid);
  if (!target) {
    target = wYkta::create(target_uuid);
    if (!target) {
      WY_LOG_ERR("failed (%x) to create KTA\n", Tee_result::Item_not_found);
      wYkta::put(source);  // (6)
      ios.reset_out();
      ios.put<uint32_t>(Tee_result::Item_not_found);
      return ios.tag(Kta_mgr_not_launched);
    }
    target->get();
    if (target->should_keep_alive()) target->take_keep_alive();
  }
  // (3) The bridge, and the target's gate for the reply; either missing
  // leaves the lists as they were.
  Kta_bridge *bridge = nullptr;
  try {
    bridge = new Kta_bridge;  // below 4 GiB, so that its id names it
  } catch (const std::bad_alloc &) {
  }
  kern::Cap_idx gate = bridge ? answer_slot() : kern::Cap_invalid;
  if (kern::cap_is_invalid(gate) || !kern::cap_copy(gate, target->tee_server)) {
    delete bridge;
    wYkta::put(target);  // (6)
    wYkta::put(source);
    return kern::Msg_tag(kern::Err::Nomem);
  }
  bridge->source = source;
  bridge->target = target;
  target->get();
  uint64_t id = uint64_t(bridge->key);
  // (4)
  Global::kta_bridge_list.insert_scanned(bridge);
  // (6) The bridge's own reference keeps the target.
  wYkta::put(target);
  wYkta::put(source);
  // (5) The target's gate without the object rights that bind it, and
  // without the special right that only the loader's calls carry.
  ios.reset_out();
  ios.put<uint64_t>(id);
  ios.put_cap(gate, kern::Rights::RW);
  return ios.tag(0);
}

kern::Msg_tag Kta_manager_server::close_bridge(const Kta_manager_port &sender, kern::Ipc_stream &ios) {
  uint32_t id = uint32_t(ios.get<uint64_t>());
  // (1), (2) Only a bridge whose source is the sender. A source is listed
  // while its bridges are: its teardown removes them under scan_lock first.
  Kta_bridge *taken = nullptr;
  Global::kta_bridge_list.remove_pass(
      [&](Kta_bridge *b) { return !taken && ToolBox::dict_key_match(b->key, id) && sender.names(*b->source); },
      [&](Kta_bridge *b) { taken = b; });
  if (!taken) {
    WY_LOG_ERR("can't find bridge by id(%x)\n", id);
    return kern::Msg_tag(kern::Err::Noent);
  }
  // After the pass: a target torn down here runs its own remove pass.
  wYkta *target = taken->target;
  delete taken;
  wYkta::put(target);
  return kern::Msg_tag(0);
}

kern::Msg_tag Kta_manager_server::query_driver_uuid(kern::Ipc_stream &ios) {
  uint32_t driver_id = ios.get<uint32_t>();
  // The list holds the TAs in launch order.
  TEE_UUID uuid;
  bool found = false;
  Global::kta_list.walk([&](wYkta *a) {
    if (!a->is_driver() || a->task()->cfg.driver_id != driver_id) return true;
    uuid = a->key;
    found = true;
    return false;
  });
  if (!found) return kern::Msg_tag(kern::Err::Noent);
  ios.reset_out();
  ios.put_record(&uuid, sizeof(uuid));
  return ios.tag(0);
}

kern::Msg_tag Kta_manager_server::get_ta_service(const Kta_manager_port &sender, kern::Ipc_stream &ios) {
  TEE_UUID uuid;
  ios.get_record(&uuid, sizeof(uuid));
  // (1)
  wYkta *ta = wYkta::find_get(uuid);
  if (!ta) {
    WY_LOG_ERR("unable to find TA\n");
    return kern::Msg_tag(kern::Err::Noent);
  }
  // (2) The gate reaches all of the TA's memory: only a driver TA that the
  // TA has opened, that is the target of a bridge whose source it is.
  bool entitled = false;
  if (sender.driver()) {
    Global::kta_bridge_list.walk([&](Kta_bridge *b) {
      entitled = b->source == ta && sender.names(*b->target);
      return !entitled;
    });
  }
  // (3) A copy of the gate its task holds, taken while the task lives.
  kern::Cap_idx gate = kern::Cap_invalid;
  if (entitled) {
    drop_answer();
    answer_ = gate = ta->task()->copy_service_gate();
  }
  wYkta::put(ta);
  if (kern::cap_is_invalid(gate)) return kern::Msg_tag(kern::Err::Noent);
  ios.reset_out();
  ios.put_cap(gate, kern::Rights::RWS);
  return ios.tag(0);
}

}  // namespace KtaMgmt
