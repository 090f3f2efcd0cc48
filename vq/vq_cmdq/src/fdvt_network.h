// The shape of one pyramid level of the built-in face-detection network, from
// which the 96-row tables are made (the three levels are alike; their inputs
// name loops of their own level), and the generator of the weights and
// templates.
//
// One level: a stride-2 convolution of the image and a max-pooling (loops 0,
// 1); residual blocks that halve the size twice more by reading a half-size
// output (loops 5 and 9); detection layers at loops 19, 22, 25 and 28; the
// level end at loop 31, which gathers detection outputs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fdvt_tables.h"

namespace fdvt_network {

struct Input {
  uint32_t loop, port;
};

struct Level_row {
  uint32_t stride, maxpool, out_2size, stride2_input;
  uint32_t in_pack, out_pack, outlayer;
  std::array<uint32_t, FDVT_OUTPUT_PORTS> port;  // out_stride_size of each port
  std::array<Input, FDVT_INPUTS> in;             // loops relative to the level
  uint32_t kernel;                               // bytes of each of the two weight buffers
};

constexpr Input kImage{FDVT_IMAGE_INPUT, 0};
constexpr Input kNone{FDVT_NO_INPUT, FDVT_NO_INPUT};
constexpr std::array<uint32_t, 4> kOne{1, 0, 0, 0}, kTwo{1, 1, 0, 0}, kHalf{1, 0, 2, 0}, kAll{1, 1, 2, 2},
    kEnd{3, 0, 0, 0};

//            stride pool 2size s2in  in  out  ol  ports  inputs                                   kernel
constexpr Level_row kLevel[FDVT_LEVEL_LOOPS] = {
    /*  0 */ {2, 0, 0, 0, 1, 16, 0, kOne, {kImage, kNone, kNone, kNone}, 240},
    /*  1 */ {1, 1, 1, 0, 16, 16, 0, kHalf, {{{0, 0}, kNone, kNone, kNone}}, 1168},
    /*  2 */ {1, 0, 1, 0, 16, 16, 0, kHalf, {{{1, 0}, kNone, kNone, kNone}}, 2320},
    /*  3 */ {1, 0, 0, 0, 16, 16, 0, kOne, {{{1, 0}, {2, 0}, kNone, kNone}}, 272},
    /*  4 */ {1, 0, 1, 0, 16, 16, 0, kAll, {{{3, 0}, kNone, kNone, kNone}}, 2320},
    /*  5 */ {1, 0, 1, 1, 16, 32, 0, kAll, {{{4, 2}, kNone, kNone, kNone}}, 4624},
    /*  6 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{5, 0}, kNone, kNone, kNone}}, 9232},
    /*  7 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{6, 0}, kNone, kNone, kNone}}, 4624},
    /*  8 */ {1, 0, 1, 0, 32, 32, 0, kHalf, {{{5, 1}, {7, 0}, kNone, kNone}}, 4128},
    /*  9 */ {1, 0, 1, 1, 32, 32, 0, kAll, {{{8, 2}, kNone, kNone, kNone}}, 4624},
    /* 10 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{9, 0}, kNone, kNone, kNone}}, 9232},
    /* 11 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{10, 0}, kNone, kNone, kNone}}, 9232},
    /* 12 */ {1, 0, 0, 0, 32, 32, 0, kTwo, {{{9, 1}, {11, 0}, kNone, kNone}}, 3648},
    /* 13 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{12, 0}, kNone, kNone, kNone}}, 3104},
    /* 14 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{13, 0}, kNone, kNone, kNone}}, 3104},
    /* 15 */ {1, 0, 0, 0, 32, 32, 0, kTwo, {{{12, 1}, {14, 0}, kNone, kNone}}, 2080},
    /* 16 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{15, 0}, kNone, kNone, kNone}}, 2080},
    /* 17 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{16, 0}, kNone, kNone, kNone}}, 1040},
    /* 18 */ {1, 0, 0, 0, 32, 32, 0, kTwo, {{{15, 1}, {17, 0}, kNone, kNone}}, 1552},
    /* 19 */ {1, 0, 0, 0, 32, 16, 1, kTwo, {{{18, 0}, kNone, kNone, kNone}}, 1040},
    /* 20 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{18, 1}, kNone, kNone, kNone}}, 1040},
    /* 21 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{20, 0}, kNone, kNone, kNone}}, 528},
    /* 22 */ {1, 0, 0, 0, 32, 16, 1, kOne, {{{21, 0}, kNone, kNone, kNone}}, 528},
    /* 23 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{21, 0}, kNone, kNone, kNone}}, 1168},
    /* 24 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{23, 0}, kNone, kNone, kNone}}, 272},
    /* 25 */ {1, 0, 0, 0, 32, 16, 1, kOne, {{{24, 0}, kNone, kNone, kNone}}, 240},
    /* 26 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{23, 0}, kNone, kNone, kNone}}, 2320},
    /* 27 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{26, 0}, kNone, kNone, kNone}}, 1040},
    /* 28 */ {1, 0, 0, 0, 32, 16, 1, kOne, {{{27, 0}, kNone, kNone, kNone}}, 528},
    /* 29 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{27, 0}, kNone, kNone, kNone}}, 1168},
    /* 30 */ {1, 0, 0, 0, 32, 32, 0, kOne, {{{29, 0}, kNone, kNone, kNone}}, 3104},
    /* 31 */ {1, 0, 0, 0, 0, 0, 0, kEnd, {{{22, 0}, {19, 0}, {19, 1}, {25, 0}}}, 0},
};

constexpr uint32_t kAnchors = 5;

constexpr const Level_row &row(uint32_t loop) { return kLevel[loop % FDVT_LEVEL_LOOPS]; }

// Bytes of the weight buffer of one loop and half.
constexpr uint32_t kernel_size(uint32_t loop, uint32_t) { return row(loop).kernel; }

// Deterministic bytes (xorshift32 from a seed), the same in every build.
template <size_t N>
constexpr std::array<uint8_t, N> generated(uint32_t seed) {
  std::array<uint8_t, N> out{};
  uint32_t x = seed * 2654435761u + 0x6A09E667u;
  if (x == 0) x = 1;
  for (auto &b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace fdvt_network
