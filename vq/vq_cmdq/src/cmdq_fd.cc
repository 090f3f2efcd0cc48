// Face-detection task setup: the secure buffers the driver names are mapped,
// the built-in network's layout is placed in them, the templates and weights
// are copied, and the colour-conversion, resize, network and pose
// descriptors are programmed for the task's image.
//
// The check stage fills the execution metadata with the buffers' physical
// addresses and, as the engines see physical addresses here, their engine
// addresses (the low 32 bits). The second output area (the level ends' and
// the pose outputs) lies in the network output buffer right after the part
// the layout packs there.
#include "cmdq_fd.h"

#include <cstring>

#include "htee_api.h"

namespace {

// Goes through memcpy because offsets are plain byte positions in a raw descriptor. `wr` and
// `wr16` do the same, so no access relies on the pointer's alignment.
uint32_t rd(const uint8_t *d, uint32_t off) {
  uint32_t v;
  memcpy(&v, d + off, 4);
  return v;
}
void wr(uint8_t *d, uint32_t off, uint32_t v) { memcpy(d + off, &v, 4); }
void wr16(uint8_t *d, uint32_t off, uint16_t v) { memcpy(d + off, &v, 2); }
// Sets the bits of `mask` to `value`, keeping the others.
void field(uint8_t *d, uint32_t off, uint32_t mask, uint32_t value) { wr(d, off, (rd(d, off) & ~mask) | (value & mask)); }
// Height goes in the low half and width in the high half, 11 bits each, so a size above 2047 loses
// its upper bits. `window` uses the opposite order, with height on top.
uint32_t size_word(uint32_t h, uint32_t w) { return (h & 0x7FF) | ((w & 0x7FF) << 16); }
// Holds the last row and last column rather than counts: 1080 rows by 1920 columns give
// 0x0437077F. Both arguments must be at least 1, since the subtraction is unsigned.
uint32_t window(uint32_t h, uint32_t w) { return ((h - 1) << 16) | ((w - 1) & 0xFFFF); }
uint32_t ceil_div(uint32_t a, uint32_t b) { return b ? (a + b - 1) / b : 0; }
uint64_t align16(uint64_t x) { return ((x + 15) / 16) * 16; }

// trunc(trunc(trunc(crop width x 100 / pyramid0 width) x 2^k) / 100 x 512)
uint32_t level_scale(uint32_t crop_w, uint32_t p0w, uint32_t k) {
  if (!p0w) return 0;
  // The truncation after each step is part of the result, so the steps must not be merged or
  // reordered. For a crop of 1000 and a pyramid0 width of 640, r is 156 (from 156.25). Then k = 0
  // gives 798 and k = 1 gives 1597, which is not twice 798.
  uint64_t r = uint64_t{crop_w} * 100 / p0w;
  return uint32_t(((r << k) * 512) / 100);
}

// One row of the setup's mapping table. `slot` indexes both the metadata arrays and the setup's
// local va and size arrays, and 0xFFFFFFFF as `size` leaves the mapped size as the only limit.
struct Buffer {
  uint32_t handle;
  uint32_t size;  // what the message names
  uint32_t slot;
  const char *error;
};

}  // namespace

uint32_t fdvt_pyramid0_out_height(uint32_t p0w, const fdvt_crop &crop) {
  // Keeps the crop's aspect ratio and rounds down: a pyramid0 width of 640 with a 1920 x 1080 crop
  // gives 360. The product is taken in 64 bits so that it can't wrap before the division. All the
  // descriptor steps call this function, which keeps their heights in agreement.
  return crop.width ? uint32_t(uint64_t{p0w} * crop.height / crop.width) : 0;
}

// ---- the check stage -----------------------------------------------------------------------

