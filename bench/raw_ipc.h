// The raw IPC round trip of the stand-in, the yardstick of every benchmark:
// calls with two words to an echo server in another task.
#pragma once

#include <benchmark/benchmark.h>

#include "kern/ipc.h"
#include "kern/task.h"
#include "peer.h"

namespace bench {

inline void raw_ipc_round_trip(benchmark::State &st) {
  using namespace kern;
  Cap_idx srv = test::new_gate_cap();
  Cap_idx task = test::start_peer({"echo"}, {{"srv", srv}});
  if (cap_is_invalid(task)) {
    st.SkipWithError("cannot start the peer (set WY_BUILD_DIR)");
    return;
  }
  Utcb *u = utcb();
  for (auto _ : st) {
    u->mr[0] = 1;
    u->mr[1] = 2;
    if (ipc_call(srv, Msg_tag(1, 2)).has_error()) st.SkipWithError("call failed");
  }
  u->mr[0] = 99;  // ends the echo server
  ipc_call(srv, Msg_tag(1, 1), timeout_us(100000));
  task_kill(task);
}

}  // namespace bench
