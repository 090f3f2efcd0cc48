// The service threads and the sync handler of the normal world's answers.
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "kern/registry.h"
#include "nq_cmd.h"
#include "tz_servers.h"
#include "wy_log.h"

namespace {

constexpr const char *Service_names[] = {"wygate_vfs", "wygate_msg", "wygate_irq_state",
                                         "wygate_reetime"};
static_assert(sizeof(Service_names) / sizeof(Service_names[0]) == unsigned(Gate_service::Count));

// Published once each thread has started; read by the handlers.
std::atomic<Service_thread *> g_records[unsigned(Gate_service::Count)];

std::unique_ptr<kern::Server_object> make_service(Gate_service s, Service_thread *rec) {
  switch (s) {
    case Gate_service::Vfs: return TZ_vfs_server::create(rec);
    case Gate_service::Msg: return std::make_unique<TZ_msg_server>();
    case Gate_service::Irq_state: return std::make_unique<TZ_drm_server>();
    case Gate_service::Reetime: return std::make_unique<TZ_reetime_server>(rec);
    case Gate_service::Count: break;
  }
  return nullptr;
}

// The body of a service thread.
void run(Service_thread *rec, Gate_service s) {
  // (1) A registry on this thread, the object, the binding.
  kern::Registry registry;
  std::unique_ptr<kern::Server_object> obj = make_service(s, rec);
  if (!obj) {
    rec->status.store(-1);
    rec->started.release();
    return;
  }
  if (kern::cap_is_invalid(registry.register_obj(obj.get(), rec->name))) {
    // (2) The service does not exist; its callers wait on the unbound gate.
    WY_LOG_ERR("failed to register Server\n\n");
    rec->started.release();
    return;
  }
  // (3)
  rec->started.release();
  for (;;) registry.loop();
}

}  // namespace

int start_service() {
  for (unsigned i = 0; i < unsigned(Gate_service::Count); ++i) {
    auto rec = std::make_unique<Service_thread>();
    strncpy(rec->name, Service_names[i], sizeof(rec->name) - 1);
    if (!rec->answer_gate.init(true)) {
      WY_LOG_ERR("failed to create the answer gate of %s\n", rec->name);
      return -1;
    }
    try {
      rec->thread = std::thread(run, rec.get(), Gate_service(i));
    } catch (const std::system_error &) {
      throw std::runtime_error("creating server thread");
    }
    rec->started.acquire();
    if (rec->status.load() < 0) {
      // The thread has given up; the record goes with it.
      rec->thread.join();
      return -1;
    }
    rec->thread.detach();
    // Never freed: the thread and the handlers use it for good.
    g_records[i].store(rec.release(), std::memory_order_release);
  }
  return 0;
}

Service_thread *service_record(Gate_service s) {
  return g_records[unsigned(s)].load(std::memory_order_acquire);
}

void handle_ree_answer(nq_entry *e) {
  if (e->type == NQ_TYPE_REETIME) {
    Service_thread *rec = service_record(Gate_service::Reetime);
    if (!rec) return;
    rec->value1.store(e->param1, std::memory_order_relaxed);
    rec->value2.store(e->param2, std::memory_order_release);
    rec->answer_gate.release();  // (3A)
  } else if (e->type == NQ_TYPE_VFS) {
    Service_thread *rec = service_record(Gate_service::Vfs);
    if (rec) rec->answer_gate.release();  // (3A)
  }
}
