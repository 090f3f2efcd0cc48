// The weight and bias arrays of the built-in face-detection network: one
// array per loop and half (fd_kernel_bias_loopNN_H_frame01), loops 00 to 94
// without the level ends 31 and 63, each of the size the loop's
// kernel_RDMA_RA_buffer_size gives. Their bytes are generated, the same in
// every build.
#include "fdvt_network.h"
#include "fdvt_tables.h"

namespace {

using fdvt_network::generated;
using fdvt_network::kernel_size;

// Each array has a seed of its own: loop and half.
constexpr uint32_t seed(uint32_t loop, uint32_t half) { return 0xFD000000u | (loop << 8) | half; }

#define FDVT_WEIGHTED_LOOPS(X) \
  X(00, 0) X(01, 1) X(02, 2) X(03, 3) X(04, 4) X(05, 5) X(06, 6) X(07, 7) \
  X(08, 8) X(09, 9) X(10, 10) X(11, 11) X(12, 12) X(13, 13) X(14, 14) X(15, 15) \
  X(16, 16) X(17, 17) X(18, 18) X(19, 19) X(20, 20) X(21, 21) X(22, 22) X(23, 23) \
  X(24, 24) X(25, 25) X(26, 26) X(27, 27) X(28, 28) X(29, 29) X(30, 30) X(32, 32) \
  X(33, 33) X(34, 34) X(35, 35) X(36, 36) X(37, 37) X(38, 38) X(39, 39) X(40, 40) \
  X(41, 41) X(42, 42) X(43, 43) X(44, 44) X(45, 45) X(46, 46) X(47, 47) X(48, 48) \
  X(49, 49) X(50, 50) X(51, 51) X(52, 52) X(53, 53) X(54, 54) X(55, 55) X(56, 56) \
  X(57, 57) X(58, 58) X(59, 59) X(60, 60) X(61, 61) X(62, 62) X(64, 64) X(65, 65) \
  X(66, 66) X(67, 67) X(68, 68) X(69, 69) X(70, 70) X(71, 71) X(72, 72) X(73, 73) \
  X(74, 74) X(75, 75) X(76, 76) X(77, 77) X(78, 78) X(79, 79) X(80, 80) X(81, 81) \
  X(82, 82) X(83, 83) X(84, 84) X(85, 85) X(86, 86) X(87, 87) X(88, 88) X(89, 89) \
  X(90, 90) X(91, 91) X(92, 92) X(93, 93) X(94, 94)

#define FDVT_WEIGHT_ARRAYS(name, loop)                                                                   \
  constexpr auto fd_kernel_bias_loop##name##_0_frame01 = generated<kernel_size(loop, 0)>(seed(loop, 0)); \
  constexpr auto fd_kernel_bias_loop##name##_1_frame01 = generated<kernel_size(loop, 1)>(seed(loop, 1));
FDVT_WEIGHTED_LOOPS(FDVT_WEIGHT_ARRAYS)
#undef FDVT_WEIGHT_ARRAYS

struct Loop_weights {
  uint32_t loop;
  std::array<fdvt_weight, FDVT_WEIGHT_HALVES> halves;
};

#define FDVT_WEIGHT_ENTRY(name, loop)                                                                \
  {loop,                                                                                             \
   {{{fd_kernel_bias_loop##name##_0_frame01.data(), fd_kernel_bias_loop##name##_0_frame01.size()}, \
     {fd_kernel_bias_loop##name##_1_frame01.data(), fd_kernel_bias_loop##name##_1_frame01.size()}}}},
constexpr Loop_weights kWeights[] = {FDVT_WEIGHTED_LOOPS(FDVT_WEIGHT_ENTRY)};
#undef FDVT_WEIGHT_ENTRY

constexpr auto make_table() {
  std::array<std::array<fdvt_weight, FDVT_WEIGHT_HALVES>, FDVT_LOOP_NUM> t{};
  for (const Loop_weights &w : kWeights) t[w.loop] = w.halves;
  return t;
}

}  // namespace

constexpr std::array<std::array<fdvt_weight, FDVT_WEIGHT_HALVES>, FDVT_LOOP_NUM> fd_kernel_bias = make_table();
