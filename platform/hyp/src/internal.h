// Inside the hypervisor stand-in.
#pragma once

#include <stdint.h>

#include <vector>

namespace hyp {

class Hypervisor;

// The one Hypervisor of this process, which the API table's functions serve.
Hypervisor *current_hypervisor();

// The API table's slots (unused slots stay 0).
void fill_api_table(std::vector<uintptr_t> *table);

}  // namespace hyp
