// The port and commands of the dynamic-loading service vq_dl, shared by the
// service and its clients.
//
//   1 TZCMD_DL_CREATE_HA  0x2040301  p0.a shared-memory handle of the container,
//                                    p0.b chunk-memory handle to load into;
//                                    p1.a container length, p1.b HA handle out;
//                                    p2 the image name (at most 32 bytes);
//                                    p3.a total stack size out, p3.b heap size out
//                                    (p1.b and p3 unchanged when the creation fails)
//   2 TZCMD_DL_START_HA   0x2040301  p0.a stack chunk handle, p0.b heap chunk handle;
//                                    p1.a image chunk handle, p1.b HA handle;
//                                    p3.a the status
//   3 TZCMD_DL_UNLOAD_HA  0x1        p0.a HA handle; p0.b the status
#pragma once

#include <cstdint>

constexpr const char *DL_PORT = "com.halvorn.velquin.srv.DL";

enum : uint32_t { TZCMD_DL_CREATE_HA = 1, TZCMD_DL_START_HA = 2, TZCMD_DL_UNLOAD_HA = 3 };

constexpr uint32_t DL_TYPES_HA = 0x2040301;
constexpr uint32_t DL_TYPES_UNLOAD = 0x1;
constexpr uint32_t DL_NAME_MAX = 32;
