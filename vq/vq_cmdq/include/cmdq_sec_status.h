// The diagnostic status record of a secure task, kept in the message the
// normal-world driver reads and in the task record.
#pragma once

#include <cstddef>
#include <cstdint>

// +0 step (the first error's step frozen in the high half once recorded)
// +4 status
// +8 four arguments of the step
struct cmdq_sec_status {
  uint32_t step;
  int32_t status;
  uint32_t args[4];
};
static_assert(sizeof(cmdq_sec_status) == 24);
static_assert(offsetof(cmdq_sec_status, status) == 4);
static_assert(offsetof(cmdq_sec_status, args) == 8);
