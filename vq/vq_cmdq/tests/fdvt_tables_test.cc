// The built-in face-detection network: the values fixed for it, and the
// internal consistency that the per-task layout relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "fdvt_tables.h"

namespace {

using Row4 = std::array<uint32_t, 4>;

// Pins chosen values of the tables by sampling rows, so a change to a sampled entry shows up here
// as a mismatch with a literal. How the columns relate to each other is checked separately in
// NetworkIsConsistent.
TEST(FdvtTables, FixedRows) {
  struct Column {
    const char *name;
    const fdvt_loop_table &table;
    std::array<uint32_t, 8> first_six_31_95;  // loops 0-5, 31, 95
  } columns[] = {
      {"fd_stride", fd_stride, {2, 1, 1, 1, 1, 1, 1, 1}},
      {"fd_maxpool", fd_maxpool, {0, 1, 0, 0, 0, 0, 0, 0}},
      {"out_2size", out_2size, {0, 1, 1, 0, 1, 1, 0, 0}},
      {"Used_Output_Stride2_as_Input", Used_Output_Stride2_as_Input, {0, 0, 0, 0, 0, 1, 0, 0}},
      {"input_channel_pack", input_channel_pack, {1, 16, 16, 16, 16, 16, 0, 0}},
      {"output_channel_pack", output_channel_pack, {16, 16, 16, 16, 16, 32, 0, 0}},
      {"outlayer", outlayer, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"anchor_enable_number", anchor_enable_number, {5, 5, 5, 5, 5, 5, 5, 5}},
      {"wdma_num", wdma_num, {1, 2, 2, 1, 4, 4, 1, 1}},
  };
  for (const Column &c : columns) {
    for (uint32_t k = 0; k < 8; ++k) {
      // Slots 0 to 5 stand for the loop of the same number, slot 6 for loop 31 and slot 7 for loop
      // 95, so the eight expected values cover the start of the first level and two level ends.
      const uint32_t loop = k < 6 ? k : (k == 6 ? 31 : 95);
      EXPECT_EQ(c.table[loop], c.first_six_31_95[k]) << c.name << " loop " << loop;
    }
  }
  // The samples above leave most loops unread; this column is constant, so it can be checked over
  // its whole length.
  for (uint32_t loop = 0; loop < FDVT_LOOP_NUM; ++loop) EXPECT_EQ(anchor_enable_number[loop], 5u);

  const uint32_t N = FDVT_NO_INPUT;
  // A row holds pairs of source loop and source port. Row 3, {1, 0, 2, 0, N, N, N, N}, reads port
  // 0 of loop 1 and port 0 of loop 2 and leaves two pairs empty; row 31 fills all four.
  EXPECT_EQ(input_RDMA_RA_buffer_en[0][0], FDVT_IMAGE_INPUT);
  EXPECT_EQ(input_RDMA_RA_buffer_en[0][2], N);
  EXPECT_EQ(input_RDMA_RA_buffer_en[1], (std::array<uint32_t, 8>{0, 0, N, N, N, N, N, N}));
  EXPECT_EQ(input_RDMA_RA_buffer_en[3], (std::array<uint32_t, 8>{1, 0, 2, 0, N, N, N, N}));
  EXPECT_EQ(input_RDMA_RA_buffer_en[31], (std::array<uint32_t, 8>{22, 0, 19, 0, 19, 1, 25, 0}));
  EXPECT_EQ(output_WDMA_WRA_buffer_en[0], (Row4{1, 0, 0, 0}));
  EXPECT_EQ(output_WDMA_WRA_buffer_en[4], (Row4{1, 1, 1, 1}));
  // Ports 0 and 2 are in use here, which agrees with wdma_num 2 and out_2size 1 for loop 1 above.
  EXPECT_EQ(out_stride_size[1], (Row4{1, 0, 2, 0}));
  EXPECT_EQ(out_stride_size[31], (Row4{3, 0, 0, 0}));
  EXPECT_EQ(kernel_RDMA_RA_buffer_size[0], (std::array<uint32_t, 2>{240, 240}));
  EXPECT_EQ(kernel_RDMA_RA_buffer_size[1], (std::array<uint32_t, 2>{1168, 1168}));
  EXPECT_EQ(kernel_RDMA_RA_buffer_size[3], (std::array<uint32_t, 2>{272, 272}));
  // The last loop of a level has no weights, so both its sizes and its enables must be zero.
  for (uint32_t end : {31u, 63u, 95u}) {
    EXPECT_EQ(kernel_RDMA_RA_buffer_size[end], (std::array<uint32_t, 2>{0, 0})) << end;
    EXPECT_EQ(kernel_RDMA_RA_buffer_en[end], (std::array<uint32_t, 2>{0, 0})) << end;
  }
  EXPECT_EQ(Fd_version, 1936050u);
}

// Ties each weight array to its size and enable entries, then checks the totals. The 186 arrays
// are two halves for each of 93 loops; the level ends contribute none.
TEST(FdvtTables, WeightArraysHaveTheListedSizes) {
  const std::set<uint32_t> listed = {240, 272, 528, 1040, 1168, 1552, 2080, 2320, 3104, 3648, 4128, 4624, 9232};
  std::set<uint32_t> used;
  uint64_t total = 0;
  uint32_t arrays = 0;
  for (uint32_t loop = 0; loop < FDVT_LOOP_NUM; ++loop) {
    for (uint32_t h = 0; h < FDVT_WEIGHT_HALVES; ++h) {
      const fdvt_weight &w = fd_kernel_bias[loop][h];
      if (fdvt_is_level_end(loop)) {
        EXPECT_EQ(w.data, nullptr) << loop;
        EXPECT_EQ(kernel_RDMA_RA_buffer_en[loop][h], 0u) << loop;
        continue;
      }
      // Must be an ASSERT: the any_of below reads through this pointer, and an EXPECT would go on
      // to dereference null.
      ASSERT_NE(w.data, nullptr) << loop << "/" << h;
      EXPECT_EQ(kernel_RDMA_RA_buffer_en[loop][h], 1u) << loop;
      EXPECT_EQ(w.size, kernel_RDMA_RA_buffer_size[loop][h]) << loop << "/" << h;
      EXPECT_TRUE(listed.count(w.size)) << loop << "/" << h << ": " << w.size;
      // An array of the right size that was left zero-filled would pass the size checks; this
      // catches it.
      EXPECT_TRUE(std::any_of(w.data, w.data + w.size, [](uint8_t b) { return b != 0; })) << loop << "/" << h;
      used.insert(w.size);
      total += w.size;
      ++arrays;
    }
  }
  EXPECT_EQ(arrays, 186u);
  EXPECT_EQ(total, 489600u);
  // Equality also works the other way round: a listed size that no array uses fails here, which
  // the count check inside the loop cannot notice.
  EXPECT_EQ(used, listed);
  // 240 is the smallest listed size, so the comparison stays within both arrays. It compares the
  // first array of loop 0 with that of loop 32.
  EXPECT_NE(0, std::memcmp(fd_kernel_bias[0][0].data, fd_kernel_bias[32][0].data, 240))
      << "each array has its own contents";
}

// What the geometry and the address arrangement rely on: the port columns
// agree with each other, every input names an enabled port of an earlier
// loop of the same level, and a loop that reads a half-size output follows
// one that writes it.
TEST(FdvtTables, NetworkIsConsistent) {
  for (uint32_t loop = 0; loop < FDVT_LOOP_NUM; ++loop) {
    SCOPED_TRACE(loop);
    // Integer division gives the level, and first is the lowest loop number in it, the lower bound
    // for the sources checked below.
    const uint32_t level = loop / FDVT_LEVEL_LOOPS, first = level * FDVT_LEVEL_LOOPS;
    uint32_t ports = 0;
    bool half = false;
    for (uint32_t p = 0; p < FDVT_OUTPUT_PORTS; ++p) {
      // The braces turn the bool into a uint32_t 0 or 1, so both sides have the same type and the
      // enables can be summed into ports.
      EXPECT_EQ(output_WDMA_WRA_buffer_en[loop][p], uint32_t{out_stride_size[loop][p] != FDVT_PORT_NONE});
      ports += output_WDMA_WRA_buffer_en[loop][p];
      half |= out_stride_size[loop][p] == FDVT_PORT_HALF;
      if (out_stride_size[loop][p] == FDVT_PORT_HALF) {
        EXPECT_GE(p, 2u) << "half-size outputs are ports 2 and 3";
      }
      if (out_stride_size[loop][p] == FDVT_PORT_FULL) {
        EXPECT_LE(p, 1u) << "full-size outputs are ports 0 and 1";
      }
    }
    EXPECT_EQ(wdma_num[loop], ports);
    EXPECT_EQ(out_2size[loop], uint32_t{half});
    EXPECT_EQ(output_WDMA_WRA_buffer_en[loop][0], 1u);
    if (fdvt_is_level_end(loop)) {
      EXPECT_EQ(out_stride_size[loop], (Row4{FDVT_PORT_LEVEL_END, 0, 0, 0}));
      EXPECT_EQ(outlayer[loop], 0u);
    }
    // The flag must stay 0 for loop 0, where loop - 1 would wrap around; FixedRows pins that. Loop
    // 5 has the flag set, so out_2size[4] has to be 1.
    if (Used_Output_Stride2_as_Input[loop]) {
      EXPECT_EQ(out_2size[loop - 1], 1u);
    }

    const auto &in = input_RDMA_RA_buffer_en[loop];
    EXPECT_NE(in[0], FDVT_NO_INPUT) << "every loop has a first input";
    for (uint32_t k = 0; k < FDVT_INPUTS; ++k) {
      const uint32_t src = in[2 * k], port = in[2 * k + 1];
      if (src == FDVT_NO_INPUT) continue;
      if (src == FDVT_IMAGE_INPUT) {
        EXPECT_EQ(loop, first) << "only a level's first loop reads the image";
        continue;
      }
      // The source must lie in [first, loop), so its output already exists when this loop runs.
      // For loop 3 that allows 0 to 2, and its sources are 1 and 2.
      EXPECT_GE(src, first);
      EXPECT_LT(src, loop);
      // Stops the test before port is used as an index on the next line.
      ASSERT_LT(port, FDVT_OUTPUT_PORTS);
      EXPECT_EQ(output_WDMA_WRA_buffer_en[src][port], 1u) << "input " << src << "/" << port;
    }
  }
}

}  // namespace
