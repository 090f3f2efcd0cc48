// The TA's service thread: "ta_service" and the Usermap_dataspace, through
// which a server that the TA called reaches the TA's own pages (a buffer
// the TA passed by address). The thread answers while the main thread waits
// inside an entry point for that server. Protocols: ta_service.h.
#pragma once

#include "kern/registry.h"

namespace Kta {

class Ta_service_handler : public kern::Server_object {
 public:
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;
};

// A dataspace whose pages are the TA's own: the offset of a map request is
// an address of the TA. One per process, made at its first use, on a gate
// of its own that has no name in the capability table. Every page of the
// TA can be handed out; the TA gives "ta_service" only to servers it trusts.
class Usermap_dataspace : public kern::Server_object {
 public:
  static Usermap_dataspace &get();
  kern::Msg_tag dispatch(uint64_t rights, kern::Msg_tag tag, kern::Ipc_stream &ios) override;

 private:
  Usermap_dataspace() = default;
};

// The thread body: registers both objects and serves them for ever; ends
// (logging why) when either cannot be registered.
void *service_thread_loop(void *);

}  // namespace Kta
