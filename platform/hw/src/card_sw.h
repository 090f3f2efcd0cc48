// The status words the eSE model's card answers with, and the two ways an
// answer is made: a status word alone, or data and a status word.
#pragma once

#include <cstdint>
#include <vector>

namespace hw::sw {

constexpr uint16_t Ok = 0x9000;
constexpr uint16_t More_data = 0x6310;
constexpr uint16_t Wrong_length = 0x6700;
constexpr uint16_t Channel_not_supported = 0x6881;
constexpr uint16_t No_secure_messaging = 0x6882;
constexpr uint16_t Security_status = 0x6982;
constexpr uint16_t Conditions_of_use = 0x6985;
constexpr uint16_t Wrong_data = 0x6A80;
constexpr uint16_t No_channel_left = 0x6A81;
constexpr uint16_t File_not_found = 0x6A82;
constexpr uint16_t Wrong_p1p2 = 0x6A86;
constexpr uint16_t Data_not_found = 0x6A88;
constexpr uint16_t Ins_not_supported = 0x6D00;
constexpr uint16_t Cla_not_supported = 0x6E00;
constexpr uint16_t No_precise_diagnosis = 0x6F00;

inline std::vector<uint8_t> only(uint16_t w) { return {uint8_t(w >> 8), uint8_t(w)}; }

inline std::vector<uint8_t> with(std::vector<uint8_t> data, uint16_t w) {
  data.push_back(uint8_t(w >> 8));
  data.push_back(uint8_t(w));
  return data;
}

}  // namespace hw::sw
