// A request round trip on a framework port (fw_client -> channel ->
// htee_serv -> a service answering at once -> reply), next to a raw
// socket-pair ping-pong of 1128-byte messages between two processes,
// measured in the same run. Both carry the largest service message.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "bench_main.h"
#include "demo_service.h"
#include "fw_system.h"

namespace {

void BM_raw_socketpair_1128(benchmark::State &st) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    char buf[VQ_MAX_MSG];
    for (;;) {
      ssize_t n = read(sv[1], buf, sizeof buf);
      if (n <= 0) _exit(0);
      if (write(sv[1], buf, size_t(n)) != n) _exit(0);
    }
  }
  close(sv[1]);
  char buf[VQ_MAX_MSG] = {1, 2, 3};
  for (auto _ : st) {
    if (write(sv[0], buf, sizeof buf) != ssize_t(sizeof buf) || read(sv[0], buf, sizeof buf) <= 0)
      st.SkipWithError("socket pair");
  }
  close(sv[0]);
  waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_raw_socketpair_1128)->UseRealTime();

void BM_fw_request_round_trip(benchmark::State &st) {
  fwk::test::Fw_system sys(std::vector<fwk::test::Program_line>{{"demo", "fw_demo", {}}}, 1.0);
  if (!sys.ok()) {
    st.SkipWithError("cannot start fwkernel (run from the build directory)");
    return;
  }
  auto ch = sys.connect(DEMO_PORT);
  if (!ch) {
    st.SkipWithError("cannot reach the demo service");
    return;
  }
  // 1024 in-out bytes: 1128 bytes each way.
  vq_msg m = fwc::request(1, DEMO_NOP, TZPT_MEM_INOUT);
  m.params[0].mem.size = VQ_MAX_PAYLOAD;
  m.payload_size = VQ_MAX_PAYLOAD;
  memset(m.payload, 0x5A, VQ_MAX_PAYLOAD);
  vq_msg r;
  for (auto _ : st) {
    if (ch->call(m, &r, 10000) != int(VQ_MAX_MSG)) st.SkipWithError("no reply");
  }
}
BENCHMARK(BM_fw_request_round_trip)->UseRealTime();

struct Register {
  Register() {
    bench::add_ratio({"framework request / raw 1128-byte ping-pong", "BM_fw_request_round_trip/real_time",
                      "BM_raw_socketpair_1128/real_time", 2.0});
  }
} reg;

}  // namespace
