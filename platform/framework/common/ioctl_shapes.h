// What each ioctl operation carries: the size of its record and the buffers
// the record points to. The system-call library copies exactly this much of
// the program's memory into the kernel's request and back, and the kernel
// checks every request against the same table.
#pragma once

#include <cstdint>

namespace fwk {

enum class Ioctl_extra : uint8_t {
  None,
  Null_record,  // no record (the pointer may be null)
  Version,      // the record is the caller's text buffer: the kernel's text comes back
  Tag,          // record @56 points at a NUL-terminated tag (at most Max_tag)
  Pages,        // record @64 points at size / unit u64 page addresses
  Get_cbs,      // head {session, count}, then count callback entries come back
};

struct Ioctl_shape {
  uint32_t family, op;
  uint32_t size;  // record bytes copied both ways
  Ioctl_extra extra;
  uint32_t unit;  // Pages: the page unit
};

// Null when the operation is unknown.
const Ioctl_shape *ioctl_shape(uint32_t family, uint32_t op);

}  // namespace fwk
