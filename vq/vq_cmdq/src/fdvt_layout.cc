// Per-task geometry and buffer layout of the face-detection network.
#include "fdvt_layout.h"

#include <cstring>

#include "cmdq_log.h"

fdvt_geometry g_fdvt;

namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFF;
constexpr uint8_t kPoseFill = 10;

constexpr uint64_t align16(uint64_t x) { return ((x - 1) & ~uint64_t{15}) + 16; }  // 0 stays 0
constexpr uint64_t align8(uint64_t x) { return ((x - 1) & ~uint64_t{7}) + 8; }
constexpr uint64_t trunc8(uint64_t x) { return x & ~uint64_t{7}; }
constexpr uint64_t trunc4(uint64_t x) { return x & ~uint64_t{3}; }

// Stores a value computed in 64 bits into a 32-bit table entry and notes
// whether it fitted.
struct Narrow {
  bool fits = true;
  void put(uint32_t &dst, uint64_t v) {
    fits &= v <= kU32Max;
    dst = static_cast<uint32_t>(v);
  }
};

// The sizes of the nine resized planes: R, G, B of each pyramid level.
std::array<uint64_t, FDVT_RS_PLANES> rs_plane_sizes() {
  const uint64_t level[3] = {g_fdvt.fdvt_rs_pyramid0_out_size, g_fdvt.fdvt_rs_pyramid1_out_size,
                             g_fdvt.fdvt_rs_pyramid2_out_size};
  std::array<uint64_t, FDVT_RS_PLANES> s;
  for (uint32_t i = 0; i < FDVT_RS_PLANES; ++i) s[i] = level[i / 3];
  return s;
}

// Calls f(va slot, engine slot, size) for each piece of the network output in
// its fixed order: the enabled output ports of every loop but the level ends,
// loop by loop and port by port, then the enabled weight buffers loop by loop.
template <typename F>
void for_each_fd_output_piece(F f) {
  for (uint32_t i = 0; i < FDVT_LOOP_NUM; ++i) {
    if (fdvt_is_level_end(i)) continue;
    for (uint32_t p = 0; p < FDVT_OUTPUT_PORTS; ++p)
      if (output_WDMA_WRA_buffer_en[i][p])
        f(fdvt_output_va_slot(i, p), fdvt_output_engine_slot(i, p), g_fdvt.output_WDMA_WRA_buffer_size[i][p]);
  }
  for (uint32_t i = 0; i < FDVT_LOOP_NUM; ++i)
    for (uint32_t h = 0; h < FDVT_WEIGHT_HALVES; ++h)
      if (kernel_RDMA_RA_buffer_en[i][h])
        f(fdvt_weight_va_slot(i, h), fdvt_weight_engine_slot(i, h), kernel_RDMA_RA_buffer_size[i][h]);
}

// Whether a buffer holds `bytes` (from its start, for the service and for the
// engine); logs the refusal.
bool holds(const char *what, const fdvt_buffer &b, uint64_t bytes, bool needs_va) {
  if ((!needs_va || b.va != nullptr) && bytes <= b.size && b.engine + bytes <= kU32Max + 1) return true;
  CMDQ_ERR("[%s] error %d: [tz][ERR][FDVT] %s buffer va:%p engine:%#x size:%#llx cannot hold %#llx bytes", what,
           static_cast<void *>(b.va), b.engine, static_cast<unsigned long long>(b.size),
           static_cast<unsigned long long>(bytes));
  return false;
}

int refuse_size(uint32_t width, uint32_t height) {
  CMDQ_ERR("[%s] error %d: [tz][ERR][FDVT] pyramid0 %ux%u refused: at least %ux%u, buffers within 32 bits", width,
           height, FDVT_MIN_PYRAMID0, FDVT_MIN_PYRAMID0);
  g_fdvt = {};
  return FDVT_ERR_SIZE;
}

}  // namespace

