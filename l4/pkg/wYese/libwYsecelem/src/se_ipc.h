// libsecelem's IPC layer inside: one call on "ese_client", and the list of
// open transfer dataspaces.
#pragma once

#include <cstdint>

#include "kern/types.h"

namespace Secelem {

// One call with the message in the registers (no time-out): 0 and the
// reply's tag, or -1 with its log line when "ese_client" is missing, the
// IPC failed, or the reply's label is not 0 and carries no result word.
int send_msg_2_server(kern::Msg_tag msg, kern::Msg_tag *reply);

// One open transfer dataspace of this process, newest first.
struct Se_ds_record {
  Se_ds_record *next;
  Se_ds_record *prev;
  void *addr;
  kern::Cap_idx cap;
  uint64_t id;
};

// The local address of dataspace `id`, or null.
void *ds_address(uint64_t id);

}  // namespace Secelem
