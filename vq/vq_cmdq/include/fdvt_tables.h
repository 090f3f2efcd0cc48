// The face-detection network built into the command-queue service: its
// per-loop shape tables, the weight arrays of each loop and the descriptor
// templates of the face-detection engine.
//
// The network has 96 loops (layers) in three pyramid levels of 32: loops 0-31
// work on the quarter-size image, 32-63 on the half-size one and 64-95 on the
// full pyramid0 size of the task. Loops 31, 63 and 95 end their level: they
// have no weights, and their first output is a 0xC000-byte buffer that the
// pose descriptors read.
//
// The values are the service's own: a small network of deterministic shape
// (the three levels alike) and generated weights and templates. Every table
// is a constant of the program.
#pragma once

#include <array>
#include <cstdint>

inline constexpr uint32_t FDVT_LOOP_NUM = 96;
inline constexpr uint32_t FDVT_LEVEL_LOOPS = 32;
inline constexpr uint32_t FDVT_OUTPUT_PORTS = 4;
inline constexpr uint32_t FDVT_INPUTS = 4;        // input pairs {source loop, source port}
inline constexpr uint32_t FDVT_WEIGHT_HALVES = 2; // two weight buffers per loop
inline constexpr uint32_t FDVT_IMAGE_INPUT = 99;  // source "loop" of the resized image
inline constexpr uint32_t FDVT_NO_INPUT = 0xFFFFFFFF;
inline constexpr uint32_t FDVT_LEVEL_END_BUFFER = 0xC000;

// out_stride_size values.
enum : uint32_t { FDVT_PORT_NONE = 0, FDVT_PORT_FULL = 1, FDVT_PORT_HALF = 2, FDVT_PORT_LEVEL_END = 3 };

constexpr bool fdvt_is_level_end(uint32_t loop) { return loop % FDVT_LEVEL_LOOPS == FDVT_LEVEL_LOOPS - 1; }

using fdvt_loop_table = std::array<uint32_t, FDVT_LOOP_NUM>;

extern const fdvt_loop_table fd_stride;                     // convolution stride
extern const fdvt_loop_table fd_maxpool;                    // 1: max-pooling
extern const fdvt_loop_table out_2size;                     // 1: also a half-size (stride-2) output
extern const fdvt_loop_table Used_Output_Stride2_as_Input;  // 1: reads the previous loop's half-size output
extern const fdvt_loop_table input_channel_pack;            // input channels per pixel (1 for the image)
extern const fdvt_loop_table output_channel_pack;
extern const fdvt_loop_table outlayer;                      // 1: a detection (output) layer
extern const fdvt_loop_table anchor_enable_number;          // anchors per position
extern const fdvt_loop_table wdma_num;                      // number of outputs
// {source loop, source port} x 4; FDVT_IMAGE_INPUT the image, FDVT_NO_INPUT none.
extern const std::array<std::array<uint32_t, 2 * FDVT_INPUTS>, FDVT_LOOP_NUM> input_RDMA_RA_buffer_en;
extern const std::array<std::array<uint32_t, FDVT_OUTPUT_PORTS>, FDVT_LOOP_NUM> output_WDMA_WRA_buffer_en;
extern const std::array<std::array<uint32_t, FDVT_OUTPUT_PORTS>, FDVT_LOOP_NUM> out_stride_size;
extern const std::array<std::array<uint32_t, FDVT_WEIGHT_HALVES>, FDVT_LOOP_NUM> kernel_RDMA_RA_buffer_en;
extern const std::array<std::array<uint32_t, FDVT_WEIGHT_HALVES>, FDVT_LOOP_NUM> kernel_RDMA_RA_buffer_size;

// The weight and bias array of each loop and half (fd_kernel_bias_loopNN_H_frame01);
// {nullptr, 0} for the level ends.
struct fdvt_weight {
  const uint8_t *data;
  uint32_t size;
};
extern const std::array<std::array<fdvt_weight, FDVT_WEIGHT_HALVES>, FDVT_LOOP_NUM> fd_kernel_bias;

// Descriptor templates; the words the setup does not program are taken from
// here as they stand.
inline constexpr uint32_t FDVT_YUV2RGB_CONFIG_BYTES = 112;
inline constexpr uint32_t FDVT_RS_CONFIG_BYTES = 224;
inline constexpr uint32_t FDVT_FD_LOOP_CONFIG_BYTES = 192;
inline constexpr uint32_t FDVT_FD_CONFIG_BYTES = FDVT_LOOP_NUM * FDVT_FD_LOOP_CONFIG_BYTES;  // 0x4800
inline constexpr uint32_t FDVT_POSE_CONFIG_BYTES = 3 * FDVT_FD_LOOP_CONFIG_BYTES;
extern const std::array<uint8_t, FDVT_YUV2RGB_CONFIG_BYTES> fdvt_FD_yuv2rgb_config;
extern const std::array<uint8_t, FDVT_RS_CONFIG_BYTES> fdvt_FD_rs_config;
extern const std::array<uint8_t, FDVT_FD_CONFIG_BYTES> fdvt_FD_fd_config;
extern const std::array<uint8_t, FDVT_POSE_CONFIG_BYTES> fdvt_FD_fd_pose_config;
extern const uint32_t Fd_version;
