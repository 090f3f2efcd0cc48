// IPC round trip between two processes through the stand-in, next to a raw
// socket-pair ping-pong between two processes measured in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_main.h"
#include "raw_ipc.h"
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

void BM_layer_ipc_call(benchmark::State &st) { bench::raw_ipc_round_trip(st); }
BENCHMARK(BM_layer_ipc_call)->UseRealTime();

struct Register {
  Register() {
    bench::add_ratio({"IPC call / raw ping-pong", "BM_layer_ipc_call/real_time",
                      "BM_raw_socketpair_pingpong/real_time", 1.5});
  }
} reg;

}  // namespace
