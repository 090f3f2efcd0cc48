// Per-task geometry of the face-detection network and the layout of its
// buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cmdq_log_capture.h"
#include "fdvt_layout.h"

namespace {

struct Size {
  uint32_t w, h;
};

// The dimensions a loop's input pair reads.
Size source_size(uint32_t src, uint32_t port) {
  // A loop can write its result at two sizes. A half-size port has the stride2 dimensions, other
  // ports the plain ones, so the port decides which table describes what the reader gets.
  if (out_stride_size[src][port] == FDVT_PORT_HALF)
    return {g_fdvt.stride2_output_width[src], g_fdvt.stride2_output_height[src]};
  return {g_fdvt.output_width[src], g_fdvt.output_height[src]};
}

TEST(FdvtGeometry, Width640) {
  ASSERT_EQ(FDVT_initFdvtTable(640, 480), 0);
  // A reference to the global tables, which each initialisation overwrites. Tests that use them
  // therefore call FDVT_initFdvtTable themselves and do not depend on the order they run in.
  const fdvt_geometry &g = g_fdvt;
  struct Row {
    // Sizes halve with rounding up, as the 10 by 8 rows show: 20 by 15 becomes 10 by 8, not 10 by
    // 7.
    uint32_t loop, in_w, in_h, out_w, out_h;
  } rows[] = {
      {0, 160, 120, 80, 60},  // quarter size, stride 2
      {1, 80, 60, 40, 30},    // max-pooling
      {5, 20, 15, 20, 15},    // reads loop 4's half-size output
      {9, 10, 8, 10, 8},
      {19, 10, 8, 10, 8},
      {31, 10, 8, 10, 8},
      {32, 320, 240, 160, 120},  // half size
      {64, 640, 480, 320, 240},  // full size
  };
  for (const Row &r : rows) {
    EXPECT_EQ(g.image_width[r.loop], r.in_w) << r.loop;
    EXPECT_EQ(g.image_height[r.loop], r.in_h) << r.loop;
    EXPECT_EQ(g.output_width[r.loop], r.out_w) << r.loop;
    EXPECT_EQ(g.output_height[r.loop], r.out_h) << r.loop;
  }
  // Loop 0: 80 pixels of 16 channels a row.
  EXPECT_EQ(g.out_xsize_plus_1[0], 1280u);
  EXPECT_EQ(g.out_stride[0], 1280u);
  // Rows times stride: 60 * 1280 = 76800 bytes on port 0, and 0 for ports that write nothing.
  EXPECT_EQ(g.output_WDMA_WRA_buffer_size[0], (std::array<uint32_t, 4>{60 * 1280, 0, 0, 0}));
  EXPECT_EQ(g.input_xsize_plus_1[0], 160u);  // the image: align8(width)
  EXPECT_EQ(g.input_xsize_plus_1[1], 16u * 80);
  // Loop 1 also writes a half-size output on port 2.
  EXPECT_EQ(g.stride2_output_width[1], 20u);
  EXPECT_EQ(g.stride2_output_height[1], 15u);
  EXPECT_EQ(g.out_stride_stride2[1], 320u);
  // Port 0 holds 30 rows of 40 * 16 = 640 bytes, port 2 holds 15 rows of 20 * 16 = 320 bytes.
  EXPECT_EQ(g.output_WDMA_WRA_buffer_size[1], (std::array<uint32_t, 4>{30 * 640, 0, 15 * 320, 0}));
  // Loop 19 is a detection layer: twice the channels, five anchors, and its
  // second port the size of the first.
  EXPECT_EQ(g.out_xsize_plus_1[19], 10u * 16 * 2);
  // The row of 10 * 16 * 2 = 320 bytes is repeated for five anchors, so the stride is larger than
  // out_xsize_plus_1.
  EXPECT_EQ(g.out_stride[19], 1600u);
  EXPECT_EQ(g.output_WDMA_WRA_buffer_size[19], (std::array<uint32_t, 4>{8 * 1600, 8 * 1600, 0, 0}));
  EXPECT_EQ(g.fdvt_rs_pyramid0_out_size, 640u * 480);
  EXPECT_EQ(g.fdvt_rs_pyramid1_out_size, 640u * 480 / 2);
  EXPECT_EQ(g.fdvt_rs_pyramid2_out_size, 640u * 480 / 4);
}

// Whatever the size: every input pair reads an output of the size the loop
// takes as input, and each level end has its 0xC000-byte first output.
TEST(FdvtGeometry, InputsMatchTheirSourcesAtAnySize) {
  // 4 is the smallest side used here, since 3 is refused in the test below. 333 by 250 does not
  // halve evenly, so it exposes a reader and a writer that round differently.
  for (Size s : {Size{4, 4}, Size{640, 480}, Size{333, 250}, Size{1920, 1080}, Size{4, 1000}}) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    ASSERT_EQ(FDVT_initFdvtTable(s.w, s.h), 0);
    for (uint32_t loop = 0; loop < FDVT_LOOP_NUM; ++loop) {
      EXPECT_GE(g_fdvt.image_width[loop], 1u) << loop;
      EXPECT_GE(g_fdvt.image_height[loop], 1u) << loop;
      if (fdvt_is_level_end(loop)) {
        EXPECT_EQ(g_fdvt.output_WDMA_WRA_buffer_size[loop][0], FDVT_LEVEL_END_BUFFER) << loop;
        // A level end has a fixed buffer size whatever the picture, and its inputs are left out of
        // the comparison.
        continue;
      }
      const auto &in = input_RDMA_RA_buffer_en[loop];
      for (uint32_t k = 0; k < FDVT_INPUTS; ++k) {
        // Inputs are stored as pairs of loop and port. These two values are markers and not loop
        // numbers, so they must be skipped before the pair is used as an index.
        if (in[2 * k] == FDVT_NO_INPUT || in[2 * k] == FDVT_IMAGE_INPUT) continue;
        const Size src = source_size(in[2 * k], in[2 * k + 1]);
        EXPECT_EQ(src.w, g_fdvt.image_width[loop]) << "loop " << loop << " input " << k;
        EXPECT_EQ(src.h, g_fdvt.image_height[loop]) << "loop " << loop << " input " << k;
      }
    }
  }
}

