// 1 MiB written to an encrypted file by a TA (test_kta) with sst_vfs_write
// through the storage server, next to the same bytes enciphered with
// AES-256-CTR by the crypto provider in the TA and written with libwYgate's
// wolk_vfs_write in 32 KiB requests (the TEE's plain file path without the
// storage server), in the same run, in the TEE booted as the main job boots
// it. For information: AES-256-CTR and write(2) on the host alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "tee_session.h"
#include "test_kta_cmds.h"
#include "wy_crypto.h"

namespace {

constexpr uint32_t Bytes = 1u << 20;
constexpr uint32_t Request = 32768;

using Tee = bench::Tee_session;
Tee *tee() { return bench::tee_session(); }

// The TA writes 1 MiB the one way or the other. Both are timed for 3 s at
// least: every request is a synchronous write, whose time on a shared disk
// varies from one moment to the next.
void timed_write(benchmark::State &st, uint32_t way) {
  Tee *t = tee();
  if (!t) {
    st.SkipWithError("the TEE did not start");
    return;
  }
  TEEC_Operation op{};
  op.paramTypes = TEEC_PARAM_TYPES(TEEC_VALUE_INPUT, TEEC_NONE, TEEC_VALUE_OUTPUT, TEEC_NONE);
  uint32_t origin;
  for (auto _ : st) {
    op.params[0].value = {Bytes, way};
    TEEC_Result r = TEEC_InvokeCommand(&t->session, Test_kta_file_cmd::Write_timing, &op, &origin);
    if (r != TEEC_SUCCESS || op.params[2].value.a != 0 || op.params[2].value.b != Bytes) {
      st.SkipWithError("the TA's write failed");
      break;
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * Bytes);
}

void BM_sst_vfs_write_1MiB(benchmark::State &st) { timed_write(st, 0); }
BENCHMARK(BM_sst_vfs_write_1MiB)->UseRealTime()->MinTime(3);

void BM_ctr_wolk_vfs_write_1MiB(benchmark::State &st) { timed_write(st, 1); }
BENCHMARK(BM_ctr_wolk_vfs_write_1MiB)->UseRealTime()->MinTime(3);

// The host alone: the provider's AES-256-CTR and write(2), 32 KiB at a time.
void BM_host_ctr_write_1MiB(benchmark::State &st) {
  std::vector<uint8_t> data(Bytes, 0x5A), out(Request);
  const uint8_t key[32] = {7};
  char path[] = "/tmp/sst_bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    st.SkipWithError("no temporary file");
    return;
  }
  unlink(path);
  for (auto _ : st) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) st.SkipWithError("ftruncate");
    for (uint32_t p = 0; p < Bytes; p += Request) {
      uint8_t ctr[16] = {};
      const uint32_t block = p / 16;
      for (int i = 0; i < 4; ++i) ctr[12 + i] = uint8_t(block >> (24 - 8 * i));
      const wy_cp_sc_params params{0, Request};
      wy_cp_ctx *ctx = nullptr;
      wy_pf_cp_open(&ctx, WY_CP_CLASS_CIPHER, WY_CP_SC_AES_CTR);
      wy_pf_cp_sc_start_params(ctx, key, sizeof(key), ctr, sizeof(ctr), WY_CP_ENCRYPT, &params);
      wy_pf_cp_sc_update(ctx, data.data() + p, Request, out.data());
      wy_pf_cp_close(ctx);
      if (write(fd, out.data(), Request) != ssize_t(Request)) st.SkipWithError("write");
    }
  }
  close(fd);
  st.SetBytesProcessed(int64_t(st.iterations()) * Bytes);
}
BENCHMARK(BM_host_ctr_write_1MiB)->UseRealTime();

struct Register {
  Register() {
    // Throughput of the storage server's path against the plain one: the
    // plain path's time over the storage path's.
    bench::add_ratio({"sst_vfs_write / plain CTR + wolk_vfs_write",
                      "BM_ctr_wolk_vfs_write_1MiB/min_time:3.000/real_time",
                      "BM_sst_vfs_write_1MiB/min_time:3.000/real_time", 0.5, true});
    bench::add_ratio({"host CTR + write(2) / sst_vfs_write (time)", "BM_host_ctr_write_1MiB/real_time",
                      "BM_sst_vfs_write_1MiB/min_time:3.000/real_time", 0});
  }
} reg;

}  // namespace
