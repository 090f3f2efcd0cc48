// TEE results and origins as the loader and the TA runtime report them.
#pragma once

#include <cstdint>

namespace Tee_result {
constexpr uint32_t Success = 0;
constexpr uint32_t Generic = 0xFFFF0000;
constexpr uint32_t Bad_parameters = 0xFFFF0006;
constexpr uint32_t Item_not_found = 0xFFFF0008;
constexpr uint32_t Out_of_memory = 0xFFFF000C;
constexpr uint32_t Communication = 0xFFFF000E;
constexpr uint32_t Short_buffer = 0xFFFF0010;
constexpr uint32_t Target_dead = 0xFFFF3024;
}  // namespace Tee_result

namespace Tee_origin {
constexpr uint32_t Tee = 3;
constexpr uint32_t Trusted_app = 4;
}  // namespace Tee_origin
