// TA launches and calls through the loader, each next to what it is built
// on, measured in the same run: the open of a session on a TA that is not
// running (its launch included: a process, "rom/l4re", the image from
// "ta_ns") next to a raw process spawn (fork and exec of a trivial
// program), and an invoke on a running TA next to a raw IPC round trip of
// the stand-in between two processes.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "bench_main.h"
#include "raw_ipc.h"
#include "front_end.h"
#include "globals.h"
#include "kern/boot.h"
#include "kern/factory.h"
#include "kern/ipc.h"
#include "kern/kip.h"
#include "kern/task.h"
#include "kta_loader_protocol.h"
#include "kta_msg.h"
#include "loader.h"
#include "peer.h"
#include "session.h"
#include "test_kta_cmds.h"

namespace {

constexpr TEE_UUID Test_kta = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80}};
constexpr uint64_t Pool_pa = 0x88000000;
constexpr uint32_t Pool_size = 0x10000;
constexpr uint64_t Msg_pa = Pool_pa + 0x1000;

uint8_t *g_pool = nullptr;

int map_pool(uint64_t pa, uint32_t size, uint32_t, void **va) {
  if (pa != Pool_pa || size > Pool_size) return -3;
  *va = g_pool;
  return 0;
}

// The loader in this process with its launcher, the build's ROM and gates
// nobody serves for the names the test TAs' table draws on.
bool loader_ready() {
  static bool ok = [] {
    g_pool = static_cast<uint8_t *>(::mmap(nullptr, Pool_size, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    uint32_t ctx;
    if (KtaLoader::create_context(&ctx) != 0) return false;
    KtaLoader::set_default_context(ctx);
    KtaLoader::set_pool_map(map_pool);
    KtaLoader::register_shm_pool(Pool_pa, Pool_size);
    kern::Cap_idx rom = kern::cap_alloc();
    kern::create_rom_ns(rom, "");
    kern::add_name("rom", rom);
    for (const char *n : {"global_lock", "arm_smc", "wygate_reetime", "wygate_vfs", "wygate_irq_state",
                          "wymap_map_ns", "wymap_map", "icu", "sst_inf", "sst_key"}) {
      kern::Cap_idx g = kern::cap_alloc();
      kern::create_gate(g);
      kern::add_name(n, g);
    }
    Global::l4re_aux = kern::aux_lookup(kern::Aux_l4re);
    KtaLoader::install_launcher();
    return !kern::rom_dir().empty();
  }();
  return ok;
}

// The TAs and the loader's libraries print on the standard output; while a
// benchmark runs that goes nowhere, so that the results stay readable.
class Quiet_stdout {
 public:
  Quiet_stdout() {
    std::cout.flush();
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~Quiet_stdout() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  Quiet_stdout(const Quiet_stdout &) = delete;
  Quiet_stdout &operator=(const Quiet_stdout &) = delete;

 private:
  int saved_;
};

// One client request of the pool through an idle handler's gate.
Kta_msg_arg request(uint32_t cmd, uint32_t func, uint32_t session, const std::vector<Kta_msg_param> &ps) {
  Kta_msg_arg h{};
  h.cmd = cmd;
  h.func = func;
  h.session = session;
  h.num_params = uint32_t(ps.size());
  uint8_t *m = g_pool + (Msg_pa - Pool_pa);
  memcpy(m, &h, sizeof(h));
  for (size_t i = 0; i < ps.size(); ++i) memcpy(m + KTA_MSG_ARG_SIZE(i), &ps[i], sizeof(Kta_msg_param));
  kern::Utcb *u = kern::utcb();
  u->mr[0] = KTA_HANDLER_CLIENT_REQUEST;
  u->mr[1] = Msg_pa;
  u->mr[2] = 0;
  kern::ipc_call(Global::service_manager.handler(0)->gate(), kern::Msg_tag(0, 3));
  memcpy(&h, m, sizeof(h));
  return h;
}

uint32_t open_test_kta() {
  uint8_t o[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                   0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x80};
  Kta_msg_param p0{KTA_MSG_ATTR_META_VALUE_INPUT, 0, 0, 0}, p1{KTA_MSG_ATTR_META_VALUE_INPUT, 0, 0, 0};
  memcpy(&p0.a, o, 8);
  memcpy(&p0.b, o + 8, 8);
  Kta_msg_arg h = request(KTA_MSG_CMD_OPEN_SESSION, 0, 0, {p0, p1});
  return h.ret == 0 ? h.session : 0;
}

void close_session(uint32_t s) { request(KTA_MSG_CMD_CLOSE_SESSION, 0, s, {}); }

void BM_raw_process_spawn(benchmark::State &st) {
  for (auto _ : st) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/true", "true", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) st.SkipWithError("spawn");
  }
}
BENCHMARK(BM_raw_process_spawn)->UseRealTime();

void BM_open_session_cold(benchmark::State &st) {
  Quiet_stdout quiet;
  if (!loader_ready()) {
    st.SkipWithError("no ROM directory (set WY_ROM_DIR)");
    return;
  }
  for (auto _ : st) {
    uint32_t s = open_test_kta();
    st.PauseTiming();
    if (!s) st.SkipWithError("open failed");
    else close_session(s);  // the teardown: the next open launches again
    st.ResumeTiming();
  }
}
BENCHMARK(BM_open_session_cold)->UseRealTime();

void BM_raw_ipc_round_trip(benchmark::State &st) { bench::raw_ipc_round_trip(st); }
BENCHMARK(BM_raw_ipc_round_trip)->UseRealTime();

void BM_invoke_running(benchmark::State &st) {
  Quiet_stdout quiet;
  if (!loader_ready()) {
    st.SkipWithError("no ROM directory (set WY_ROM_DIR)");
    return;
  }
  uint32_t s = open_test_kta();
  if (!s) {
    st.SkipWithError("open failed");
    return;
  }
  std::vector<Kta_msg_param> ps = {{KTA_MSG_ATTR_TYPE_VALUE_INPUT, 6, 7, 0},
                                   {KTA_MSG_ATTR_TYPE_VALUE_OUTPUT, 0, 0, 0},
                                   {KTA_MSG_ATTR_TYPE_VALUE_INOUT, 1, 2, 0}};
  for (auto _ : st)
    if (request(KTA_MSG_CMD_INVOKE_COMMAND, Test_kta_cmd::Add, s, ps).ret != 0) st.SkipWithError("invoke");
  close_session(s);
}
BENCHMARK(BM_invoke_running)->UseRealTime();

struct Register {
  Register() {
    bench::add_ratio({"open session (launch) / process spawn", "BM_open_session_cold/real_time",
                      "BM_raw_process_spawn/real_time", 0});
    bench::add_ratio({"invoke on a running TA / IPC round trip", "BM_invoke_running/real_time",
                      "BM_raw_ipc_round_trip/real_time", 0});
  }
} reg;

}  // namespace
