// The CPU operations behind the cache calls. On the Arm target they are the
// instructions; on the host caches are coherent, so they only count what
// would have been done, for the tests.
#pragma once

#include <cstdint>

namespace wysys::cpu {

uint64_t ctr_el0();
void dsb_ish();
void dc_cvac(uint64_t va);   // clean to the point of coherency
void dc_civac(uint64_t va);  // clean and invalidate

struct Record {
  uint64_t dsb = 0, cvac = 0, civac = 0;
  uint64_t first = 0, last = 0;  // first and last line of the last operation run
};
Record record();
void reset_record();

}  // namespace wysys::cpu