int32_t cmdq_tl_isp_setup_task_fd(const uint8_t *ex, uint32_t ex_size, cmdq_exec_meta *meta, cmdq_sec_status *status) {
  if (!ex || ex_size < sizeof(cmdq_fd_data) || !meta) return 0;
  cmdq_fd_data d;
  memcpy(&d, ex, sizeof d);
  // A clear flag means the message carries no face-detection work, which counts as success and
  // leaves the metadata untouched.
  if (!d.flag) return 0;
  const std::pair<uint32_t, uint32_t> handles[] = {{d.y_handle, FD_Y},     {d.uv_handle, FD_UV},
                                                   {d.yuv2rgb_handle, FD_YUV2RGB}, {d.rs_handle, FD_RS},
                                                   {d.rs_out_handle, FD_RS_OUT},   {d.fd_handle, FD_FD},
                                                   {d.pose_handle, FD_POSE},       {d.fd_out_handle, FD_FD_OUT}};
  for (auto [handle, slot] : handles) {
    // Skipping leaves pa[FD_UV] as it was. The setup stage recognises a missing plane by a 0
    // there, so the metadata must come in zeroed.
    if (slot == FD_UV && handle == 0) continue;  // no UV plane
    uint64_t pa = 0;
    int32_t rc = cmdq_tl_handle2PA(handle, &pa, nullptr, status);
    // A lookup that succeeds but yields address 0 is turned into an error here, so for the other
    // buffers 0 can't pass as a valid address.
    if (rc == 0 && pa == 0) rc = CMDQ_ERR_NO_ADDRESS;
    if (rc < 0) return rc;
    meta->pa[slot] = pa;
    meta->engine[slot] = uint32_t(pa);
  }
  return 0;
}

// ---- the descriptors --------------------------------------------------------------------------

int32_t FDVT_updateConfig(const cmdq_fd_data &d, const cmdq_exec_meta &meta, FdDrv_Para *drv, fdvt_crop *crop) {
  crop->width = d.src_width;
  crop->height = d.src_height;
  // Both corners are inclusive: x0 = 100 and x1 = 739 make a width of 640, and equal corners make
  // a single pixel. Without a region of interest the whole source is the crop.
  if (d.roi_enable) {
    if (d.x1 < d.x0 || d.y1 < d.y0) {
      CMDQ_ERR("[%s] error %d: [tz][ERR]crop size is wrong");
      return FDVT_ERR_CROP;
    }
    crop->width = d.x1 - d.x0 + 1;
    crop->height = d.y1 - d.y0 + 1;
  }
  // Padding is added on top of whichever crop was chosen above, so the later scale and height
  // calculations treat the padded area as the picture.
  if (d.padding_enable) {
    crop->width += d.left + d.right;
    crop->height += d.top + d.bottom;
  }
  // The upper limit exists because the driver record stores the crop in 16-bit fields. The lower
  // one protects the divisions by the crop width and the "minus one" sizes later on.
  if (crop->width == 0 || crop->height == 0 || crop->width > 0xFFFF || crop->height > 0xFFFF) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]crop size is wrong");
    return FDVT_ERR_CROP;
  }
  // In other modes the driver record keeps the zeros the setup gave it. The crop is still computed
  // and checked.
  if (d.mode == 0) {
    drv->src_img_width = uint16_t(d.src_width);
    drv->src_img_height = uint16_t(d.src_height);
    drv->crop_width = uint16_t(crop->width);
    drv->crop_height = uint16_t(crop->height);
    drv->input_format = uint16_t(d.format);
    drv->network_mode = uint16_t(d.network_mode & 3);
    drv->outlayer_param = uint16_t(d.outlayer_param);
    drv->pyramid0_width = uint16_t(d.pyramid0_width);
    drv->pyramid0_height = uint16_t(d.pyramid0_height);
    drv->src_img_y_engine = meta.engine[FD_Y];
    drv->src_img_uv_engine = meta.engine[FD_UV];
  }
  if (_cmdqTzLogEnabled()) CMDQ_INFO("[%s] %d: [tz]Crop_width = %d, Crop_height = %d", int(crop->width), int(crop->height));
  return 0;
}

