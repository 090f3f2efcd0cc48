// The test service's port and commands, for the service and its clients.
#pragma once

#include <cstdint>

constexpr const char *VQ_TEST_PORT = "com.halvorn.velquin.test";

enum : uint32_t {
  TZCMD_TEST_MULTICORE = 28,  // and 101 to 112, 115 to 117
  TZCMD_TEST_VFP = 29,
  TZCMD_TEST_EXIT = 36,
  TZCMD_TEST_HA_SHM = 120,  // 120 to 123
  TZCMD_TEST_STORAGE = 200,  // 200 to 202, 300 to 302, 310 to 312
  TZCMD_TEST_VERSION_TO_BUFFER = 0x11335577,
  TZCMD_TEST_FLOAT_ECHO = 0x22446688,
};

// What a missing computation buffer leaves in p2.a.
constexpr uint32_t VQ_TEST_NO_BUFFER = 57004;
