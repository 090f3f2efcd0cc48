// The protocols a TA's service thread answers, for the servers that reach
// a client's pages: its "ta_service" gate and its Usermap_dataspace.
//
// "ta_service" (message label ignored; u32 operation first, a message
// without words counts as operation 0):
//   TA_SERVICE_GET_USERMAP  label 0 and one capability map item, the gate of
//                           the TA's Usermap_dataspace (rights R W S)
//   other                   -38
//
// Usermap_dataspace gate, the dataspace protocol (label 0x4000):
//   +0 u32 op 0 (map)  +8 u64 offset: a virtual address of the TA
//   +16 u64 spot       +24 u64 flags: bit 1 (Usermap_writable) asks for writing
//   reply: label 0 and one memory map item, the 4 KiB page that holds the
//   offset (send base = spot & ~0xFFF, normal cached), read-write when
//   asked, else read-only. Without the offset word: -22. Another operation
//   -38, another label -39.
#pragma once

#include <cstdint>

enum Ta_service_protocol : uint32_t {
  TA_SERVICE_GET_USERMAP = 0,
};

constexpr uint32_t Usermap_op_map = 0;
constexpr uint64_t Usermap_writable = 0x2;
