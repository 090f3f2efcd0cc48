// bench_teec_load <device> <milliseconds>: one client process of the
// throughput benchmark. It opens a session on test_kta, writes "ready" on
// its standard output, waits for a line on its standard input, then makes
// empty invokes for the given time and writes how many it made.
#include <cstdio>
#include <cstdlib>

#include "bench_main.h"
#include "tee_process.h"
#include "test_kta_cmds.h"

namespace {
constexpr uint32_t Nothing = Test_kta_cmd::Nothing;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: bench_teec_load <device> <milliseconds>\n");
    return 2;
  }
  uint64_t span_ns = strtoull(argv[2], nullptr, 10) * 1000000;
  TEEC_Context ctx{};
  TEEC_Session s{};
  TEEC_Operation op{};
  uint32_t origin;
  if (TEEC_InitializeContext(argv[1], &ctx) != TEEC_SUCCESS ||
      TEEC_OpenSession(&ctx, &s, &bench::Test_kta, TEEC_LOGIN_PUBLIC, nullptr, &op, &origin) !=
          TEEC_SUCCESS) {
    printf("failed\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  char line[16];
  if (!fgets(line, sizeof(line), stdin)) return 1;
  uint64_t n = 0, end = bench::now_ns() + span_ns;
  do {
    op.paramTypes = TEEC_PARAM_TYPES(TEEC_NONE, TEEC_NONE, TEEC_NONE, TEEC_NONE);
    if (TEEC_InvokeCommand(&s, Nothing, &op, &origin) != TEEC_SUCCESS) break;
    ++n;
  } while (bench::now_ns() < end);
  printf("%llu\n", (unsigned long long)n);
  fflush(stdout);
  TEEC_CloseSession(&s);
  TEEC_FinalizeContext(&ctx);
  return 0;
}
