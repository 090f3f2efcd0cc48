// The doorbell of a register model: on the hardware a register write is
// seen by the device at once; on the host the model sleeps until the master
// rings. A doorbell is a 32-bit word of the shared register window: the
// master adds 1 and wakes the sleepers; the model sleeps while the word
// still holds the value it has seen. Works across processes (the window is
// shared memory), without polling.
#pragma once

#include <cstdint>

namespace hw {

// Adds 1 to the word and wakes every sleeper on it.
void doorbell_ring(volatile uint32_t *word);

// Sleeps while *word == seen, at most `timeout_ms` real milliseconds
// (negative: without limit). Returns the word's value.
uint32_t doorbell_wait(volatile uint32_t *word, uint32_t seen, int timeout_ms);

}  // namespace hw
