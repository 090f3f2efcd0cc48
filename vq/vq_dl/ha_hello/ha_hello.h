// ha_hello: the test hosted application. Loaded by the dynamic-loading
// service from its container, it serves a port of its own.
#pragma once

#include <cstdint>

constexpr const char *HA_HELLO_PORT = "com.halvorn.velquin.ha.hello";

enum : uint32_t {
  HA_HELLO_GREET = 1,  // types 0x201: p0.a in -> p1.a = p0.a + 1, p1.b = HA_HELLO_MAGIC
};
constexpr uint32_t HA_HELLO_MAGIC = 0x4A110;
