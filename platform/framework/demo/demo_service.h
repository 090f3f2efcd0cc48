// The demo service's port and commands, shared by the service, its clients
// and the tests.
#pragma once

#include <cstdint>

constexpr const char *DEMO_PORT = "com.halvorn.velquin.demo";

enum : uint32_t {
  DEMO_NOP = 0,         // answered at once, parameters as they came
  DEMO_ECHO = 1,        // types 0x20504: p0 memory input -> p1 memory output (same bytes), p2.a = size
  DEMO_ADD_VIA_REE = 2, // types 0x02020101: p0.a + p1.a computed by the normal world -> p2.a,
                        // p3.a the call's result
  DEMO_VERSION = 3,     // p0 memory output: the kernel's version text
  DEMO_PANIC = 4,
  DEMO_EXIT = 5,        // exit status p0.a
  DEMO_DROP = 6,        // the handler drops the client (-9)
  DEMO_BAD_FORMAT = 7,  // the handler returns 0xFFFF0005; p0.a = 0xFFFF0005
  DEMO_MUL_VIA_REE = 8, // as DEMO_ADD_VIA_REE with a product
  DEMO_LEAVE_OUTPUT = 9,// p0 memory output the handler does not write
};
