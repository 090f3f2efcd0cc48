// "ta_service" and the Usermap_dataspace page server.
#include "ta_service_objects.h"

#include "kern/caps.h"
#include "kern/mem.h"
#include "ta_service.h"
#include "wy_log.h"

namespace Kta {

namespace {
constexpr uint64_t Page = 4096;

// Makes the page present (read, and written back as it was for a writable
// mapping). The page server hands out pages, not objects of the TA: what
// else lies in the page is none of the sanitizer's business here.
__attribute__((no_sanitize("address"))) void touch_page(uint64_t page, bool writable) {
  volatile uint8_t *b = reinterpret_cast<volatile uint8_t *>(page);
  uint8_t v = *b;
  if (writable) *b = v;
}
}

kern::Msg_tag Ta_service_handler::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  uint32_t op = tag.words ? ios.get<uint32_t>() : uint32_t(TA_SERVICE_GET_USERMAP);
  if (op != TA_SERVICE_GET_USERMAP) return kern::Msg_tag(kern::Err::Nosys);
  ios.reset_out();
  ios.put_cap(Usermap_dataspace::get().obj_cap(), kern::Rights::RWS);
  return ios.tag(0);
}

// Never destroyed: the service thread may still dispatch to it while the
// process ends and runs its static destructors.
Usermap_dataspace &Usermap_dataspace::get() {
  static Usermap_dataspace &ds = *new Usermap_dataspace;
  return ds;
}

kern::Msg_tag Usermap_dataspace::dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) {
  if (tag.label != kern::Proto::Dataspace) return kern::Msg_tag(kern::Err::Badproto);
  uint32_t op = ios.get<uint32_t>();
  if (op != Usermap_op_map) return kern::Msg_tag(kern::Err::Nosys);
  // Without the offset there is no page to hand out, and nothing is touched.
  if (!ios.has(sizeof(uint64_t), 8)) return kern::Msg_tag(kern::Err::Inval);
  uint64_t offset = ios.get<uint64_t>();
  uint64_t spot = ios.get<uint64_t>();
  uint64_t flags = ios.get<uint64_t>();
  bool writable = flags & Usermap_writable;

  // (1) The page that holds the address; (2) made present by touching it.
  uint64_t page = offset & ~(Page - 1);
  touch_page(page, writable);

  // (3) The page as one memory map item.
  ios.reset_out();
  ios.put_mem(spot & ~(Page - 1),
              kern::Fpage::mem(page, 12, writable ? kern::Mem_rights::RW : kern::Mem_rights::R),
              true);
  return ios.tag(0);
}

void *service_thread_loop(void *) {
  kern::Registry registry;  // on this thread; fresh gates come from the factory
  static Ta_service_handler &handler = *new Ta_service_handler;  // never destroyed, as above
  if (kern::cap_is_invalid(registry.register_obj(&handler, "ta_service"))) {
    WY_LOG_ERR("failed to register TA service handler\n\n");
    return nullptr;
  }
  if (kern::cap_is_invalid(registry.register_obj(&Usermap_dataspace::get()))) {
    WY_LOG_ERR("failed to register Usermap DS\n\n");
    return nullptr;
  }
  registry.loop();
  return nullptr;
}

}  // namespace Kta
