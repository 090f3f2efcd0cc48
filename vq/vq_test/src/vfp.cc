// The vector-register test (29): the vector registers and the
// floating-point control register filled with known values, read back and
// compared in one sequence, then a floating-point sample computation
// compared with its expected value.
//
// On an Arm build: the 32 vector registers (64 halves) and the FPCR/FPSR
// pair. On the x86-64 host: the 16 XMM registers (32 halves) and MXCSR,
// with the same fill, read-back and compare.
#include <cstdint>
#include <cstring>

#include "htee_log.h"
#include "vq_test.h"

namespace vqt {

namespace {

#if defined(__x86_64__)
constexpr int Halves = 32;
// 16 registers in, 16 out; MXCSR in and out.
void fill_and_read(const uint64_t *in, uint64_t *out, uint32_t csr_in, uint32_t *csr_out) {
  uint32_t saved;
  asm volatile("stmxcsr %0" : "=m"(saved));
  asm volatile(
      "movdqu 0(%0), %%xmm0\n movdqu 16(%0), %%xmm1\n movdqu 32(%0), %%xmm2\n movdqu 48(%0), %%xmm3\n"
      "movdqu 64(%0), %%xmm4\n movdqu 80(%0), %%xmm5\n movdqu 96(%0), %%xmm6\n movdqu 112(%0), %%xmm7\n"
      "movdqu 128(%0), %%xmm8\n movdqu 144(%0), %%xmm9\n movdqu 160(%0), %%xmm10\n movdqu 176(%0), %%xmm11\n"
      "movdqu 192(%0), %%xmm12\n movdqu 208(%0), %%xmm13\n movdqu 224(%0), %%xmm14\n movdqu 240(%0), %%xmm15\n"
      "ldmxcsr %2\n"
      "movdqu %%xmm0, 0(%1)\n movdqu %%xmm1, 16(%1)\n movdqu %%xmm2, 32(%1)\n movdqu %%xmm3, 48(%1)\n"
      "movdqu %%xmm4, 64(%1)\n movdqu %%xmm5, 80(%1)\n movdqu %%xmm6, 96(%1)\n movdqu %%xmm7, 112(%1)\n"
      "movdqu %%xmm8, 128(%1)\n movdqu %%xmm9, 144(%1)\n movdqu %%xmm10, 160(%1)\n movdqu %%xmm11, 176(%1)\n"
      "movdqu %%xmm12, 192(%1)\n movdqu %%xmm13, 208(%1)\n movdqu %%xmm14, 224(%1)\n movdqu %%xmm15, 240(%1)\n"
      "stmxcsr %3\n"
      :
      : "r"(in), "r"(out), "m"(csr_in), "m"(*csr_out)
      : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  asm volatile("ldmxcsr %0" : : "m"(saved));
}
// The valid control bits: every exception masked, the rounding mode from
// the value.
uint32_t control_of(uint64_t v) { return 0x1F80u | uint32_t((v & 3) << 13); }
uint32_t control_mask() { return 0xFFBFu; }
#elif defined(__aarch64__)
constexpr int Halves = 64;
void fill_and_read(const uint64_t *in, uint64_t *out, uint32_t csr_in, uint32_t *csr_out) {
  uint64_t saved, ctl = csr_in, back;
  asm volatile("mrs %0, fpcr" : "=r"(saved));
  asm volatile(
      "ld1 {v0.2d-v3.2d}, [%1], #64\n ld1 {v4.2d-v7.2d}, [%1], #64\n ld1 {v8.2d-v11.2d}, [%1], #64\n"
      "ld1 {v12.2d-v15.2d}, [%1], #64\n ld1 {v16.2d-v19.2d}, [%1], #64\n ld1 {v20.2d-v23.2d}, [%1], #64\n"
      "ld1 {v24.2d-v27.2d}, [%1], #64\n ld1 {v28.2d-v31.2d}, [%1], #64\n"
      "msr fpcr, %3\n"
      "st1 {v0.2d-v3.2d}, [%2], #64\n st1 {v4.2d-v7.2d}, [%2], #64\n st1 {v8.2d-v11.2d}, [%2], #64\n"
      "st1 {v12.2d-v15.2d}, [%2], #64\n st1 {v16.2d-v19.2d}, [%2], #64\n st1 {v20.2d-v23.2d}, [%2], #64\n"
      "st1 {v24.2d-v27.2d}, [%2], #64\n st1 {v28.2d-v31.2d}, [%2], #64\n"
      "mrs %0, fpcr\n"
      : "=r"(back), "+r"(in), "+r"(out)
      : "r"(ctl)
      : "memory", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14",
        "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29",
        "v30", "v31");
  asm volatile("msr fpcr, %0" : : "r"(saved));
  *csr_out = uint32_t(back);
}
// The rounding mode bits of FPCR.
uint32_t control_of(uint64_t v) { return uint32_t((v & 3) << 22); }
uint32_t control_mask() { return 3u << 22; }
#else
#error "the vector-register test knows x86-64 and AArch64"
#endif

}  // namespace

int vfp_test() {
  const int app = 1;
  uint64_t in[Halves], out[Halves];
  for (int i = 0; i < Halves; ++i) in[i] = uint64_t(i), out[i] = ~uint64_t(0);
  const uint32_t csr = control_of(uint64_t(Halves) + 1);
  uint32_t csr_back = 0;
  fill_and_read(in, out, csr, &csr_back);
  int mismatches = 0;
  for (int i = 0; i < Halves; ++i) mismatches += in[i] != out[i];
  mismatches += (csr_back & control_mask()) != (csr & control_mask());
  if (mismatches == 0)
    HLOG(Tag, "%s APP(%d): register state OK", "vfp_test_asm", app);
  else
    HERR(Tag, "%s APP(%d): %d register(s) differ", "vfp_test_asm", app, mismatches);
  for (int round = 0; round < 100; ++round) {
    // The sum of k / 2 for k = 0 .. 63: exactly 1008 in any rounding.
    volatile float sum = 0;
    for (int k = 0; k < 64; ++k) sum = sum + float(k) * 0.5f;
    const float expected = 1008.0f;
    uint32_t bits;
    float got = sum;
    memcpy(&bits, &got, 4);
    if (got == expected)
      HLOG(Tag, "%s APP(%d): compare OK %d (0x%x)", "vfp_test_fp_sample", app, round, bits);
    else
      HERR(Tag, "%s APP(%d): compare failed %d (0x%x)", "vfp_test_fp_sample", app, round, bits);
  }
  return 0;
}

}  // namespace vqt
