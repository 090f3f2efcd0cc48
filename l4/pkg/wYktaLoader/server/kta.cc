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

wYkta::wYkta(KtaLoader::Task_ref task, kern::Cap_idx gate, const TEE_UUID &uuid)
    : Kta_agent(gate), task_(std::move(task)) {
  key = uuid;
}

// (3) to (5) of create: the TA's buffer and its semaphore.
void wYkta::attach_buffer() {
  const char *what = "";
  if (long r = attach_shm(*this, &what)) throw KtaLoader::Runtime_error{r, what};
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
