// The 96-row tables of the built-in face-detection network, made from the
// level shape of fdvt_network.h, and the descriptor templates.
#include "fdvt_network.h"
#include "fdvt_tables.h"

namespace {

using namespace fdvt_network;

// A loop of the same level: loop numbers in the level shape are relative.
constexpr uint32_t level_base(uint32_t loop) { return loop - loop % FDVT_LEVEL_LOOPS; }

template <typename F>
constexpr fdvt_loop_table per_loop(F field) {
  fdvt_loop_table t{};
  for (uint32_t i = 0; i < FDVT_LOOP_NUM; ++i) t[i] = field(row(i));
  return t;
}

constexpr uint32_t count_ports(const Level_row &r) {
  uint32_t n = 0;
  for (uint32_t p : r.port) n += p != FDVT_PORT_NONE;
  return n;
}

constexpr auto make_inputs() {
  std::array<std::array<uint32_t, 2 * FDVT_INPUTS>, FDVT_LOOP_NUM> t{};
  for (uint32_t i = 0; i < FDVT_LOOP_NUM; ++i) {
    for (uint32_t k = 0; k < FDVT_INPUTS; ++k) {
      const Input in = row(i).in[k];
      const bool own_loop = in.loop != FDVT_IMAGE_INPUT && in.loop != FDVT_NO_INPUT;
      t[i][2 * k] = own_loop ? level_base(i) + in.loop : in.loop;
      t[i][2 * k + 1] = in.port;
    }
  }
  return t;
}

template <typename F>
constexpr auto per_port(F field) {
  std::array<std::array<uint32_t, FDVT_OUTPUT_PORTS>, FDVT_LOOP_NUM> t{};
  for (uint32_t i = 0; i < FDVT_LOOP_NUM; ++i)
    for (uint32_t p = 0; p < FDVT_OUTPUT_PORTS; ++p) t[i][p] = field(row(i).port[p]);
  return t;
}

template <typename F>
constexpr auto per_half(F field) {
  std::array<std::array<uint32_t, FDVT_WEIGHT_HALVES>, FDVT_LOOP_NUM> t{};
  for (uint32_t i = 0; i < FDVT_LOOP_NUM; ++i)
    for (uint32_t h = 0; h < FDVT_WEIGHT_HALVES; ++h) t[i][h] = field(row(i));
  return t;
}

}  // namespace

constexpr fdvt_loop_table fd_stride = per_loop([](const Level_row &r) { return r.stride; });
constexpr fdvt_loop_table fd_maxpool = per_loop([](const Level_row &r) { return r.maxpool; });
constexpr fdvt_loop_table out_2size = per_loop([](const Level_row &r) { return r.out_2size; });
constexpr fdvt_loop_table Used_Output_Stride2_as_Input = per_loop([](const Level_row &r) { return r.stride2_input; });
constexpr fdvt_loop_table input_channel_pack = per_loop([](const Level_row &r) { return r.in_pack; });
constexpr fdvt_loop_table output_channel_pack = per_loop([](const Level_row &r) { return r.out_pack; });
constexpr fdvt_loop_table outlayer = per_loop([](const Level_row &r) { return r.outlayer; });
constexpr fdvt_loop_table anchor_enable_number = per_loop([](const Level_row &) { return kAnchors; });
constexpr fdvt_loop_table wdma_num = per_loop(count_ports);

constexpr std::array<std::array<uint32_t, 2 * FDVT_INPUTS>, FDVT_LOOP_NUM> input_RDMA_RA_buffer_en = make_inputs();
constexpr std::array<std::array<uint32_t, FDVT_OUTPUT_PORTS>, FDVT_LOOP_NUM> output_WDMA_WRA_buffer_en =
    per_port([](uint32_t p) { return uint32_t{p != FDVT_PORT_NONE}; });
constexpr std::array<std::array<uint32_t, FDVT_OUTPUT_PORTS>, FDVT_LOOP_NUM> out_stride_size =
    per_port([](uint32_t p) { return p; });
constexpr std::array<std::array<uint32_t, FDVT_WEIGHT_HALVES>, FDVT_LOOP_NUM> kernel_RDMA_RA_buffer_en =
    per_half([](const Level_row &r) { return uint32_t{r.kernel != 0}; });
constexpr std::array<std::array<uint32_t, FDVT_WEIGHT_HALVES>, FDVT_LOOP_NUM> kernel_RDMA_RA_buffer_size =
    per_half([](const Level_row &r) { return r.kernel; });

// Templates: generated words, one seed each.
constexpr std::array<uint8_t, FDVT_YUV2RGB_CONFIG_BYTES> fdvt_FD_yuv2rgb_config =
    generated<FDVT_YUV2RGB_CONFIG_BYTES>(0x59325200);
constexpr std::array<uint8_t, FDVT_RS_CONFIG_BYTES> fdvt_FD_rs_config = generated<FDVT_RS_CONFIG_BYTES>(0x52530000);
constexpr std::array<uint8_t, FDVT_FD_CONFIG_BYTES> fdvt_FD_fd_config = generated<FDVT_FD_CONFIG_BYTES>(0x46440000);
constexpr std::array<uint8_t, FDVT_POSE_CONFIG_BYTES> fdvt_FD_fd_pose_config =
    generated<FDVT_POSE_CONFIG_BYTES>(0x504F5345);
constexpr uint32_t Fd_version = 1936050;
