// TEEC_InvokeCommand on a running TA across the whole TEE, as the main job
// runs it (client API -> normal_world's device and driver -> notification
// queue -> wYgate -> wYktaLoader -> test_kta and back):
//   - an empty invoke against a raw SOCK_SEQPACKET ping-pong between two
//     processes;
//   - a 1 MiB memory reference, temporary and allocated shared memory, to
//     a command that touches no byte of it, against a memcpy of 2 MiB in
//     one process (the least any road in and out costs);
//   - empty invokes per second from 1, 4 and 8 client processes.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench_main.h"
#include "echo_peers.h"
#include "tee_process.h"
#include "test_kta_cmds.h"

namespace {

constexpr uint32_t Nothing = Test_kta_cmd::Nothing;  // touches no parameter
constexpr size_t Mib = size_t(1) << 20;

constexpr double Empty_invoke_target = 4;
constexpr double Mib_target = 6;

struct Tee {
  bench::Tee_process process;
  bench::Tee_client client;
  bool ok = client.open(process);
};

Tee *tee() {
  // Goes at the program's end: its session is closed, then its TEE stopped
  // (a normal world does not end when its clients do).
  static Tee t;
  return t.ok ? &t : nullptr;
}

// A TEE of its own with its settings, and a session on test_kta.
struct Tee_pair_side {
  bench::Tee_process process;
  bench::Tee_client client;
  bool ok;
  explicit Tee_pair_side(const std::vector<std::string> &env)
      : process(env), ok(client.open(process)) {}
  bool invoke() {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    uint32_t origin;
    return TEEC_InvokeCommand(&client.session, Nothing, &op, &origin) == TEEC_SUCCESS;
  }
};

bool invoke(TEEC_Operation &op) {
  uint32_t origin;
  return TEEC_InvokeCommand(&tee()->client.session, Nothing, &op, &origin) == TEEC_SUCCESS;
}

bool invoke_empty() {
  TEEC_Operation op{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  return invoke(op);
}

// --- an empty invoke ------------------------------------------------------------

void BM_empty_invoke_vs_raw_pingpong(benchmark::State &st) {
  if (!tee()) {
    st.SkipWithError("the TEE did not start");
    return;
  }
  // The raw round trip across cores, as the TEE's wake-ups are: each round
  // a fresh echo process on one core and the client on another.
  std::unique_ptr<bench::Raw_echo> raw;
  bench::Placement place;
  auto restart = [&] {
    raw = std::make_unique<bench::Raw_echo>();
    bench::Placement::pin(raw->pid(), place.next().second);
    return raw->ok();
  };
  restart();
  std::vector<bench::Side> sides = {{"empty_invoke", invoke_empty, {}},
                                    {"raw_pingpong", [&] { return raw->round_trip(); }, {}}};
  if (!raw->ok() || !bench::interleave(st, sides, restart, 1000)) return;
  bench::ratio("empty TEEC_InvokeCommand / raw ping-pong", sides[0].median(), sides[1].median(),
               Empty_invoke_target);
  bench::figure("  empty invoke (median)", sides[0].median() / 1000, "us");
  bench::figure("  raw ping-pong (median)", sides[1].median() / 1000, "us");
}
BENCHMARK(BM_empty_invoke_vs_raw_pingpong)->Iterations(4000)->UseManualTime();

// --- processor time of an invoke, with and without the spin --------------------

// Two TEEs, one whose waits spin before they block (the default) and one
// whose waits block at once, invoked in turn: each one's median invoke and
// the processor time of the whole TEE per invoke.
void BM_invoke_cpu_spin_on_and_off(benchmark::State &st) {
  Tee_pair_side on{{}}, off{{"WY_SPIN_US=0"}};
  if (!on.ok || !off.ok) {
    st.SkipWithError("a TEE did not start");
    return;
  }
  uint64_t cpu_on = on.process.cpu_ns(), cpu_off = off.process.cpu_ns();
  std::vector<bench::Side> sides = {{"spin_on", [&] { return on.invoke(); }, {}},
                                    {"spin_off", [&] { return off.invoke(); }, {}}};
  if (!bench::interleave(st, sides)) return;
  cpu_on = on.process.cpu_ns() - cpu_on;
  cpu_off = off.process.cpu_ns() - cpu_off;
  double n = double(sides[0].ns.size());
  bench::figure("empty invoke, waits spinning (median)", sides[0].median() / 1000, "us");
  bench::figure("empty invoke, waits blocking at once (median)", sides[1].median() / 1000, "us");
  bench::figure("  processor time of the TEE per invoke, spinning", double(cpu_on) / n / 1000, "us");
  bench::figure("  processor time of the TEE per invoke, blocking", double(cpu_off) / n / 1000,
                "us");
}
BENCHMARK(BM_invoke_cpu_spin_on_and_off)->Iterations(4000)->UseManualTime();

// --- 1 MiB memory references ----------------------------------------------------

void BM_1mib_reference_vs_memcpy(benchmark::State &st) {
  Tee *t = tee();
  if (!t) {
    st.SkipWithError("the TEE did not start");
    return;
  }
  std::vector<char> temp(Mib, 'a');
  TEEC_SharedMemory shm{};
  shm.size = Mib;
  shm.flags = TEEC_MEM_INPUT | TEEC_MEM_OUTPUT;
  if (TEEC_AllocateSharedMemory(&t->client.ctx, &shm) != TEEC_SUCCESS) {
    st.SkipWithError("no shared memory");
    return;
  }
  memset(shm.buffer, 'a', Mib);
  std::vector<char> from(2 * Mib, 'b'), to(2 * Mib);
  auto temp_ref = [&] {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].tmpref = {temp.data(), temp.size()};
    return invoke(op);
  };
  auto shm_ref = [&] {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_WHOLE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    op.params[0].memref = {&shm, 0, 0};
    return invoke(op);
  };
  auto copy = [&] {
    memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    return true;
  };
  std::vector<bench::Side> sides = {{"temp_1mib", temp_ref, {}},
                                    {"shm_1mib", shm_ref, {}},
                                    {"memcpy_2mib", copy, {}},
                                    {"empty_invoke", invoke_empty, {}}};
  bool ok = bench::interleave(st, sides);
  TEEC_ReleaseSharedMemory(&shm);
  if (!ok) return;
  double temp_ns = sides[0].median(), shm_ns = sides[1].median(), copy_ns = sides[2].median(),
         empty_ns = sides[3].median();
  bench::ratio("1 MiB temporary reference, TA touching no byte / memcpy 2 MiB", temp_ns, copy_ns,
               Mib_target);
  bench::ratio("1 MiB allocated shared memory, TA touching no byte / memcpy 2 MiB", shm_ns, copy_ns,
               Mib_target);
  // What the megabyte costs beyond an empty invoke, in memcpy's of 1 MiB:
  // the copies of each byte end to end, and what else touches every byte
  // (zero fills, page faults), counted in copies.
  double mib_copy_ns = copy_ns / 2;
  bench::figure("  temporary reference: copies per byte end to end (time-equivalent)",
                (temp_ns - empty_ns) / mib_copy_ns, "copies");
  bench::figure("  allocated shared memory: copies per byte end to end (time-equivalent)",
                (shm_ns - empty_ns) / mib_copy_ns, "copies");
  bench::figure("  1 MiB temporary reference (median)", temp_ns / 1000, "us");
  bench::figure("  1 MiB allocated shared memory (median)", shm_ns / 1000, "us");
  bench::figure("  memcpy of 2 MiB (median)", copy_ns / 1000, "us");
}
BENCHMARK(BM_1mib_reference_vs_memcpy)->Iterations(300)->UseManualTime();

// --- throughput -----------------------------------------------------------------

// One client process of bench_teec_load, its pipes.
struct Load_client {
  pid_t pid = 0;
  FILE *out = nullptr;  // its standard output
  int in = -1;          // its standard input

