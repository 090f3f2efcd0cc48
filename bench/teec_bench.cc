// TEEC_InvokeCommand on a running TA across the whole TEE (client API ->
// normal world's driver -> notification queue -> wYgate -> wYktaLoader ->
// test_kta and back), booted as the main job boots it, next to the raw IPC
// round trip of the stand-in between two processes, measured in the same
// run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "raw_ipc.h"
#include "kern/ipc.h"
#include "kern/task.h"
#include "peer.h"
#include "tee_session.h"

namespace {

enum : uint32_t { Add = 1, Upper = 3 };

using Tee = bench::Tee_session;
Tee *tee() { return bench::tee_session(); }

void BM_layer_ipc_round_trip(benchmark::State &st) { bench::raw_ipc_round_trip(st); }
BENCHMARK(BM_layer_ipc_round_trip)->UseRealTime();

void BM_teec_invoke_empty(benchmark::State &st) {
  Tee *t = tee();
  if (!t) {
    st.SkipWithError("the TEE did not start");
    return;
  }
  TEEC_Operation op{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  uint32_t origin;
  for (auto _ : st)
    if (TEEC_InvokeCommand(&t->session, Add, &op, &origin) != TEEC_SUCCESS)
      st.SkipWithError("invoke failed");
}
BENCHMARK(BM_teec_invoke_empty)->UseRealTime();

// A memory reference of `bytes` both ways (the TA upper-cases it).
void BM_teec_invoke_memref(benchmark::State &st) {
  Tee *t = tee();
  if (!t) {
    st.SkipWithError("the TEE did not start");
    return;
  }
  std::vector<char> buf(size_t(st.range(0)), 'a');
  TEEC_Operation op{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_MEMREF_TEMP_INOUT, TEEC_NONE, TEEC_NONE, TEEC_NONE);
  uint32_t origin;
  for (auto _ : st) {
    op.params[0].tmpref = {buf.data(), buf.size()};
    TEEC_Result r = TEEC_InvokeCommand(&t->session, Upper, &op, &origin);
    if (r != TEEC_SUCCESS) {
      st.SkipWithError(r == TEEC_ERROR_SHORT_BUFFER
                           ? "test_kta's parameter buffer does not hold the reference"
                           : "invoke failed");
      break;
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}
BENCHMARK(BM_teec_invoke_memref)->Arg(4096)->Arg(1 << 20)->UseRealTime();

struct Register {
  Register() {
    bench::add_ratio({"empty invoke / raw IPC round trip", "BM_teec_invoke_empty/real_time",
                      "BM_layer_ipc_round_trip/real_time", 6.0});
    bench::add_ratio({"4 KiB invoke / raw IPC round trip", "BM_teec_invoke_memref/4096/real_time",
                      "BM_layer_ipc_round_trip/real_time", 0});
    bench::add_ratio({"1 MiB invoke / raw IPC round trip",
                      "BM_teec_invoke_memref/1048576/real_time", "BM_layer_ipc_round_trip/real_time",
                      0});
  }
} reg;

}  // namespace
