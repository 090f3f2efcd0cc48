// Per-task layout of a face-detection setup: the geometry of every loop for
// the task's pyramid0 size, where the network's outputs, weights and the
// resized image planes lie in the buffers the normal world named, and the
// copy of the templates and weights into them.
//
// One setup runs at a time (the service handles one message at a time): the
// geometry is global and rebuilt for each task by FDVT_initFdvtTable. The
// steps run in the order FDVT_initFdvtTable, FDVT_arrangeConfigAddress,
// FDVT_arrangeOutputAddress, FDVT_copyInputDataToBuffer; each buffer is
// described by the service's mapping, the engine's address and the size the
// conversion reported, and a layout that does not fit a buffer is refused
// before anything is written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fdvt_tables.h"

// Statuses of the layout steps.
inline constexpr int FDVT_ERR_SIZE = -1601;    // pyramid0 below 4 x 4, or buffers beyond 32 bits
inline constexpr int FDVT_ERR_BUFFER = -1602;  // a buffer too small for what the layout puts in it

inline constexpr uint32_t FDVT_MIN_PYRAMID0 = 4;  // a quarter size of 0 would wrap (in - 1)
inline constexpr uint32_t FDVT_RS_PLANES = 9;     // R, G, B of pyramid0, pyramid1, pyramid2
inline constexpr uint32_t FDVT_POSE_REGIONS = 3;
// The second output area: port 0 of each level end, then the pose regions.
inline constexpr uint64_t FDVT_SECOND_OUTPUT_BYTES = uint64_t{3 + FDVT_POSE_REGIONS} * FDVT_LEVEL_END_BUFFER;

// The per-loop geometry of one task, rebuilt for every task.
struct fdvt_geometry {
  fdvt_loop_table image_width, image_height;  // the loop's input size
  fdvt_loop_table output_width, output_height;
  fdvt_loop_table stride2_output_width, stride2_output_height;
  fdvt_loop_table out_xsize_plus_1, out_stride;
  fdvt_loop_table out_xsize_plus_1_stride2, out_stride_stride2, out_ysize_plus_1_stride2;
  fdvt_loop_table input_xsize_plus_1;
  std::array<std::array<uint32_t, FDVT_OUTPUT_PORTS>, FDVT_LOOP_NUM> output_WDMA_WRA_buffer_size;
  // The resized planes: pyramid0 = width x height, pyramid1 its half,
  // pyramid2 its quarter (in bytes of one plane).
  uint32_t fdvt_rs_pyramid0_out_size, fdvt_rs_pyramid1_out_size, fdvt_rs_pyramid2_out_size;
  // Set by the configuration step from the frame size and the last loop.
  uint32_t fdvt_frame_R_size, fdvt_frame_G_size, fdvt_frame_B_size;
  uint32_t gFD_pose_height;
};
extern fdvt_geometry g_fdvt;

// The driver record of one setup (568 bytes).
struct FdDrv_Para {
  uint16_t zero;              // 0: always 0
  uint16_t reserved2[2];
  uint16_t src_img_width;     // 6
  uint16_t src_img_height;    // 8
  uint16_t crop_width;        // 10
  uint16_t crop_height;       // 12
  uint16_t input_format;      // 14
  uint16_t network_mode;      // 16: two bits
  uint16_t outlayer_param;    // 18
  uint16_t pyramid0_width;    // 20
  uint16_t pyramid0_height;   // 22
  uint64_t src_img_y_engine;  // 24
  uint64_t src_img_uv_engine; // 32
  uint8_t *fd_config_va;      // 40: network descriptors
  uint8_t *rs_config_va;      // 48: resize descriptor
  uint8_t *yuv2rgb_config_va; // 56: colour-conversion descriptor
  uint8_t *pose_config_va;    // 64: pose descriptors
  uint8_t reserved72[160];
  uint8_t *rs_plane_va[FDVT_RS_PLANES];  // 232: the resize output's planes
  uint64_t fd_config_engine;             // 304
  uint64_t rs_config_engine;             // 312
  uint64_t yuv2rgb_config_engine;        // 320
  uint64_t pose_config_engine;           // 328
  uint8_t reserved336[160];
  uint64_t rs_plane_engine[FDVT_RS_PLANES];  // 496
};
static_assert(sizeof(void *) == 8, "the record holds the service's addresses in 8-byte slots");
static_assert(offsetof(FdDrv_Para, src_img_width) == 6 && offsetof(FdDrv_Para, pyramid0_height) == 22);
static_assert(offsetof(FdDrv_Para, src_img_y_engine) == 24 && offsetof(FdDrv_Para, fd_config_va) == 40);
static_assert(offsetof(FdDrv_Para, pose_config_va) == 64 && offsetof(FdDrv_Para, rs_plane_va) == 232);
static_assert(offsetof(FdDrv_Para, fd_config_engine) == 304 && offsetof(FdDrv_Para, pose_config_engine) == 328);
static_assert(offsetof(FdDrv_Para, rs_plane_engine) == 496 && sizeof(FdDrv_Para) == 568);

