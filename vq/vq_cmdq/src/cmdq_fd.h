// Face-detection task setup: the record the driver puts at the start of the
// cmdq_iwc_message_ex for a face-detection task, and the steps that program
// the engine's descriptors from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cmdq_tz.h"
#include "fdvt_layout.h"

//   0 flag | 4 Y | 8 UV | 12 colour-conversion descriptor | 20 resize descriptor
//  24 resize output | 28 network descriptors | 32 network output | 36 pose descriptors (handles)
//  52, 60, 64, 68, 72, 76 the sizes of the colour-conversion, resize descriptor,
//  resize output, network descriptor, pose descriptor and network output buffers
//  84 mode | 88 format | 92 source w | 96 h | 100 frame w | 104 h | 108 network mode bits
// 112 output-layer parameter | 116 ROI on | 120 x0 y0 x1 y1 | 136 padding on
// 140 left right top bottom | 156 source stride | 160 pyramid0 w | 164 h
struct cmdq_fd_data {
  uint32_t flag;
  uint32_t y_handle, uv_handle, yuv2rgb_handle, unused16, rs_handle, rs_out_handle, fd_handle, fd_out_handle,
      pose_handle;
  uint32_t unused40[3];
  uint32_t yuv2rgb_size, unused56, rs_size, rs_out_size, fd_size, pose_size, fd_out_size, unused80;
  uint32_t mode, format, src_width, src_height, frame_width, frame_height, network_mode, outlayer_param;
  uint32_t roi_enable, x0, y0, x1, y1;
  uint32_t padding_enable, left, right, top, bottom;
  uint32_t stride, pyramid0_width, pyramid0_height;
};
static_assert(offsetof(cmdq_fd_data, y_handle) == 4 && offsetof(cmdq_fd_data, rs_handle) == 20);
static_assert(offsetof(cmdq_fd_data, pose_handle) == 36 && offsetof(cmdq_fd_data, yuv2rgb_size) == 52);
static_assert(offsetof(cmdq_fd_data, rs_size) == 60 && offsetof(cmdq_fd_data, fd_out_size) == 76);
static_assert(offsetof(cmdq_fd_data, mode) == 84 && offsetof(cmdq_fd_data, outlayer_param) == 112);
static_assert(offsetof(cmdq_fd_data, roi_enable) == 116 && offsetof(cmdq_fd_data, padding_enable) == 136);
static_assert(offsetof(cmdq_fd_data, stride) == 156 && offsetof(cmdq_fd_data, pyramid0_height) == 164);
static_assert(sizeof(cmdq_fd_data) == 168);

// The execution metadata as face detection fills it (indexes of its arrays).
enum : uint32_t { FD_Y = 0, FD_UV, FD_YUV2RGB, FD_UNUSED3, FD_RS, FD_RS_OUT, FD_FD, FD_POSE, FD_FD_OUT, FD_SECOND };

inline constexpr int32_t FDVT_ERR_CROP = -1603;  // a region of interest or crop that is empty or reversed

struct fdvt_crop {
  uint32_t width, height;
};

// FDVT_updateConfig: the crop of the task (region of interest, padding), and
// in mode 0 the driver record's fields. FDVT_ERR_CROP for an empty or
// reversed crop: nothing is then programmed.
int32_t FDVT_updateConfig(const cmdq_fd_data &d, const cmdq_exec_meta &meta, FdDrv_Para *drv, fdvt_crop *crop);
void FDVT_configY2R(const cmdq_fd_data &d, const FdDrv_Para *drv, const fdvt_crop &crop, uint8_t *desc);
void FDVT_configRS(const cmdq_fd_data &d, const FdDrv_Para *drv, const fdvt_crop &crop, uint8_t *desc);
void FDVT_configNetwork(const cmdq_fd_data &d, const FdDrv_Para *drv, const FdDrv_Fd_DMA_Para *dma,
                        const fdvt_crop &crop, uint8_t *desc);
void FDVT_configExtendedNetwork(const cmdq_fd_data &d, const FdDrv_Fd_DMA_Para *dma, const fdvt_crop &crop,
                                uint8_t *desc);
// The pyramid0 height as the resize computes it (0 for a crop width of 0).
uint32_t fdvt_pyramid0_out_height(uint32_t pyramid0_width, const fdvt_crop &crop);
