// vq_cmdq: the submission of a 4 KiB stream chained on a running thread of
// the command-queue engine until the cookie page shows it executed, next to
// an empty request on the same port (command 2, answered at once), in the
// same run: fwkernel with the engine model, vq_sysmem, vq_cmdq and the
// normal world's driver.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_main.h"
#include "cmdq_task_builder.h"
#include "fw_cmdq.h"
#include "fw_system.h"

namespace {

struct Cmdq_setup {
  std::unique_ptr<fwk::test::Fw_system> sys;
  std::unique_ptr<fwc::Sysmem> mem;
  fwc::Pa_arena dram;
  std::unique_ptr<fwc::Cmdq> q;
  bool ok = false;
  Cmdq_setup() {
    sys = std::make_unique<fwk::test::Fw_system>(
        std::vector<fwk::test::Program_line>{{"sysmem", "vq_sysmem", {}}, {"cmdq", "vq_cmdq", {}}}, 1.0,
        std::vector<std::string>{"region gce device 0x1E980000 0x20000", "region dapc device 0x1E820000 0x2000"});
    if (!sys->ok()) return;
    mem = fwc::Sysmem::open(sys->nw());
    if (!mem) return;
    dram = fwc::dram_arena(sys->nw());
    q = std::make_unique<fwc::Cmdq>(sys->nw(), *mem, dram, sys->dir());
    if (!q->open()) return;
    q->ctl("gce set cookie_page " + std::to_string(q->page_pa()));
    ok = q->setup() == 0;
  }
};

Cmdq_setup &setup() {
  static Cmdq_setup s;
  return s;
}

void BM_cmdq_empty_request(benchmark::State &st) {
  Cmdq_setup &s = setup();
  if (!s.ok) {
    st.SkipWithError("cannot start fwkernel with vq_cmdq (run from the build directory)");
    return;
  }
  for (auto _ : st) {
    if (s.q->command(2) != 0) st.SkipWithError("no answer");
  }
}
BENCHMARK(BM_cmdq_empty_request)->UseRealTime();

void BM_cmdq_submit_4k_chained(benchmark::State &st) {
  Cmdq_setup &s = setup();
  if (!s.ok) {
    st.SkipWithError("cannot start fwkernel with vq_cmdq (run from the build directory)");
    return;
  }
  // 510 register writes, then the driver's end of command and jump: 4 KiB.
  std::vector<uint64_t> body(510);
  for (uint32_t i = 0; i < body.size(); ++i) body[i] = cmdq_instruction(CMDQ_OP_WRITE, 1, (4 * i) & 0xFFFC, i);
  const uint32_t thread = 8;
  uint32_t cookie = s.q->exec_count(thread) + 1;
  // The first task starts the thread afresh; every measured one is chained.
  s.q->task(thread, 12, 0, body, cookie, cookie == 1);
  if (s.q->submit() != 0 || !s.q->wait_exec_count(thread, cookie, 10000)) {
    st.SkipWithError("first task");
    return;
  }
  for (auto _ : st) {
    ++cookie;
    s.q->task(thread, 12, 0, body, cookie, false);
    if (s.q->submit() != 0 || !s.q->wait_exec_count(thread, cookie, 10000)) {
      st.SkipWithError("submission");
      break;
    }
  }
}
BENCHMARK(BM_cmdq_submit_4k_chained)->UseRealTime();

struct Register {
  Register() {
    bench::add_ratio({"cmdq 4 KiB chained submit-and-complete / empty request on the port",
                      "BM_cmdq_submit_4k_chained/real_time", "BM_cmdq_empty_request/real_time", 8.0});
  }
} reg;

}  // namespace
