// The service objects of a program that hands its own pages to the servers
// it calls: "ta_service" and the Usermap_dataspace, through which a server
// reaches a buffer the program passed by address. Every TA serves them on
// its service thread (libwYkta); the security manager serves the same
// objects on a thread of its own, so they live in this library, which
// carries no TA main. The thread answers while the program's other thread
// waits for that server. Protocols: ta_service.h.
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

// The TA's service thread body: registers the handler on "ta_service" and
// the Usermap_dataspace on a fresh gate and serves both for ever; ends
// (logging why) when either cannot be registered.
void *service_thread_loop(void *);

}  // namespace Kta