// Programs the colour conversion from the source picture to the three pyramid0 planes. Much of it
// changes only some bits of a word and keeps the rest, so the descriptor must already hold its
// template.
void FDVT_configY2R(const cmdq_fd_data &d, const FdDrv_Para *drv, const fdvt_crop &crop, uint8_t *desc) {
  // (1) Source addresses.
  uint32_t y = uint32_t(drv->src_img_y_engine), uv = uint32_t(drv->src_img_uv_engine);
  uint32_t fmt = d.format;
  if (d.roi_enable) {
    if (fmt == 1 || fmt == 2 || fmt == 7) {
      // Moves the start to the region's first pixel. With x0 = 16, y0 = 8 and a stride of 1920 the
      // offset is 15376 for these formats. Formats 3 to 6 take two bytes per pixel, so the same
      // corner lies at 15392.
      y += d.x0 + d.y0 * d.stride;
      if (fmt != 7) uv += d.x0 + d.y0 * d.stride;
    } else if (fmt >= 3 && fmt <= 6) {
      y += d.y0 * d.stride + 2 * d.x0;
    } else {
      CMDQ_ERR("[%s] error %d: [tz][ERR]Unsupport input format %d", int(fmt));
    }
  }
  // Formats above 2 have a single plane, so the second address is cleared whatever the metadata
  // holds.
  if (fmt > 2) uv = 0;
  // (2) Output size and scale.
  uint32_t out_w = d.pyramid0_width & 0xFFFF;
  uint32_t out_h = fdvt_pyramid0_out_height(out_w, crop);
  // Source pixels per output pixel with 9 fractional bits: 1920 down to 640 is 3.0, stored as
  // 1536. The crop width is at most 65535, so the multiplication fits in 32 bits.
  uint32_t scale = out_w ? (crop.width * 512 / out_w) & 0xFFFF : 0;
  if (_cmdqTzLogEnabled()) {
    CMDQ_INFO("[%s] %d: [tz]Y2R_config src_crop_w: %u, src_crop_h: %u", crop.width, crop.height);
    CMDQ_INFO("[%s] %d: [tz]Y2R_config pyramid0_out_w: %u, pyramid0_out_h: %u", out_w, out_h);
  }
  // (3)
  field(desc, 0, 7, fmt & 7);
  field(desc, 4, 0x07FF07FF, size_word(crop.height, crop.width));
  field(desc, 8, 0x07FF07FF, size_word(out_h, out_w));
  // Bit 0 is set in both cases, while bit 4 is set only for the two-plane formats.
  field(desc, 12, 0x11, fmt > 2 ? 0x1 : 0x11);
  // (4) Source window and strides.
  uint32_t win, k;
  if (fmt >= 3 && fmt <= 6) {
    // With a region of interest the window is measured from the corners, not from the crop,
    // because the crop may include padding that isn't in the source. Columns are counted in bytes
    // here: x0 = 0 and x1 = 639 give a last byte of 1279.
    win = d.roi_enable ? ((d.y1 - d.y0) << 16) | ((2 * d.x1 - 2 * d.x0 + 1) & 0xFFFF)
                       : window(crop.height, 2 * crop.width);
    k = 3;
  } else {
    win = d.roi_enable ? ((d.y1 - d.y0) << 16) | ((d.x1 - d.x0) & 0xFFFF) : window(crop.height, crop.width);
    k = fmt == 7 ? 0 : 1;
  }
  if (d.roi_enable && _cmdqTzLogEnabled()) CMDQ_INFO("[%s] %d: [tz]enROI is true, reset width");
  wr(desc, 16, win);
  wr(desc, 24, win);
  // The stride fills the upper half and `k` the low four bits, while bits 4 to 15 keep what the
  // template put there.
  for (uint32_t off : {20u, 28u}) wr(desc, off, (d.stride << 16) | (rd(desc, off) & 0xFFF0) | k);
  // (5)
  for (uint32_t off : {32u, 40u, 48u}) {
    wr(desc, off, window(out_h, out_w));
    // Offset 6 is the upper half of the word after the window, so the stride is set without
    // disturbing that word's lower half.
    wr16(desc, off + 6, uint16_t(out_w));
  }
  // (6) Padding.
  if (d.padding_enable) {
    if (_cmdqTzLogEnabled()) CMDQ_INFO("[%s] %d: [tz]enPadding is true, reset padding");
    // Each padding amount has 9 bits, so 511 is the largest that fits. Bit 0 is set only on this
    // path, and the other path clears both words so that nothing left in the descriptor applies.
    wr(desc, 104, ((d.top & 0x1FF) << 16) | ((d.bottom & 0x1FF) << 4) | 1);
    wr(desc, 108, ((d.left << 16) & 0x1FFFFFF) | (d.right & 0x1FF));
  } else {
    wr(desc, 104, 0);
    wr(desc, 108, 0);
  }
  // (7)
  wr(desc, 56, y);
  wr(desc, 60, uv);
  // These are the planes that `FDVT_configRS` takes as its first input, so both steps must keep
  // using entries 0 to 2.
  for (uint32_t i = 0; i < 3; ++i) wr(desc, 64 + 4 * i, uint32_t(drv->rs_plane_engine[i]));
  wr(desc, 80, (scale & 0x3FFF) * 0x10001);
  // (8) Enlarging.
  if (crop.width < out_w) {
    // Step between output pixels with 15 fractional bits, measured from first pixel to last: 320
    // enlarged to 640 gives (319 << 15) / 639 = 16358. A one-pixel output would divide by zero, so
    // it gets 0. The width alone decides whether this path is taken.
    wr(desc, 88, out_w > 1 ? ((crop.width - 1) << 15) / (out_w - 1) : 0);
    wr(desc, 92, out_h > 1 ? ((crop.height - 1) << 15) / (out_h - 1) : 0);
    // Bits 4 to 6 and bit 20 are all that survives of the old word, both here and in the path that
    // doesn't enlarge.
    wr(desc, 76, (rd(desc, 76) & 0x100070) | 0x11101);
  } else {
    wr(desc, 88, 0);
    wr(desc, 92, 0);
    wr(desc, 76, rd(desc, 76) & 0x100070);
  }
}

