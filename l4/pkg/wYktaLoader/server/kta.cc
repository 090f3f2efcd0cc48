// The agents of the loader's TAs: creation, lookup, references, teardown.
#include "kta.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "globals.h"
#include "kern/caps.h"
#include "kern/ipc.h"
#include "kern/mem.h"
#include "launch.h"
#include "wy_log.h"

namespace KtaMgmt {

namespace {

// Receive slots set for one call and put back afterwards.
class Rcv_slots {
 public:
  Rcv_slots(kern::Cap_idx first, kern::Cap_idx second) : saved_(kern::utcb()->rcv) {
    kern::Rcv_bufs &r = kern::utcb()->rcv;
    r = kern::Rcv_bufs{};
    r.caps[0] = first;
    r.caps[1] = second;
    r.ncaps = 2;
  }
  ~Rcv_slots() { kern::utcb()->rcv = saved_; }
  Rcv_slots(const Rcv_slots &) = delete;
  Rcv_slots &operator=(const Rcv_slots &) = delete;

 private:
  kern::Rcv_bufs saved_;
};

void free_slot(kern::Cap_idx c) {
  if (!kern::cap_is_invalid(c)) kern::cap_free(c);
}

}  // namespace

wYkta::wYkta(KtaLoader::Task_ref task, kern::Cap_idx gate, const TEE_UUID &uuid)
    : Kta_agent(gate), task_(std::move(task)) {
  key = uuid;
}

// (3) to (5) of create: the TA's buffer and its semaphore.
void wYkta::attach_buffer() {
  kern::Cap_idx ds = kern::cap_alloc();
  kern::Cap_idx sem = kern::cap_alloc();
  if (kern::cap_is_invalid(ds) || kern::cap_is_invalid(sem)) {
    free_slot(ds);
    free_slot(sem);
    throw KtaLoader::Runtime_error{kern::Err::Nomem, "allocating buffer caps"};
  }
  // (4) Waits until the TA has bound its control object.
  kern::Msg_tag t;
  {
    Rcv_slots rcv(ds, sem);
    kern::utcb()->mr[0] = KTA_CTRL_GET_SHM;
    t = kern::ipc_call(tee_server, kern::Msg_tag(0, 1));
  }
  if (t.has_error() || t.label != 0) {
    free_slot(ds);
    free_slot(sem);
    throw KtaLoader::Runtime_error{t.has_error() ? kern::ipc_error_result(kern::utcb()->error)
                                                 : long(t.label),
                                   "requesting the TA's buffer"};
  }
  // A buffer without room for its slots, types and result cannot carry any
  // exchange.
  long long size = kern::ds_size(ds);
  if (size < (long long)Kta_buffer_data_offset) {
    free_slot(ds);
    free_slot(sem);
    throw KtaLoader::Runtime_error{kern::Err::Inval, "TA buffer too small"};
  }
  // (5)
  void *addr = nullptr;
  long r = kern::rm_attach(&addr, 0, kern::Rm_flags::RW | kern::Rm_flags::Search, ds, 0, 12);
  if (r < 0) {
    free_slot(ds);
    free_slot(sem);
    throw KtaLoader::Runtime_error{r, "attaching the TA's buffer"};
  }
  shm = new Kta_shm_record{1, reinterpret_cast<uint64_t>(addr), ds, sem};
}

wYkta *wYkta::create(const TEE_UUID &uuid) {
  // (1)
  KtaLoader::Task_ref task = KtaLoader::launch(uuid);
  if (!task) return nullptr;
  wYkta *agent = nullptr;
  try {
    // (2) The agent calls the TA through a slot of its own.
    kern::Cap_idx gate = task->copy_ctrl_gate();
    if (kern::cap_is_invalid(gate))
      throw KtaLoader::Runtime_error{kern::Err::Nomem, "allocating ipc gate cap"};
    try {
      agent = new wYkta(task, gate, uuid);
    } catch (...) {
      kern::cap_free(gate);
      throw;
    }
    agent->attach_buffer();  // (3) to (5)
  } catch (const KtaLoader::Runtime_error &e) {
    // (7) The half-made agent goes without a teardown; its task reference
    // was the last one, which ends the task.
    WY_LOG_ERR("L4 Runtime error:\n");
    fprintf(stderr, "%s: %ld\n", e.text, e.code);
    delete agent;
    return nullptr;
  } catch (...) {
    WY_LOG_ERR("Unknown Exception\n");
    delete agent;
    return nullptr;
  }
  // (6)
  agent->listed_ = true;
  Global::kta_list.insert(agent);
  return agent;
}

wYkta *wYkta::find_get(const TEE_UUID &uuid) {
  wYkta *found = nullptr;
  Global::kta_list.walk([&](wYkta *a) {
    if (ToolBox::dict_key_match(a->key, uuid) && a->get_live()) {
      found = a;
      return false;
    }
    return true;
  });
  return found;
}

void wYkta::put(wYkta *agent) {
  if (agent && agent->Kta_agent::put()) delete agent;
}

bool wYkta::should_keep_alive() { return (task_->cfg.ta_flags & TA_FLAG_KEEP_ALIVE) != 0; }

bool wYkta::reachable() const {
  return task_->state() != KtaLoader::App_task::Exited && !task_->terminated();
}

wYkta::~wYkta() {
  if (listed_) {
    // (1)
    Global::kta_list.remove(this);
    // (2) Targets whose last reference goes with their bridge are torn
    // down after the pass, which holds scan_lock.
    std::vector<wYkta *> ended;
    Global::kta_bridge_list.remove_pass([this](Kta_bridge *b) { return b->source == this; },
                                        [&](Kta_bridge *b) {
                                          if (b->target->Kta_agent::put()) ended.push_back(b->target);
                                          delete b;
                                        });
    for (wYkta *t : ended) delete t;
    // (3)
    if (reachable()) {
      kern::Timeout bounded = kern::timeout_us(Teardown_send_us);
      kern::utcb()->mr[0] = KTA_CTRL_RELEASE_SHM;  // (3A)
      kern::ipc_call(tee_server, kern::Msg_tag(0, 1), bounded);
      kern::utcb()->mr[0] = KTA_CTRL_QUIT;  // (3B)
      kern::ipc_send(tee_server, kern::Msg_tag(0, 1),
                     kern::timeout_pair(kern::timeout_field_us(Teardown_send_us), kern::Timeout_field::Never));
      if (task_->wait_exit() != 0) {  // (3C)
        char hex[33];
        const uint8_t *o = key.clockSeqAndNode;
        snprintf(hex, sizeof(hex), "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", key.timeLow,
                 key.timeMid, key.timeHiAndVersion, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]);
        wy_pf_log_msg(WY_LOG_WARN, "KTA[%s] not responses to QUIT cmd, kill it...\n", hex);
        task_->terminate();  // (3D)
      }
    }
  }
  // (4)
  task_.reset();
  kern::cap_free(tee_server);
  // (5) and (6): the Kta_agent part and Low_alloc.
}

}  // namespace KtaMgmt
