#include "nq_irq.h"

#include "kern/caps.h"
#include "kern/ipc.h"
#include "nq_dispatcher.h"
#include "wy_log.h"

namespace {
// "icu" operation 0: bind {irq number, IRQ object as map item}.
constexpr uint64_t Icu_op_bind = 0;
constexpr unsigned Irq_thread_prio = 255;
}  // namespace

kern::Irq_request *register_irq(uint32_t irq, void (*handler)(void *), void *arg, uint32_t mode) {
  // (1) The interrupt controller.
  kern::Cap_idx icu = kern::get_cap("icu");
  if (kern::cap_is_invalid(icu) || !kern::cap_valid(icu)) {
    WY_LOG_ERR("could not find ICU capability.\n\n");
    return nullptr;
  }
  // (2) A slot for the IRQ object.
  kern::Cap_idx obj = kern::cap_alloc();
  if (kern::cap_is_invalid(obj)) {
    WY_LOG_ERR("Could not get capability slot!\n\n");
    return nullptr;
  }
  // (3) The IRQ object.
  long r = kern::create_irq(obj);
  if (r < 0) {
    WY_LOG_ERR("Could not create IRQ kernel object, return %ld.\n\n", r);
    kern::cap_free(obj);
    return nullptr;
  }
  // (4) Bind it to the number.
  kern::Utcb *u = kern::utcb();
  u->mr[0] = Icu_op_bind;
  u->mr[1] = irq;
  kern::put_cap_item(2, obj, kern::Rights::RWS, kern::Rights::Obj_all);
  kern::Msg_tag t = kern::ipc_call(icu, kern::Msg_tag(0, 2, 1));
  if (t.has_error() || t.label != 0) {
    WY_LOG_ERR("Binding IRQ%d to the ICU\n\n", int(irq));
    kern::cap_free(obj);
    return nullptr;
  }
  // (5) The interrupt library's thread.
  kern::Irq_request *req = kern::irq_request(obj, handler, arg, Irq_thread_prio, mode);
  if (!req) {
    WY_LOG_ERR("Failed! l4irq_request_cap return = NULL\n");
    kern::cap_free(obj);
    return nullptr;
  }
  return req;
}

void nq_irq_handler(void *) {
  Nq_dispatcher &d = Nq_dispatcher::instance();
  if (!d.running()) return;
  d.wake();
}
