// TA launch and boot through the real programs (tee_process.h):
//   - a cold TEEC_OpenSession (the loader launches test_kta: its task,
//     "rom/l4re", the image from "ta_ns") against a fork and exec of a
//     program that loads a trivial shared object, call for call;
//   - the boot: from the start of the normal world to the answer of the
//     first open, in milliseconds.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "bench_main.h"
#include "tee_process.h"
#include "test_kta_cmds.h"

namespace {

constexpr uint32_t Stats = Test_kta_cmd::Stats;  // p0 {created, sessions opened}
constexpr double Launch_target = 2;
constexpr double Boot_target_ms = 40;

// fork, exec bench_dlopen on the trivial shared object, wait.
bool spawn_dlopen() {
  static const std::string prog = bench::build_dir() + "/bin/bench_dlopen",
                           so = bench::build_dir() + "/lib/libbench_trivial.so";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(prog.c_str(), "bench_dlopen", so.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_cold_open_vs_spawn(benchmark::State &st) {
  bench::Tee_process tee;
  TEEC_Context ctx{};
  if (!tee.connect(&ctx)) {
    st.SkipWithError("the TEE did not start");
    return;
  }
  TEEC_Session s{};
  bool open = false;
  uint32_t origin;
  auto cold_open = [&] {
    TEEC_Operation op{};
    open = TEEC_OpenSession(&ctx, &s, &bench::Test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin) ==
           TEEC_SUCCESS;
    return open;
  };
  // Between the timed calls: the last open was served by a fresh instance
  // (its first session), and its session goes, so that the next open
  // launches the TA again.
  auto check_and_close = [&] {
    if (!open) return true;
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    bool fresh =
        TEEC_InvokeCommand(&s, Stats, &op, &origin) == TEEC_SUCCESS && op.params[0].value.b == 1;
    TEEC_CloseSession(&s);
    open = false;
    return fresh;
  };
  if (!cold_open() || !check_and_close()) {
    st.SkipWithError("the first open failed");
    TEEC_FinalizeContext(&ctx);
    return;
  }
  std::vector<bench::Side> sides = {{"cold_open", cold_open, {}}, {"fork_exec_dlopen", spawn_dlopen, {}}};
  bool ok = bench::interleave(st, sides, check_and_close, 1);
  check_and_close();
  TEEC_FinalizeContext(&ctx);
  if (!ok) return;
  bench::ratio("cold TEEC_OpenSession (TA launch) / fork+exec+dlopen", sides[0].median(),
               sides[1].median(), Launch_target);
  bench::figure("  cold open (median)", sides[0].median() / 1000, "us");
  bench::figure("  fork+exec of a program that dlopens a trivial object (median)",
                sides[1].median() / 1000, "us");
}
BENCHMARK(BM_cold_open_vs_spawn)->Iterations(200)->UseManualTime();

void BM_boot_to_first_open(benchmark::State &st) {
  std::vector<double> ms;
  for (auto _ : st) {
    bench::Tee_process tee;
    bench::Tee_client client;
    if (!client.open(tee)) {
      st.SkipWithError("the first open failed");
      return;
    }
    double took = double(bench::now_ns() - tee.started_ns()) / 1e6;
    ms.push_back(took);
    st.SetIterationTime(took / 1000);
  }
  std::sort(ms.begin(), ms.end());
  double median = ms[ms.size() / 2];
  bench::figure("boot: normal world started to first open answered (median)", median, "ms",
                "<= 40 ms", median <= Boot_target_ms);
  bench::figure("  fastest boot", ms.front(), "ms");
}
BENCHMARK(BM_boot_to_first_open)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
