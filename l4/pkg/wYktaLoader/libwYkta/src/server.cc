// The "tee_server" loop: reply and wait in one kernel call, dispatch by the
// registered object the label names.
#include "server.h"

namespace Kta {

void Server::loop(kern::Msg_tag first) {
  kern::Msg_tag reply = first;
  for (;;) {
    if (exit) return;  // (1)
    kern::utcb()->rcv = kern::Rcv_bufs{};
    uint64_t label = 0;
    kern::Msg_tag t = reply.label == kern::No_reply_label  // (2)
                          ? kern::ipc_wait(&label, kern::Timeout_never)
                          : kern::ipc_reply_and_wait(reply, &label, kern::Timeout_send0);
    if (t.has_error()) {  // (3)
      reply = kern::no_reply();
      continue;
    }
    reply = registry.handle(t, label);  // (4) unknown labels give no reply
  }
}

}  // namespace Kta
