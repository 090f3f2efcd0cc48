// Face-detection setup: the descriptors programmed from the driver's record
// (crop, region of interest, padding, scales), and a whole setup through a
// submission with its buffers in secure memory.
#include <gtest/gtest.h>

#include <cstring>

#include "cmdq_fd.h"
#include "cmdq_fixture.h"

namespace cmdq_test {
namespace {

// Reads a 32-bit word at a byte offset. The copy avoids any alignment demand on the buffer; the
// caller must leave four bytes after the offset.
uint32_t word(const uint8_t *d, uint32_t off) {
  uint32_t v;
  memcpy(&v, d + off, 4);
  return v;
}

// A plain 640 x 480 source whose largest pyramid level has the same size. The rest is zero, so
// padding and region of interest are off until a test turns them on.
cmdq_fd_data base_data() {
  cmdq_fd_data d{};
  d.flag = 1;
  d.format = 1;
  d.src_width = 640;
  d.src_height = 480;
  d.stride = 640;
  d.pyramid0_width = 640;
  d.pyramid0_height = 480;
  return d;
}

TEST(CmdqFd, CropRegionOfInterestAndPadding) {
  Cmdq_log_capture log;
  cmdq_exec_meta meta{};
  meta.engine[FD_Y] = 0x10000000;
  meta.engine[FD_UV] = 0x20000000;
  struct Case {
    const char *name;
    void (*edit)(cmdq_fd_data &);
    int32_t rc;
    uint32_t width, height;
  };
  // Region corners are inclusive: 329 - 10 + 1 = 320 wide and 259 - 20 + 1 = 240 high. Padding
  // adds to the source, 640 + 8 + 8 = 656. An x1 below x0 or a zero width has to be refused.
  const Case cases[] = {
      {"source size", [](cmdq_fd_data &) {}, 0, 640, 480},
      {"padding left and right 8", [](cmdq_fd_data &d) { d.padding_enable = 1, d.left = 8, d.right = 8; }, 0, 656, 480},
      {"region of interest", [](cmdq_fd_data &d) { d.roi_enable = 1, d.x0 = 10, d.y0 = 20, d.x1 = 329, d.y1 = 259; }, 0,
       320, 240},
      {"reversed region", [](cmdq_fd_data &d) { d.roi_enable = 1, d.x0 = 10, d.x1 = 9, d.y1 = 5; }, FDVT_ERR_CROP, 0, 0},
      {"empty source", [](cmdq_fd_data &d) { d.src_width = 0; }, FDVT_ERR_CROP, 0, 0},
  };
  for (const Case &c : cases) {
    cmdq_fd_data d = base_data();
    c.edit(d);
    FdDrv_Para drv{};
    fdvt_crop crop{};
    ASSERT_EQ(FDVT_updateConfig(d, meta, &drv, &crop), c.rc) << c.name;
    // After a refusal only the return code is checked, not the outputs.
    if (c.rc) continue;
    EXPECT_EQ(crop.width, c.width) << c.name;
    EXPECT_EQ(crop.height, c.height) << c.name;
    EXPECT_EQ(drv.crop_width, c.width) << c.name;
    EXPECT_EQ(drv.src_img_y_engine, 0x10000000u);
  }
}

TEST(CmdqFd, ColourConversionSourceAddresses) {
  cmdq_exec_meta meta{};
  meta.engine[FD_Y] = 0x10000000;
  meta.engine[FD_UV] = 0x20000000;
  cmdq_fd_data d = base_data();
  d.format = 4;
  // Twice the width, since format 4 is packed with two bytes per pixel.
  d.stride = 1280;
  d.roi_enable = 1;
  d.x0 = 10, d.y0 = 20, d.x1 = 329, d.y1 = 259;
  FdDrv_Para drv{};
  fdvt_crop crop{};
  // Has to come first: it fills the `drv` and `crop` that `FDVT_configY2R` works from.
  ASSERT_EQ(FDVT_updateConfig(d, meta, &drv, &crop), 0);
  uint8_t desc[FDVT_YUV2RGB_CONFIG_BYTES] = {};
  FDVT_configY2R(d, &drv, crop, desc);
  // The crop is applied to the address: 20 lines of 1280 bytes plus 10 pixels of 2 bytes, 25620
  // bytes into the plane.
  EXPECT_EQ(word(desc, 56), 0x10000000u + 20 * 1280 + 20);
  EXPECT_EQ(word(desc, 60), 0u) << "packed formats have no UV plane";
  // Sizes are stored minus one: 240 - 1 = 239 lines, and 320 pixels of 2 bytes minus one = 639.
  EXPECT_EQ(word(desc, 16), (239u << 16) | (2 * 329 - 2 * 10 + 1));
  EXPECT_EQ(word(desc, 20) & 0xFFFF000Fu, (1280u << 16) | 3);
  EXPECT_EQ(word(desc, 8) & 0x07FF07FF, (640u << 16) | 480);  // out 640 x 640 * 240 / 320
  // 512 stands for a scale of 1:1. Enlarging 320 to 640 gives 256, which is stored in both halves
  // of the word.
  EXPECT_EQ(word(desc, 80), ((320u * 512 / 640) & 0x3FFF) * 0x10001);
}

TEST(CmdqFd, LevelScalesOfTheNetworkAndPose) {
  cmdq_fd_data d = base_data();
  ASSERT_EQ(FDVT_initFdvtTable(640, 480), 0);
  FdDrv_Para drv{};
  FdDrv_Fd_DMA_Para dma{};
  fdvt_crop crop{640, 480};
  std::vector<uint8_t> fd(FDVT_FD_CONFIG_BYTES), pose(FDVT_POSE_CONFIG_BYTES);
  FDVT_configNetwork(d, &drv, &dma, crop, fd.data());
  // Each loop has a descriptor of 192 bytes, and the scale is the 15-bit field from bit 4 of its
  // word 38. It doubles as the pyramid level halves: 512, 1024, 2048.
  auto scale = [&](uint32_t loop) { return (word(fd.data(), loop * 192 + 4 * 38) >> 4) & 0x7FFF; };
  EXPECT_EQ(scale(95), 512u);
  EXPECT_EQ(scale(63), 1024u);
  EXPECT_EQ(scale(31), 2048u);
  EXPECT_EQ(word(fd.data(), 4 * 4), ((160u / 2) << 16) | (120 / 2)) << "loop 0: ceil(160 / 2), ceil(120 / 2)";
  FDVT_configExtendedNetwork(d, &dma, crop, pose.data());
  // The same field in three pose descriptors: 536 is 2 * 192 + 152 and 344 is 192 + 152, where 152
  // is word 38. The largest level comes last.
  EXPECT_EQ((word(pose.data(), 536) >> 4) & 0x7FFF, 512u);
  EXPECT_EQ((word(pose.data(), 344) >> 4) & 0x7FFF, 1024u);
  EXPECT_EQ((word(pose.data(), 152) >> 4) & 0x7FFF, 2048u);
}

// Fixture for a complete setup through a submission. It shrinks the pyramid to 64 x 48 and gives
// every descriptor and output a secure buffer of its own.
class FdSetup : public ::testing::Test {
 protected:
  Platform p;
  Cmdq_log_capture log;
  Driver d{p};
  cmdq_fd_data data = base_data();
  void SetUp() override {
    ASSERT_EQ(d.setup(), 0);
    d.add_ex();
    data.pyramid0_width = 64;
    data.pyramid0_height = 48;
    data.src_width = 64;
    data.src_height = 48;
    data.frame_width = 64;
    data.frame_height = 48;
    // Comes before the buffers are taken, so that the output sizes asked for below match this
    // small pyramid.
    ASSERT_EQ(FDVT_initFdvtTable(64, 48), 0);
    uint32_t off = 0;
    // Places the buffers one after another, each on a 4 KiB boundary. The source takes 64 * 48 * 2
    // = 0x1800 bytes, so the next buffer starts at 0x2000.
    auto take = [&](uint32_t bytes, uint32_t *handle, uint32_t *size) {
      *handle = p.add_secure(off, bytes);
      if (size) *size = bytes;
      off += (bytes + 0xFFF) & ~0xFFFu;
    };
    take(64 * 48 * 2, &data.y_handle, nullptr);
    take(FDVT_YUV2RGB_CONFIG_BYTES, &data.yuv2rgb_handle, &data.yuv2rgb_size);
    take(FDVT_RS_CONFIG_BYTES, &data.rs_handle, &data.rs_size);
    take(uint32_t(fdvt_rs_output_bytes()), &data.rs_out_handle, &data.rs_out_size);
    take(FDVT_FD_CONFIG_BYTES, &data.fd_handle, &data.fd_size);
    take(FDVT_POSE_CONFIG_BYTES, &data.pose_handle, &data.pose_size);
    // Two areas in one buffer: the network's outputs rounded up to 16 bytes, then the second
    // outputs, whose addresses the pose descriptors use.
    take(uint32_t(((fdvt_fd_output_bytes() + 15) & ~15ull) + FDVT_SECOND_OUTPUT_BYTES), &data.fd_out_handle,
         &data.fd_out_size);
    ASSERT_LE(off, p.secure.size());
  }
  // Copies the record into the extra message on every call, so a test can edit `data` and simply
  // submit again.
  int32_t submit() {
    memcpy(d.ex_buf.data(), &data, sizeof data);
    d.task(8, 12, 0, {}, 1, true);
    d.msg().task_type = CMDQ_TASK_TYPE_FD;
    d.msg().ext_flags = 2;
    return d.submit();
  }
  const uint8_t *buffer(uint32_t handle) { return p.objs[handle].buf; }
};

TEST_F(FdSetup, ProgramsEveryDescriptor) {
  ASSERT_EQ(submit(), 0);
  const uint8_t *y2r = buffer(data.yuv2rgb_handle);
  EXPECT_EQ(word(y2r, 56), uint32_t(p.objs[data.y_handle].pa));
  EXPECT_EQ(word(y2r, 64), uint32_t(p.objs[data.rs_out_handle].pa)) << "pyramid0 R is the first plane";
  const uint8_t *fd = buffer(data.fd_handle);
  EXPECT_EQ((word(fd, 95 * 192 + 4 * 38) >> 4) & 0x7FFF, 512u);
  // The pose descriptors write the three regions after the level ends' outputs.
  const uint8_t *pose = buffer(data.pose_handle);
  // Repeats the rounding used when the buffer was sized; the pose outputs start behind three
  // level-end buffers from here.
  uint32_t second = uint32_t(p.objs[data.fd_out_handle].pa + ((fdvt_fd_output_bytes() + 15) & ~15ull));
  EXPECT_EQ(word(pose, 124), second + 3 * FDVT_LEVEL_END_BUFFER);
  // The weights are in the network output buffer.
  const uint8_t *out = buffer(data.fd_out_handle);
  bool any = false;
  for (uint32_t i = 0; i < data.fd_out_size && !any; ++i) any = out[i] != 0;
  EXPECT_TRUE(any);
}

// None of these cases is an error to the driver: the task is accepted and the descriptors stay
// untouched, even for the reversed region that `FDVT_updateConfig` refuses.
TEST_F(FdSetup, NothingForFlagZeroModeOneOrATinyPyramid) {
  struct Case {
    const char *name;
    void (*edit)(cmdq_fd_data &);
  };
  const Case cases[] = {{"flag 0", [](cmdq_fd_data &x) { x.flag = 0; }},
                        {"mode 1", [](cmdq_fd_data &x) { x.mode = 1; }},
                        {"pyramid0 3 wide", [](cmdq_fd_data &x) { x.pyramid0_width = 3; }},
                        {"reversed region", [](cmdq_fd_data &x) { x.roi_enable = 1, x.x0 = 5, x.x1 = 4; }}};
  for (const Case &c : cases) {
    cmdq_fd_data saved = data;
    c.edit(data);
    // Clears the secure memory, so that a descriptor from an earlier round cannot be mistaken for
    // one written now. Word 56 would hold the source address if setup had run.
    std::fill(p.secure.begin(), p.secure.end(), 0);
    EXPECT_EQ(submit(), 0) << c.name << ": the submission goes on";
    const uint8_t *y2r = buffer(data.yuv2rgb_handle);
    EXPECT_EQ(word(y2r, 56), 0u) << c.name;
    // Undoes the edit, so that each case differs from a working record in one respect only.
    data = saved;
  }
}

}  // namespace
}  // namespace cmdq_test