TEST(FdvtGeometry, UnusableSizesAreRefused) {
  Cmdq_log_capture log;
  // A usable size fills the tables first, so that the zero checked below comes from clearing them
  // and not from their initial state.
  ASSERT_EQ(FDVT_initFdvtTable(640, 480), 0);
  // The large sizes probe the arithmetic. 65535 * 65535 is 4294836225, just below 4 GiB, so
  // several planes of it cannot share a 32-bit address range; 0xFFFFFFFF rounded up to a multiple
  // of 8 in 32 bits would wrap to 0.
  for (Size s : {Size{3, 480}, Size{640, 3}, Size{0, 0}, Size{65535, 65535}, Size{0xFFFFFFFF, 4}}) {
    log.lines().clear();
    EXPECT_EQ(FDVT_initFdvtTable(s.w, s.h), FDVT_ERR_SIZE) << s.w << "x" << s.h;
    EXPECT_EQ(g_fdvt.output_width[0], 0u) << "the tables of a refused size are cleared";
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

// Buffers as the conversions would report them, at made-up engine
// addresses, each followed by a guard that nothing may touch.
struct Buffers {
  static constexpr uint8_t kFill = 0x5C;
  std::vector<uint8_t> fd_cfg, rs_cfg, yuv_cfg, pose_cfg, rs_out, fd_out;
  fdvt_config_buffers config{};
  fdvt_output_buffers output{};
  FdDrv_Para drv{};
  FdDrv_Fd_DMA_Para dma{};

  // Build this after FDVT_initFdvtTable, because the output sizes depend on the current geometry.
  // config and output point into this object's own vectors, so a copy would still refer to the
  // original's bytes.
  Buffers() {
    config = {make(fd_cfg, FDVT_FD_CONFIG_BYTES, 0x51000000), make(rs_cfg, FDVT_RS_CONFIG_BYTES, 0x52000000),
              make(yuv_cfg, FDVT_YUV2RGB_CONFIG_BYTES, 0x53000000),
              make(pose_cfg, FDVT_POSE_CONFIG_BYTES, 0x54000000)};
    output = {make(rs_out, fdvt_rs_output_bytes(), 0x60000000), make(fd_out, fdvt_fd_output_bytes(), 0x70000000),
              {nullptr, 0x80000000, FDVT_SECOND_OUTPUT_BYTES}};
  }
  static fdvt_buffer make(std::vector<uint8_t> &v, uint64_t size, uint32_t engine) {
    // The vector is 16 bytes longer than the size reported, and those bytes are the guard.
    // Resizing it later could leave the returned pointer dangling.
    v.assign(size + 16, kFill);
    return {v.data(), engine, size};
  }
  static bool guard_intact(const std::vector<uint8_t> &v) {
    return std::all_of(v.end() - 16, v.end(), [](uint8_t b) { return b == kFill; });
  }
};

struct Piece {
  uint64_t va, engine, size;
};

TEST(FdvtLayout, NetworkOutputIsPackedWithoutOverlap) {
  ASSERT_EQ(FDVT_initFdvtTable(640, 480), 0);
  Buffers b;
  ASSERT_EQ(FDVT_arrangeOutputAddress(&b.drv, &b.dma, &b.output), 0);

  // Output ports of every loop but the level ends, then the weights.
  std::vector<Piece> pieces;
  for (uint32_t loop = 0; loop < FDVT_LOOP_NUM; ++loop) {
    for (uint32_t p = 0; p < FDVT_OUTPUT_PORTS; ++p) {
      const uint64_t engine = b.dma.slot[fdvt_output_engine_slot(loop, p)];
      if (fdvt_is_level_end(loop) || !output_WDMA_WRA_buffer_en[loop][p]) {
        EXPECT_EQ(b.dma.slot[fdvt_output_va_slot(loop, p)], 0u) << loop << "/" << p;
        // The exception is port 0 of a level end: it has an engine address, in the second area,
        // but no address for the service, matching the null va given to that area.
        if (!fdvt_is_level_end(loop) || p != 0) {
          EXPECT_EQ(engine, 0u) << loop << "/" << p;
        }
        continue;
      }
      pieces.push_back({b.dma.slot[fdvt_output_va_slot(loop, p)], engine,
                        g_fdvt.output_WDMA_WRA_buffer_size[loop][p]});
    }
  }
  for (uint32_t loop = 0; loop < FDVT_LOOP_NUM; ++loop)
    for (uint32_t h = 0; h < FDVT_WEIGHT_HALVES; ++h)
      if (kernel_RDMA_RA_buffer_en[loop][h])
        pieces.push_back({b.dma.slot[fdvt_weight_va_slot(loop, h)], b.dma.slot[fdvt_weight_engine_slot(loop, h)],
                          kernel_RDMA_RA_buffer_size[loop][h]});
  ASSERT_FALSE(pieces.empty());
  const uint64_t va0 = reinterpret_cast<uintptr_t>(b.fd_out.data());
  uint64_t expected = 0;
  // Each piece must start at the sum of the sizes before it, with no padding. Loop 0's 76800 bytes
  // put loop 1's first output at 76800, and its 19200 bytes put port 2 at 96000.
  for (const Piece &p : pieces) {
    // Back to back in this order, the service's and the engine's view alike.
    EXPECT_EQ(p.va - va0, expected);
    EXPECT_EQ(p.engine - 0x70000000, expected);
    EXPECT_GT(p.size, 0u);
    expected += p.size;
  }
  // The sum must equal the size the buffer was allocated with: less would mean unused space, more
  // would mean a write past the end.
  EXPECT_EQ(expected, fdvt_fd_output_bytes());

  // The level ends' outputs and the pose regions in the second area.
  const uint32_t second = 0x80000000;
  // Regions start 0xC000 bytes apart: the level ends of loops 31, 63 and 95 come first, and the
  // pose slots carry on from 0x24000.
  EXPECT_EQ(b.dma.slot[fdvt_output_engine_slot(31, 0)], second);
  EXPECT_EQ(b.dma.slot[fdvt_output_engine_slot(63, 0)], second + 0xC000);
  EXPECT_EQ(b.dma.slot[fdvt_output_engine_slot(95, 0)], second + 0x18000);
  EXPECT_EQ(b.dma.slot[1556], second + 0x24000);
  EXPECT_EQ(b.dma.slot[1560], second + 0x30000);
  EXPECT_EQ(b.dma.slot[1564], second + 0x3C000);

  // The nine resized planes: three of each level, one after another.
  const uint64_t p0 = 640 * 480, p1 = p0 / 2, p2 = p0 / 4;
  // In numbers, p0 is 307200, p1 153600 and p2 76800, so the second level starts at 921600, the
  // third at 1382400, and the whole takes 1612800 bytes.
  const uint64_t plane_at[9] = {0, p0, 2 * p0, 3 * p0, 3 * p0 + p1, 3 * p0 + 2 * p1,
                                3 * p0 + 3 * p1, 3 * p0 + 3 * p1 + p2, 3 * p0 + 3 * p1 + 2 * p2};
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(b.drv.rs_plane_va[k], b.rs_out.data() + plane_at[k]) << k;
    EXPECT_EQ(b.drv.rs_plane_engine[k], 0x60000000 + plane_at[k]) << k;
  }
  EXPECT_EQ(fdvt_rs_output_bytes(), 3 * (p0 + p1 + p2));
}

TEST(FdvtLayout, BuffersTooSmallAreRefusedBeforeAnythingIsRecorded) {
  Cmdq_log_capture log;
  ASSERT_EQ(FDVT_initFdvtTable(640, 480), 0);
  struct Case {
    const char *what;
    // Each function spoils one field of otherwise valid buffers, so the refusal can be put down to
    // that field. In the last case 0xFFFFF000 leaves 0x1000 bytes below 4 GiB, while loop 0's
    // output alone needs 76800.
    void (*shrink)(fdvt_output_buffers &);
  } cases[] = {
      {"network output one byte short", [](fdvt_output_buffers &o) { o.fd_output.size -= 1; }},
      {"resize output one byte short", [](fdvt_output_buffers &o) { o.rs_output.size -= 1; }},
      {"second area one byte short", [](fdvt_output_buffers &o) { o.second_output.size -= 1; }},
      {"network output not mapped", [](fdvt_output_buffers &o) { o.fd_output.va = nullptr; }},
      {"network output past the engine's 4 GiB", [](fdvt_output_buffers &o) { o.fd_output.engine = 0xFFFFF000; }},
  };
  for (const Case &c : cases) {
    Buffers b;
    c.shrink(b.output);
    // A value that neither clearing nor an address assignment would leave in place, so its
    // survival shows that the checks ran before the first write to the slots.
    b.dma.slot[0] = 0x1234;
    log.lines().clear();
    EXPECT_EQ(FDVT_arrangeOutputAddress(&b.drv, &b.dma, &b.output), FDVT_ERR_BUFFER) << c.what;
    EXPECT_EQ(b.dma.slot[0], 0x1234u) << c.what;
    EXPECT_EQ(b.drv.rs_plane_va[0], nullptr) << c.what;
    EXPECT_EQ(log.lines().size(), 1u) << c.what;
  }
  Buffers b;
  b.config.fd.size = FDVT_FD_CONFIG_BYTES - 1;
  EXPECT_EQ(FDVT_arrangeConfigAddress(&b.drv, &b.config), FDVT_ERR_BUFFER);
  // The resize buffer was large enough, yet it must stay untouched: one short buffer stops the
  // call before templates are prepared in the others.
  EXPECT_TRUE(std::all_of(b.rs_cfg.begin(), b.rs_cfg.end(), [](uint8_t x) { return x == Buffers::kFill; }));
  EXPECT_EQ(b.drv.fd_config_va, nullptr);
}

TEST(FdvtLayout, TemplatesAndWeightsLandInTheirBuffers) {
  ASSERT_EQ(FDVT_initFdvtTable(640, 480), 0);
  Buffers b;
  ASSERT_EQ(FDVT_arrangeConfigAddress(&b.drv, &b.config), 0);
  EXPECT_EQ(b.drv.fd_config_engine, 0x51000000u);
  EXPECT_EQ(b.drv.pose_config_engine, 0x54000000u);
  // Checked before the copy, which overwrites the start of this buffer with its template. The
  // range stops 16 bytes early to leave out the guard.
  EXPECT_TRUE(std::all_of(b.pose_cfg.begin(), b.pose_cfg.end() - 16, [](uint8_t x) { return x == 10; }));
  EXPECT_TRUE(std::all_of(b.fd_cfg.begin(), b.fd_cfg.end() - 16, [](uint8_t x) { return x == 0; }));
  ASSERT_EQ(FDVT_arrangeOutputAddress(&b.drv, &b.dma, &b.output), 0);
  // Must follow both arrange calls, since it writes through the addresses they recorded in drv and
  // dma.
  FDVT_copyInputDataToBuffer(&b.drv, &b.dma);

  EXPECT_EQ(0, std::memcmp(b.rs_cfg.data(), fdvt_FD_rs_config.data(), fdvt_FD_rs_config.size()));
  EXPECT_EQ(0, std::memcmp(b.fd_cfg.data(), fdvt_FD_fd_config.data(), fdvt_FD_fd_config.size()));
  EXPECT_EQ(0, std::memcmp(b.yuv_cfg.data(), fdvt_FD_yuv2rgb_config.data(), fdvt_FD_yuv2rgb_config.size()));
  EXPECT_EQ(0, std::memcmp(b.pose_cfg.data(), fdvt_FD_fd_pose_config.data(), fdvt_FD_fd_pose_config.size()));
  for (auto *v : {&b.fd_cfg, &b.rs_cfg, &b.yuv_cfg, &b.pose_cfg, &b.rs_out, &b.fd_out})
    EXPECT_TRUE(Buffers::guard_intact(*v));

  // Each weight array at its slot; the output ports before them untouched.
  uint64_t weights_from = UINT64_MAX;
  for (uint32_t loop = 0; loop < FDVT_LOOP_NUM; ++loop) {
    for (uint32_t h = 0; h < FDVT_WEIGHT_HALVES; ++h) {
      if (!kernel_RDMA_RA_buffer_en[loop][h]) continue;
      const auto *at = reinterpret_cast<const uint8_t *>(b.dma.slot[fdvt_weight_va_slot(loop, h)]);
      // Keeps the lowest offset at which a weight starts. The output ports are packed before that
      // point, so it marks where the untouched part of the buffer ends.
      weights_from = std::min<uint64_t>(weights_from, at - b.fd_out.data());
      EXPECT_EQ(0, std::memcmp(at, fd_kernel_bias[loop][h].data, fd_kernel_bias[loop][h].size)) << loop << "/" << h;
    }
  }
  EXPECT_TRUE(std::all_of(b.fd_out.begin(), b.fd_out.begin() + weights_from,
                          [](uint8_t x) { return x == Buffers::kFill; }));
  // The resized planes receive addresses but no data from these calls, so the whole buffer, guard
  // included, still holds the fill byte.
  EXPECT_TRUE(std::all_of(b.rs_out.begin(), b.rs_out.end(), [](uint8_t x) { return x == Buffers::kFill; }));
}

}  // namespace
