#pragma once

#include <cstdint>

// The first port row of each larb; larbs without rows hold M4U_NO_ROWS.
constexpr uint32_t M4U_LARBS = 24;
constexpr uint32_t M4U_NO_ROWS = 0xFF;
constexpr uint32_t M4U_LAST_ROW = 180;  // the last row a port may name
constexpr uint32_t m4u_larb_start[M4U_LARBS] = {0,   4,   9,   M4U_NO_ROWS, 14,  M4U_NO_ROWS, M4U_NO_ROWS, 26,
                                                M4U_NO_ROWS, 39, M4U_NO_ROWS, 68, M4U_NO_ROWS, 97, 109, M4U_NO_ROWS,
                                                115, 132, 149, 166, 170, 176, 179, 180};

// The tests' way to a region row without a service.
void m4u_region_set(uint32_t iommu_sec_id, const uint64_t row[4]);