// The address table of one setup (1568 addresses, 0x3100 bytes): the
// service's and the engine's address of every output port and weight buffer,
// and the engine's address of the pose regions.
inline constexpr uint32_t FDVT_DMA_SLOTS = 1568;
struct FdDrv_Fd_DMA_Para {
  uint64_t slot[FDVT_DMA_SLOTS];
};
static_assert(sizeof(FdDrv_Fd_DMA_Para) == 0x3100);

constexpr uint32_t fdvt_output_va_slot(uint32_t loop, uint32_t port) { return 4 * loop + port; }
constexpr uint32_t fdvt_weight_va_slot(uint32_t loop, uint32_t half) { return 384 + 2 * loop + half; }
constexpr uint32_t fdvt_output_engine_slot(uint32_t loop, uint32_t port) { return 784 + 4 * loop + port; }
constexpr uint32_t fdvt_weight_engine_slot(uint32_t loop, uint32_t half) { return 1168 + 2 * loop + half; }
constexpr uint32_t fdvt_pose_region_slot(uint32_t region) { return 1556 + 4 * region; }

// One buffer as the service maps it and the engine addresses it.
struct fdvt_buffer {
  uint8_t *va;      // null where the service does not map the buffer
  uint32_t engine;
  uint64_t size;    // bytes the buffer holds
};

struct fdvt_config_buffers {
  fdvt_buffer fd, rs, yuv2rgb, pose;
};

struct fdvt_output_buffers {
  fdvt_buffer rs_output;      // the nine resized planes
  fdvt_buffer fd_output;      // every output port but the level ends', then the weights
  fdvt_buffer second_output;  // the level ends' outputs and the pose regions (engine only)
};

// Rebuilds g_fdvt for a pyramid0 of width x height. FDVT_ERR_SIZE (and g_fdvt
// cleared) below 4 x 4 or when a buffer size would not fit 32 bits.
int FDVT_initFdvtTable(uint32_t width, uint32_t height);

// Bytes the layout needs in the resize output and in the network output for
// the current geometry.
uint64_t fdvt_rs_output_bytes();
uint64_t fdvt_fd_output_bytes();

// Records the four descriptor buffers in the driver record, clears the
// network, resize and colour-conversion descriptors and fills the pose
// descriptors with the byte 10. FDVT_ERR_BUFFER, with nothing written, when a
// buffer is smaller than its descriptors.
int FDVT_arrangeConfigAddress(FdDrv_Para *drv, const fdvt_config_buffers *buffers);

// Places the resized planes (driver record), and the output ports, weight
// buffers and pose regions (address table, cleared first). FDVT_ERR_BUFFER,
// with nothing recorded, when a buffer cannot hold its part.
int FDVT_arrangeOutputAddress(FdDrv_Para *drv, FdDrv_Fd_DMA_Para *dma, const fdvt_output_buffers *buffers);

// Copies the templates into the descriptor buffers and each weight array to
// its buffer, as the two arrange steps placed them.
void FDVT_copyInputDataToBuffer(const FdDrv_Para *drv, const FdDrv_Fd_DMA_Para *dma);