int FDVT_initFdvtTable(uint32_t width, uint32_t height) {
  g_fdvt = {};
  if (width < FDVT_MIN_PYRAMID0 || height < FDVT_MIN_PYRAMID0) return refuse_size(width, height);
  fdvt_geometry &g = g_fdvt;
  Narrow n;

  // (1) the levels' inputs: quarter, half and full size.
  for (uint32_t level = 0; level < 3; ++level) {
    g.image_width[level * FDVT_LEVEL_LOOPS] = width >> (2 - level);
    g.image_height[level * FDVT_LEVEL_LOOPS] = height >> (2 - level);
  }

  // (2) loop by loop
  for (uint32_t i = 0; i < FDVT_LOOP_NUM; ++i) {
    const uint64_t in_w = g.image_width[i], in_h = g.image_height[i];
    const uint64_t pack = output_channel_pack[i], s2 = out_2size[i];
    // (a) output size
    uint64_t out_w, out_h;
    if (fd_maxpool[i] == 1 && fd_stride[i] == 1) {
      out_w = ((in_w - 1) >> 1) + 1;
      out_h = ((in_h - 1) >> 1) + 1;
    } else {
      const uint64_t d = fd_stride[i] + 2 * uint64_t{fd_maxpool[i]};
      out_w = d ? (in_w - 1) / d + 1 : 1;
      out_h = d ? (in_h - 1) / d + 1 : 1;
    }
    n.put(g.output_width[i], out_w);
    n.put(g.output_height[i], out_h);
    // (b) the half-size output
    const uint64_t hw = ((out_w - 1) >> 1) + 1, hh = ((out_h - 1) >> 1) + 1;
    n.put(g.stride2_output_width[i], s2 * hw);
    n.put(g.stride2_output_height[i], s2 * hh);
    // (c) a full-size output row; a detection layer writes twice the
    // channels, once per anchor
    uint64_t x = out_w * pack;
    uint64_t stride;
    if (outlayer[i]) {
      x *= 2;
      stride = align16(x * anchor_enable_number[i]);
    } else {
      stride = align16(x);
    }
    n.put(g.out_xsize_plus_1[i], x);
    n.put(g.out_stride[i], stride);
    // (d) a half-size output row
    const uint64_t x2 = hw * pack * (outlayer[i] ? 2 : 1) * s2;
    const uint64_t stride2 = align16(x2);
    const uint64_t rows2 = s2 == 1 ? hh : out_h;
    n.put(g.out_xsize_plus_1_stride2[i], x2);
    n.put(g.out_stride_stride2[i], stride2);
    n.put(g.out_ysize_plus_1_stride2[i], rows2);
    // (e) output buffer sizes of the enabled ports
    auto &size = g.output_WDMA_WRA_buffer_size[i];
    const auto &en = output_WDMA_WRA_buffer_en[i];
    const uint64_t full = out_h * stride, half = rows2 * stride2;
    if (fdvt_is_level_end(i))
      size[0] = FDVT_LEVEL_END_BUFFER;
    else if (en[0])
      n.put(size[0], full);
    if (!fdvt_is_level_end(i)) {
      for (uint32_t p = 1; p < FDVT_OUTPUT_PORTS; ++p) {
        if (!en[p]) continue;
        if (outlayer[i])
          size[p] = size[0];
        else
          n.put(size[p], p == 1 ? full : half);
      }
    }
    // (f) the next loop reads this one's full- or half-size output; a level
    // end feeds nothing (the next level starts from the image)
    if (!fdvt_is_level_end(i) && i + 1 < FDVT_LOOP_NUM) {
      const bool from_half = Used_Output_Stride2_as_Input[i + 1] == 1;
      g.image_width[i + 1] = from_half ? g.stride2_output_width[i] : g.output_width[i];
      g.image_height[i + 1] = from_half ? g.stride2_output_height[i] : g.output_height[i];
    }
  }

  // (3) input row sizes
  for (uint32_t i = 0; i < FDVT_LOOP_NUM; ++i) {
    const uint64_t in_w = g.image_width[i];
    n.put(g.input_xsize_plus_1[i], input_channel_pack[i] == 1 ? align8(in_w) : input_channel_pack[i] * in_w);
  }

  const uint64_t pyramid0 = uint64_t{width} * height;
  n.put(g.fdvt_rs_pyramid0_out_size, pyramid0);
  n.put(g.fdvt_rs_pyramid1_out_size, pyramid0 >> 1);
  n.put(g.fdvt_rs_pyramid2_out_size, pyramid0 >> 2);

  if (!n.fits || fdvt_fd_output_bytes() > kU32Max || fdvt_rs_output_bytes() > kU32Max)
    return refuse_size(width, height);
  return 0;
}

uint64_t fdvt_rs_output_bytes() {
  // The engine's cursor advances by sizes truncated to 4 bytes, the
  // service's by sizes truncated to 8: the engine's is the longer.
  uint64_t bytes = 0;
  for (uint64_t s : rs_plane_sizes()) bytes += trunc4(s);
  return bytes;
}

uint64_t fdvt_fd_output_bytes() {
  uint64_t bytes = 0;
  for_each_fd_output_piece([&](uint32_t, uint32_t, uint64_t size) { bytes += trunc4(size); });
  return bytes;
}