// Programs two resize passes, whose fields lie 112 bytes apart: offsets 4, 28, 40 and 88 of the
// first match 116, 140, 152 and 200 of the second. A field changed in one pass usually needs the
// same change in the other.
void FDVT_configRS(const cmdq_fd_data &d, const FdDrv_Para *drv, const fdvt_crop &crop, uint8_t *desc) {
  uint32_t w = d.pyramid0_width & 0xFFFF, w1 = w >> 1, w2 = w >> 2;
  uint32_t h = fdvt_pyramid0_out_height(w, crop), h1 = (h & 0xFFFF) >> 1, h2 = h1 >> 1;
  const uint64_t *p = drv->rs_plane_engine;
  // Planes 3 to 5 appear twice, as the first pass's output and the second pass's input. Planes 6
  // to 8 receive the smallest level.
  for (uint32_t i = 0; i < 3; ++i) {
    wr(desc, 88 + 4 * i, uint32_t(p[i]));
    wr(desc, 100 + 4 * i, uint32_t(p[3 + i]));
    wr(desc, 200 + 4 * i, uint32_t(p[3 + i]));
    wr(desc, 212 + 4 * i, uint32_t(p[6 + i]));
  }
  field(desc, 28, 0x07FF07FF, size_word(h, w));
  field(desc, 32, 0x07FF07FF, size_word(h1, w1));
  field(desc, 140, 0x07FF07FF, size_word(h1, w1));
  field(desc, 144, 0x07FF07FF, size_word(h2, w2));
  for (uint32_t off : {40u, 48u, 56u}) {
    wr(desc, off, window(h, w));
    wr16(desc, off + 6, uint16_t(w));
  }
  for (uint32_t off : {64u, 72u, 80u, 152u, 160u, 168u}) {
    wr(desc, off, window(h1, w1));
    wr16(desc, off + 6, uint16_t(w1));
  }
  for (uint32_t off : {176u, 184u, 192u}) {
    wr(desc, off, window(h2, w2));
    // The smallest level's stride alone is rounded up to a multiple of 8: a width of 162 gets a
    // stride of 168. The larger levels use their width as it is.
    wr16(desc, off + 6, uint16_t((w2 + 7) & 0xFFF8));
  }
  // The ratio uses the already truncated half width, so odd sizes aren't exactly 2.0: 641 to 320
  // gives 1025 instead of 1024.
  wr(desc, 4, w1 ? ((w * 512 / w1) & 0x3FFF) * 0x10001 : 0);
  wr(desc, 116, w2 ? ((w1 * 512 / w2) & 0x3FFF) * 0x10001 : 0);
}

