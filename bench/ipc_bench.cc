// IPC round trip between two processes through the stand-in, next to a raw
// socket-pair ping-pong between two processes measured in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_main.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "peer.h"

namespace {

void BM_raw_socketpair_pingpong(benchmark::State &st) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    char buf[64];
    for (;;) {
      ssize_t n = read(sv[1], buf, sizeof(buf));
      if (n <= 0) _exit(0);
      if (write(sv[1], buf, size_t(n)) != n) _exit(0);
    }
  }
  close(sv[1]);
  char buf[64] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : st) {
    if (write(sv[0], buf, 16) != 16 || read(sv[0], buf, sizeof(buf)) <= 0) st.SkipWithError("pipe");
  }
  close(sv[0]);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_raw_socketpair_pingpong)->UseRealTime();

void BM_layer_ipc_call(benchmark::State &st) {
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
    Msg_tag t = ipc_call(srv, Msg_tag(1, 2));
    if (t.has_error()) st.SkipWithError("call failed");
  }
  u->mr[0] = 99;
  ipc_call(srv, Msg_tag(1, 1), timeout_us(100000));
  task_kill(task);
}
BENCHMARK(BM_layer_ipc_call)->UseRealTime();

struct Register {
  Register() {
    bench::add_ratio({"IPC call / raw ping-pong", "BM_layer_ipc_call/real_time",
                      "BM_raw_socketpair_pingpong/real_time", 1.5});
  }
} reg;

}  // namespace
