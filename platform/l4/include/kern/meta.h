// The framework's interface query (label -21) for a server object that
// speaks one protocol, and the check every such object makes of a request.
#pragma once

#include <cstdint>

#include "kern/ipc.h"

namespace kern {

// True when `tag` is a request of protocol `proto` with at least one word.
// Otherwise *reply is the answer: the interface query gets 1 when one of
// its words names `proto`, else 0; another protocol -39; a message without
// words -1001.
inline bool single_interface(int64_t proto, Msg_tag tag, Msg_tag *reply) {
  if (tag.label == Proto::Meta) {
    Utcb *u = utcb();
    int64_t speaks = 0;
    for (unsigned i = 0; i < tag.words; ++i)
      if (int64_t(u->mr[i]) == proto) speaks = 1;
    *reply = Msg_tag(speaks);
    return false;
  }
  if (tag.label != proto) {
    *reply = Msg_tag(Err::Badproto);
    return false;
  }
  if (tag.words == 0) {
    *reply = Msg_tag(Short_reply);
    return false;
  }
  return true;
}

}  // namespace kern
