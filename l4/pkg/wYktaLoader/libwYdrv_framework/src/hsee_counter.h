// The generic timer as both driver libraries read it (the framework's
// hsee_drv_get_cntvct and libwYdrv_call's hsee_ta_get_cntvct): the own
// task's task protocol, count in word 1 and frequency in word 2; zeros
// when the kernel does not answer.
#pragma once

#include <cstdint>

namespace hsee {

uint64_t cntvct();
uint32_t cntfrq();

}  // namespace hsee