// Walks the loops in order, carrying the picture height from one to the next in `u`, while the
// widths come ready from the layout in `g_fdvt`. The loops can't be programmed separately or out
// of order, as each height depends on the one before.
void FDVT_configNetwork(const cmdq_fd_data &d, const FdDrv_Para *drv, const FdDrv_Fd_DMA_Para *dma,
                        const fdvt_crop &crop, uint8_t *desc) {
  const uint32_t p0w = d.pyramid0_width & 0xFFFF;
  const uint32_t e = fdvt_pyramid0_out_height(p0w, crop);
  uint32_t u = 0;
  for (uint32_t i = 0; i < FDVT_LOOP_NUM; ++i) {
    uint8_t *l = desc + FDVT_FD_LOOP_CONFIG_BYTES * i;
    auto W = [l](uint32_t n) { return 4 * n; };
    bool end = fdvt_is_level_end(i);
    // Loops 0, 32 and 64 start the quarter, half and full-size levels and so restart the height
    // chain: with e = 360 they get 90, 180 and 360. Other loops take the previous output height,
    // halved and rounded up if they read its half-size output.
    uint32_t v = i == 0 ? e >> 2 : i == 32 ? e >> 1 : i == 64 ? e : (Used_Output_Stride2_as_Input[i] ? (u + 1) >> 1 : u);
    // `FDVT_configExtendedNetwork` reads this height back, so it has to run after this function.
    if (i == 95) g_fdvt.gFD_pose_height = v;
    uint32_t stride = fd_stride[i], pool = fd_maxpool[i];
    if (stride == 1 && pool == 1) u = (v + 1) >> 1;
    else {
      // The output height is the input divided by stride + 2 * pool, rounded up: 45 rows at stride
      // 2 without pooling become 23. A divisor of 0 passes the height through unchanged.
      uint32_t dd = stride + 2 * pool;
      u = dd ? (v + dd - 1) / dd : v;
    }
    uint32_t iw = g_fdvt.image_width[i];
    field(l, W(1), 0x3000, (d.network_mode & 3) << 12);
    // The field holds the remainder modulo 6 of the strided width: 160 at stride 1 gives 4. Level
    // ends get a fixed 1 here and a fixed size in word 4.
    field(l, W(2), 0x700000, (end ? 1 : ceil_div(iw, stride) % 6) << 20);
    wr(l, W(4), end ? 0x07FF07FF : (ceil_div(iw, stride) << 16) | ceil_div(v, stride));
    wr(l, W(5), (iw << 16) | (v & 0xFFFF));
    wr(l, W(6), (g_fdvt.output_width[i] << 16) | (u & 0xFFFF));
    if (input_RDMA_RA_buffer_en[i][0] != FDVT_NO_INPUT) {
      uint32_t L, M;
      if (end) {
        // A level end's row length depends on its anchors, and its first input is half as long as
        // the others. With a width of 10 and 3 anchors, n is 30, L is 1919 and M is 959.
        uint32_t n = (iw * anchor_enable_number[i]) & 0xFFFF;
        L = 64 * n - 1;
        M = 32 * n - 1;
      } else {
        L = M = g_fdvt.input_xsize_plus_1[i] - 1;
      }
      wr(l, W(9), ((v - 1) << 16) | (M & 0xFFFF));
      for (uint32_t n : {11u, 13u, 15u}) wr(l, W(n), ((v - 1) << 16) | (L & 0xFFFF));
      // The stride is the full row length in bytes, one more than the last index above. The low
      // four bits belong to the template and are kept.
      wr(l, W(10), ((M + 1) << 16) | (rd(l, W(10)) & 0xF));
      for (uint32_t n : {12u, 14u, 16u}) wr(l, W(n), ((L + 1) << 16) | (rd(l, W(n)) & 0xF));
    }
    for (uint32_t j = 0; j < FDVT_OUTPUT_PORTS; ++j) {
      if (!output_WDMA_WRA_buffer_en[i][j]) continue;
      uint32_t a = W(17 + 2 * j), b = W(18 + 2 * j);
      if (out_stride_size[i][j] == FDVT_PORT_FULL) {
        wr(l, a, (g_fdvt.out_xsize_plus_1[i] - 1) | ((u - 1) << 16));
        wr(l, b, (g_fdvt.out_stride[i] << 16) | (rd(l, b) & 0xF));
      } else if (out_stride_size[i][j] == FDVT_PORT_HALF) {
        // The half-size port rounds up, so 45 rows become 23 and the last index is 22. This
        // matches the rounding of `v` in loops that read such an output.
        wr(l, a, (g_fdvt.out_xsize_plus_1_stride2[i] - 1) | ((((u + 1) >> 1) - 1) << 16));
        wr(l, b, (g_fdvt.out_stride_stride2[i] << 16) | (rd(l, b) & 0xF));
      }
    }
    if (end) {
      wr16(l, 150, uint16_t(d.outlayer_param));
      // The shift matches the level's size: the quarter-size level needs four times the scale of
      // the full one, the half-size level twice.
      uint32_t k = i == 31 ? 2 : i == 63 ? 1 : 0;
      field(l, W(38), 0x7FFF0, level_scale(crop.width, p0w, k) << 4);
    }
    // Inputs: the resized planes for the first loop of each level, else the
    // outputs the loop reads.
    if (i == 0 || i == 32 || i == 64) {
      // The smallest planes feed the first level, so the groups are used in the reverse of the
      // order in which the resize makes them.
      uint32_t first = i == 0 ? 6 : i == 32 ? 3 : 0;
      for (uint32_t c = 0; c < 3; ++c) wr(l, W(27 + c), uint32_t(drv->rs_plane_engine[first + c]));
    } else {
      for (uint32_t k = 0; k < FDVT_INPUTS; ++k) {
        uint32_t src = input_RDMA_RA_buffer_en[i][2 * k], port = input_RDMA_RA_buffer_en[i][2 * k + 1];
        // A skipped input keeps the address word it already had. The range checks must stay ahead
        // of the slot lookup, which uses both values as an index.
        if (src == FDVT_NO_INPUT || src == FDVT_IMAGE_INPUT || src >= FDVT_LOOP_NUM || port >= FDVT_OUTPUT_PORTS) continue;
        wr(l, W(27 + k), uint32_t(dma->slot[fdvt_output_engine_slot(src, port)]));
      }
    }
    for (uint32_t j = 0; j < FDVT_OUTPUT_PORTS; ++j)
      if (output_WDMA_WRA_buffer_en[i][j]) wr(l, W(31 + j), uint32_t(dma->slot[fdvt_output_engine_slot(i, j)]));
    for (uint32_t h = 0; h < FDVT_WEIGHT_HALVES; ++h)
      if (kernel_RDMA_RA_buffer_en[i][h]) wr(l, W(35 + h), uint32_t(dma->slot[fdvt_weight_engine_slot(i, h)]));
  }
}