  Load_client(const std::string &device, int ms) {
    int o[2], i[2];
    if (::pipe2(o, O_CLOEXEC) != 0) return;
    if (::pipe2(i, O_CLOEXEC) != 0) {
      ::close(o[0]);
      ::close(o[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, i[0], STDIN_FILENO);
    std::string prog = bench::build_dir() + "/bin/bench_teec_load", span = std::to_string(ms);
    std::string dev = device;
    char *argv[] = {prog.data(), dev.data(), span.data(), nullptr};
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(o[1]);
    ::close(i[0]);
    out = fdopen(o[0], "r");
    in = i[1];
  }
  ~Load_client() {
    if (in >= 0) ::close(in);
    if (out) fclose(out);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  bool line(std::string &s) {
    char buf[64];
    if (!out || !fgets(buf, sizeof(buf), out)) return false;
    s = buf;
    return true;
  }
};

// Invokes per second of `n` client processes invoking at once for `ms`.
double invokes_per_second(const std::string &device, unsigned n, int ms) {
  std::vector<std::unique_ptr<Load_client>> cs;
  for (unsigned i = 0; i < n; ++i) cs.push_back(std::make_unique<Load_client>(device, ms));
  std::string s;
  for (auto &c : cs)
    if (!c->line(s) || s != "ready\n") return -1;
  for (auto &c : cs)
    if (::write(c->in, "go\n", 3) != 3) return -1;
  uint64_t total = 0;
  for (auto &c : cs) {
    if (!c->line(s)) return -1;
    total += strtoull(s.c_str(), nullptr, 10);
  }
  return double(total) * 1000.0 / ms;
}

void BM_invokes_per_second(benchmark::State &st) {
  Tee *t = tee();
  if (!t) {
    st.SkipWithError("the TEE did not start");
    return;
  }
  constexpr int Span_ms = 500;
  const unsigned counts[] = {1, 4, 8};
  std::map<unsigned, std::vector<double>> rates;
  unsigned round = 0;
  for (auto _ : st) {
    // 1, 4, 8, then 8, 4, 1 clients: no count always runs first.
    for (unsigned k = 0; k < 3; ++k) {
      unsigned n = counts[round % 2 ? 2 - k : k];
      double r = invokes_per_second(t->process.device(), n, Span_ms);
      if (r < 0) {
        st.SkipWithError("a client process failed");
        return;
      }
      rates[n].push_back(r);
    }
    ++round;
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  for (unsigned n : counts) {
    double r = median(rates[n]);
    st.counters["per_s_" + std::to_string(n)] = r;
    bool judged = n == 8;
    bench::figure("empty invokes per second, " + std::to_string(n) + " client process" +
                      (n > 1 ? "es" : ""),
                  r, "/s", judged ? ">= the figure of 4 clients" : "",
                  !judged || r >= median(rates[4]));
  }
}
BENCHMARK(BM_invokes_per_second)->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
