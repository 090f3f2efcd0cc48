// A driver call by driver id (hdrv_ioctl of an empty command on
// test_driver) next to a TA-to-TA call (TEE_InvokeTACommand of an empty
// command on test_kta), both made by test_kta_client in the whole TEE booted
// as the main job boots it, measured in the same run; and the time of a
// 4 KiB SPI transfer through the SPI driver TA. test_kta_client times each
// call itself on the generic timer, so the normal world's round trip is not
// in the figures; each figure is the median of many calls.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <thread>

#include "bench_main.h"
#include "nw_driver.h"
#include "quiet_stdout.h"
#include "tee_client_api.h"
#include "tee_system.h"
#include "test_driver_cmds.h"

namespace {

constexpr TEE_UUID Spi_driver = {0x01020304, 0x0506, 0x0708, {0x99, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x91}};
const TEEC_UUID Test_kta_client = {0x01020304, 0x0506, 0x0708, {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x81}};
// Calls per timing command, and timing commands per benchmark: each
// iteration's time is the median of one command's calls, and a fixed count
// of iterations keeps the run short (an iteration takes Calls calls).
constexpr uint32_t Calls = 200;
constexpr int Iterations = 40;

// One TEE for the run: both drivers started by the normal world, one
// session on the client TA.
struct Tee {
  std::unique_ptr<teetest::Tee_system> system;
  std::unique_ptr<drv_test::Nw_driver> driver, spi;
  TEEC_Context ctx{};
  TEEC_Session session{};
  bool ok = false;

  Tee() {
    bench::Quiet_stdout quiet;  // the TEE's programs keep it
    system = std::make_unique<teetest::Tee_system>();
    if (!system->started()) return;
    const nw::Layout &l = system->world().config().layout;
    driver = std::make_unique<drv_test::Nw_driver>(system->device(), Test_driver_uuid, l.dci_buffer(0));
    spi = std::make_unique<drv_test::Nw_driver>(system->device(), Spi_driver, l.dci_buffer(1));
    if (!driver->ok() || !spi->ok()) return;
    if (TEEC_InitializeContext(system->device().c_str(), &ctx) != TEEC_SUCCESS) return;
    TEEC_Operation op{};
    uint32_t origin;
    ok = TEEC_OpenSession(&ctx, &session, &Test_kta_client, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin) ==
         TEEC_SUCCESS;
  }
  // At the program's exit the main thread's message registers are gone:
  // the TEE is taken down on a thread of its own.
  ~Tee() {
    std::thread([this] {
      if (ok) TEEC_CloseSession(&session);
      TEEC_FinalizeContext(&ctx);
      driver.reset();
      spi.reset();
      system.reset();
    }).join();
  }

  // Nanoseconds per call of `what`, or 0 when it failed.
  uint32_t time(uint32_t what) {
    TEEC_Operation op{};
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_VALUE_OUTPUT, TEEC_NONE, TEEC_NONE);
    op.params[0].value = {what, Calls};
    uint32_t origin;
    if (TEEC_InvokeCommand(&session, Test_client_drv::Bench, &op, &origin) != TEEC_SUCCESS) return 0;
    return op.params[1].value.a;
  }
};

Tee *tee() {
  static std::unique_ptr<Tee> t = std::make_unique<Tee>();
  return t->ok ? t.get() : nullptr;
}

void run(benchmark::State &st, uint32_t what) {
  Tee *t = tee();
  if (!t) {
    st.SkipWithError("the TEE or its drivers did not start");
    return;
  }
  for (auto _ : st) {
    uint32_t ns = t->time(what);
    if (ns == 0) {
      st.SkipWithError("the client's calls failed");
      break;
    }
    st.SetIterationTime(ns * 1e-9);
  }
}

void BM_hdrv_ioctl_empty(benchmark::State &st) { run(st, Test_client_drv::Bench_ioctl); }
BENCHMARK(BM_hdrv_ioctl_empty)->UseManualTime()->Iterations(Iterations);

void BM_ta_invoke_empty(benchmark::State &st) { run(st, Test_client_drv::Bench_invoke); }
BENCHMARK(BM_ta_invoke_empty)->UseManualTime()->Iterations(Iterations);

void BM_spi_transfer_4k(benchmark::State &st) {
  run(st, Test_client_drv::Bench_spi);
  st.SetBytesProcessed(int64_t(st.iterations()) * 4096);
}
BENCHMARK(BM_spi_transfer_4k)->UseManualTime()->Iterations(Iterations);

struct Register {
  Register() {
    bench::add_ratio({"hdrv_ioctl / TEE_InvokeTACommand (empty)", "BM_hdrv_ioctl_empty/iterations:40/manual_time",
                      "BM_ta_invoke_empty/iterations:40/manual_time", 1.3});
    bench::add_ratio({"4 KiB SPI transfer / empty TA invoke", "BM_spi_transfer_4k/iterations:40/manual_time",
                      "BM_ta_invoke_empty/iterations:40/manual_time", 0});
  }
} reg;

}  // namespace