// Programs three pose descriptors of 192 bytes, one per level, smallest first. It reads
// `g_fdvt.gFD_pose_height`, so `FDVT_configNetwork` must have run for the same task.
void FDVT_configExtendedNetwork(const cmdq_fd_data &d, const FdDrv_Fd_DMA_Para *dma, const fdvt_crop &crop,
                                uint8_t *desc) {
  const uint32_t p0w = d.pyramid0_width & 0xFFFF;
  for (uint32_t n = 0; n < 3; ++n) field(desc, 4 + 192 * n, 0x3000, (d.network_mode & 3) << 12);
  struct Src {
    uint32_t loop, port;
  };
  // Each row is the one above moved on by 32 loops, the length of a level. Any change to the
  // network's loop order has to be repeated here.
  const Src reads[3][4] = {{{22, 0}, {19, 0}, {19, 1}, {28, 0}},
                           {{54, 0}, {51, 0}, {51, 1}, {60, 0}},
                           {{86, 0}, {83, 0}, {83, 1}, {92, 0}}};
  for (uint32_t n = 0; n < 3; ++n) {
    for (uint32_t k = 0; k < 4; ++k)
      wr(desc, 192 * n + 108 + 4 * k, uint32_t(dma->slot[fdvt_output_engine_slot(reads[n][k].loop, reads[n][k].port)]));
    wr(desc, 192 * n + 124, uint32_t(dma->slot[fdvt_pose_region_slot(n)]));
  }
  uint32_t e = g_fdvt.gFD_pose_height, b = g_fdvt.image_width[95];
  // Halves are rounded up at each step: a height of 23 becomes 12 and then 6, and the widths
  // follow the same rule.
  uint32_t G = (e + 1) >> 1, H = (G + 1) >> 1, I = (b + 1) >> 1, J = (I + 1) >> 1;
  const uint32_t sizes[3][2] = {{J, H}, {I, G}, {b, e}};  // {width, height} of each descriptor
  for (uint32_t n = 0; n < 3; ++n) {
    uint32_t base = 192 * n, w = sizes[n][0], h = sizes[n][1];
    wr(desc, base + 20, (w << 16) | (h & 0xFFFF));
    wr(desc, base + 24, (w << 16) | (h & 0xFFFF));
    // Row ends at 160 and 320 bytes per column: a width of 10 gives 1599 and 3199. The first input
    // uses the shorter row and the other three the longer one.
    uint32_t v160 = w * 160 - 1, v320 = w * 320 - 1;
    wr(desc, base + 36, ((h - 1) << 16) | (v160 & 0xFFFF));
    wr(desc, base + 40, ((v160 + 1) << 16) | (rd(desc, base + 40) & 0xF));
    for (uint32_t off : {44u, 52u, 60u}) wr(desc, base + off, ((h - 1) << 16) | (v320 & 0xFFFF));
    for (uint32_t off : {48u, 56u, 64u}) wr(desc, base + off, ((v320 + 1) << 16) | (rd(desc, base + off) & 0xF));
  }
  // Byte 152 of each descriptor, taken from the last to the first: 536 is 2 * 192 + 152. The
  // shifts 0, 1 and 2 go with full, half and quarter size, as at the network's level ends.
  field(desc, 536, 0x7FFF0, level_scale(crop.width, p0w, 0) << 4);
  field(desc, 344, 0x7FFF0, level_scale(crop.width, p0w, 1) << 4);
  field(desc, 152, 0x7FFF0, level_scale(crop.width, p0w, 2) << 4);
}

