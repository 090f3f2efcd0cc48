// Server: the registry server of the thread that serves "tee_server" (the
// main thread, or the faulting thread in panic mode) and its exit flag.
#pragma once

#include "kern/registry.h"

namespace Kta {

class Server {
 public:
  // A registry on the calling thread; no receive buffers; exit flag clear.
  Server() = default;
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Serves until a dispatch sets the exit flag. `first` is the reply to send
  // before the first wait; a reply labelled kern::No_reply_label (-1000)
  // means that nothing is sent. Every received label is looked up among the
  // objects registered here: a message whose label names none of them (a
  // direct send to the thread has label 0) is dropped without a reply.
  void loop(kern::Msg_tag first);

  kern::Registry registry;
  bool exit = false;  // set by the object that takes KTA_CTRL_QUIT
};

}  // namespace Kta