int FDVT_arrangeConfigAddress(FdDrv_Para *drv, const fdvt_config_buffers *buffers) {
  const fdvt_config_buffers &b = *buffers;
  if (!holds("FD config", b.fd, FDVT_FD_CONFIG_BYTES, true) || !holds("RS config", b.rs, FDVT_RS_CONFIG_BYTES, true) ||
      !holds("YUV2RGB config", b.yuv2rgb, FDVT_YUV2RGB_CONFIG_BYTES, true) ||
      !holds("pose config", b.pose, FDVT_POSE_CONFIG_BYTES, true))
    return FDVT_ERR_BUFFER;
  drv->fd_config_va = b.fd.va;
  drv->rs_config_va = b.rs.va;
  drv->yuv2rgb_config_va = b.yuv2rgb.va;
  drv->pose_config_va = b.pose.va;
  drv->fd_config_engine = b.fd.engine;
  drv->rs_config_engine = b.rs.engine;
  drv->yuv2rgb_config_engine = b.yuv2rgb.engine;
  drv->pose_config_engine = b.pose.engine;
  std::memset(b.rs.va, 0, FDVT_RS_CONFIG_BYTES);
  std::memset(b.fd.va, 0, FDVT_FD_CONFIG_BYTES);
  std::memset(b.yuv2rgb.va, 0, FDVT_YUV2RGB_CONFIG_BYTES);
  std::memset(b.pose.va, kPoseFill, FDVT_POSE_CONFIG_BYTES);
  return 0;
}

int FDVT_arrangeOutputAddress(FdDrv_Para *drv, FdDrv_Fd_DMA_Para *dma, const fdvt_output_buffers *buffers) {
  const fdvt_output_buffers &b = *buffers;
  if (!holds("RS output", b.rs_output, fdvt_rs_output_bytes(), true) ||
      !holds("FD output", b.fd_output, fdvt_fd_output_bytes(), true) ||
      !holds("second output", b.second_output, FDVT_SECOND_OUTPUT_BYTES, false))
    return FDVT_ERR_BUFFER;

  // The resized planes one after another.
  uintptr_t va = reinterpret_cast<uintptr_t>(b.rs_output.va);
  uint64_t engine = b.rs_output.engine;
  const auto planes = rs_plane_sizes();
  for (uint32_t k = 0; k < FDVT_RS_PLANES; ++k) {
    drv->rs_plane_va[k] = reinterpret_cast<uint8_t *>(va);
    drv->rs_plane_engine[k] = engine;
    va += trunc8(planes[k]);
    engine += trunc4(planes[k]);
  }

  // The network output: output ports, then weights.
  *dma = {};
  va = reinterpret_cast<uintptr_t>(b.fd_output.va);
  engine = b.fd_output.engine;
  for_each_fd_output_piece([&](uint32_t va_slot, uint32_t engine_slot, uint64_t size) {
    dma->slot[va_slot] = va;
    dma->slot[engine_slot] = engine;
    va += trunc8(size);
    engine += trunc4(size);
  });

  // The second area: port 0 of each level end, then the pose regions.
  engine = b.second_output.engine;
  for (uint32_t level = 0; level < 3; ++level) {
    const uint32_t end = level * FDVT_LEVEL_LOOPS + FDVT_LEVEL_LOOPS - 1;
    dma->slot[fdvt_output_engine_slot(end, 0)] = engine;
    engine += trunc4(g_fdvt.output_WDMA_WRA_buffer_size[end][0]);
  }
  for (uint32_t r = 0; r < FDVT_POSE_REGIONS; ++r) {
    dma->slot[fdvt_pose_region_slot(r)] = engine;
    engine += FDVT_LEVEL_END_BUFFER;
  }
  return 0;
}

void FDVT_copyInputDataToBuffer(const FdDrv_Para *drv, const FdDrv_Fd_DMA_Para *dma) {
  std::memcpy(drv->rs_config_va, fdvt_FD_rs_config.data(), fdvt_FD_rs_config.size());
  std::memcpy(drv->fd_config_va, fdvt_FD_fd_config.data(), fdvt_FD_fd_config.size());
  std::memcpy(drv->yuv2rgb_config_va, fdvt_FD_yuv2rgb_config.data(), fdvt_FD_yuv2rgb_config.size());
  std::memcpy(drv->pose_config_va, fdvt_FD_fd_pose_config.data(), fdvt_FD_fd_pose_config.size());
  for (uint32_t i = 0; i < FDVT_LOOP_NUM; ++i) {
    for (uint32_t h = 0; h < FDVT_WEIGHT_HALVES; ++h) {
      const fdvt_weight &w = fd_kernel_bias[i][h];
      auto *dst = reinterpret_cast<uint8_t *>(dma->slot[fdvt_weight_va_slot(i, h)]);
      if (!kernel_RDMA_RA_buffer_en[i][h] || w.data == nullptr || dst == nullptr) continue;
      std::memcpy(dst, w.data, w.size);
    }
  }
}