// ---- the setup ----------------------------------------------------------------------------------

int32_t cmdq_drv_isp_setup_task_fd(const uint8_t *ex, uint32_t ex_size, cmdq_exec_meta *meta, cmdq_sec_status *status) {
  // (1)
  if (!meta || !ex || ex_size < sizeof(cmdq_fd_data)) return 0;
  cmdq_fd_data d;
  memcpy(&d, ex, sizeof d);  // read once
  if (!d.flag) return 0;
  // (2) The buffers, each no larger than both the message and the conversion say.
  const Buffer buffers[] = {
      {d.y_handle, 0xFFFFFFFF, FD_Y, "[%s] error %d: [tz][ERR][FDVT] Error: Img Y map physical fail!"},
      {d.uv_handle, 0xFFFFFFFF, FD_UV, "[%s] error %d: [tz][ERR][FDVT] Error: Img UV map physical fail!"},
      {d.yuv2rgb_handle, d.yuv2rgb_size, FD_YUV2RGB, "[%s] error %d: [tz][ERR][FDVT] Error: YUV Config map physical fail!"},
      {d.rs_handle, d.rs_size, FD_RS, "[%s] error %d: [tz][ERR][FDVT] Error: RS Config map physical fail!"},
      {d.rs_out_handle, d.rs_out_size, FD_RS_OUT, "[%s] error %d: [tz][ERR][FDVT] Error: RS OutBuf map physical fail!"},
      {d.fd_handle, d.fd_size, FD_FD, "[%s] error %d: [tz][ERR][FDVT] Error: FD Config map physical fail!"},
      {d.pose_handle, d.pose_size, FD_POSE, "[%s] error %d: [tz][ERR][FDVT] Error: FD Pose Config map physical fail!"},
      {d.fd_out_handle, d.fd_out_size, FD_FD_OUT, "[%s] error %d: [tz][ERR][FDVT] Error: FD OutBuf map physical fail!"},
  };
  // Ten entries cover every slot up to FD_SECOND. A null address marks a buffer that wasn't
  // mapped, and the closing loops rely on that to skip it.
  uint8_t *va[10] = {};
  uint32_t size[10] = {};
  for (const Buffer &b : buffers) {
    if (b.slot == FD_UV && meta->pa[FD_UV] == 0) continue;
    uint32_t got = 0;
    int32_t rc = cmdq_tl_handle_query_va(b.handle, &va[b.slot], &got, status);
    if (rc != 0) {
      cmdq_log(CMDQ_LOG_ERROR, b.error, CMDQ_LOG_TAG, __LINE__);
      return rc;
    }
    size[b.slot] = got < b.size ? got : b.size;
    meta->va[b.slot] = uint32_t(uintptr_t(va[b.slot]));
    if (_cmdqTzLogEnabled())
      CMDQ_INFO("[%s] %d: [tz][FDVT] buffer %u PA(0x%08x-%08x) VA(0x%08x)", b.slot, uint32_t(meta->pa[b.slot] >> 32),
                uint32_t(meta->pa[b.slot]), meta->va[b.slot]);
  }
  // (3)
  static FdDrv_Para drv;
  static FdDrv_Fd_DMA_Para dma;
  // Both records are static and would carry the last task's addresses over. With `g_fdvt` they are
  // state shared between calls, so two setups must not run at once.
  memset(&drv, 0, sizeof drv);
  memset(&dma, 0, sizeof dma);
  uint32_t p0w = d.pyramid0_width & 0xFFFF, p0h = d.pyramid0_height & 0xFFFF;
  // (4) The layout refuses a pyramid0 below 4 x 4.
  int32_t rc = FDVT_initFdvtTable(p0w, p0h);
  if (rc != 0) return rc;
  uint64_t plane = uint64_t{d.frame_width} * d.frame_height;
  g_fdvt.fdvt_frame_R_size = g_fdvt.fdvt_frame_G_size = g_fdvt.fdvt_frame_B_size = uint32_t(plane);
  CMDQ_INFO("[%s] %d: [tz]rs_pyramid0_size: %u, rs_pyramid1_size: %u, rs_pyramid2_size: %u",
            g_fdvt.fdvt_rs_pyramid0_out_size, g_fdvt.fdvt_rs_pyramid1_out_size, g_fdvt.fdvt_rs_pyramid2_out_size);
  // An empty or reversed crop programs nothing at all.
  fdvt_crop crop{};
  if ((rc = FDVT_updateConfig(d, *meta, &drv, &crop)) != 0) return rc;
  // Rounding up puts the second area on a 16-byte boundary relative to the buffer's start: 1000
  // bytes become 1008. The size comes from the layout, so the table must be initialised first.
  uint64_t fd_bytes = align16(fdvt_fd_output_bytes());
  if (d.mode == 0) {
    fdvt_config_buffers cfg{{va[FD_FD], meta->engine[FD_FD], size[FD_FD]},
                            {va[FD_RS], meta->engine[FD_RS], size[FD_RS]},
                            {va[FD_YUV2RGB], meta->engine[FD_YUV2RGB], size[FD_YUV2RGB]},
                            {va[FD_POSE], meta->engine[FD_POSE], size[FD_POSE]}};
    if ((rc = FDVT_arrangeConfigAddress(&drv, &cfg)) != 0) return rc;
  }
  // The second output area follows the network's part of its output buffer.
  uint64_t second = size[FD_FD_OUT] > fd_bytes ? size[FD_FD_OUT] - fd_bytes : 0;
  // With a 4096-byte buffer and fd_bytes of 1008, the second area starts 1008 bytes in and has
  // 3088 left. If the network's part fills the buffer or exceeds it, the second size is 0 rather
  // than a wrapped subtraction.
  meta->engine[FD_SECOND] = uint32_t(meta->engine[FD_FD_OUT] + fd_bytes);
  fdvt_output_buffers out{{va[FD_RS_OUT], meta->engine[FD_RS_OUT], size[FD_RS_OUT]},
                          {va[FD_FD_OUT], meta->engine[FD_FD_OUT], fd_bytes <= size[FD_FD_OUT] ? fd_bytes : size[FD_FD_OUT]},
                          {nullptr, meta->engine[FD_SECOND], second}};
  if ((rc = FDVT_arrangeOutputAddress(&drv, &dma, &out)) != 0) return rc;
  // The copy must come before the four config calls: they patch individual bits and keep the rest,
  // so a later copy would overwrite their work.
  if (d.mode == 0) FDVT_copyInputDataToBuffer(&drv, &dma);
  // FDVT_configDram (its crop computed above).
  if (d.mode == 0) {
    FDVT_configY2R(d, &drv, crop, drv.yuv2rgb_config_va);
    FDVT_configRS(d, &drv, crop, drv.rs_config_va);
    FDVT_configNetwork(d, &drv, &dma, crop, drv.fd_config_va);
    FDVT_configExtendedNetwork(d, &dma, crop, drv.pose_config_va);
    CMDQ_INFO("[%s] %d: [tz]FDVT_configDram OK");
  } else if (d.mode == 1) {
    CMDQ_ERR("[%s] error %d: [tz][ERR]src_crop_w is 0");
  }
  // (5)
  for (uint32_t slot : {FD_YUV2RGB, FD_RS, FD_FD, FD_POSE, FD_RS_OUT, FD_FD_OUT})
    if (va[slot]) HTEE_CleanInvalDcacheRange(uint64_t(uintptr_t(va[slot])), size[slot]);
  // Buffers are given back last because the cache maintenance above works on their mapped
  // addresses. The image planes aren't in that list, since nothing here writes to them.
  for (const Buffer &b : buffers)
    if (va[b.slot]) cmdq_tl_handle_unquery_va(b.handle);
  if (_cmdqTzLogEnabled()) CMDQ_INFO("[%s] %d: [tz][FDVT] cmdq_drv_isp_setup_task_fd end");
  return 0;
}
