// fpc_command: the fingerprint-sensor vendor TA's own command block, which
// the front ends send as the data of FP_IPC_VENDOR_BLOCK when the TA in use
// is the vendor's (fpcuuid):
//
//   +0           u32 group
//   +4           u32 command
//   +length_at   u32 payload length: the preset when sent, the length of
//                the payload the TA returns in the answer
//   +payload_at  the payload
//
// Every other byte is zero when sent. The layouts below are the vendor
// TA's, one per operation; the FIDO record is the same in both paths.
#pragma once

#include <cstddef>
#include <cstdint>

struct Fpc_layout {
  uint32_t group;
  uint32_t command;
  uint32_t size;        // block bytes
  uint32_t length_at;   // offset of the payload length, or Fpc::No_length
  uint32_t preset;      // the length word when sent: the payload's room
  uint32_t payload_at;  // offset of the payload
};

namespace Fpc {
constexpr uint32_t No_length = 0xFFFFFFFFu;

constexpr Fpc_layout Last_identify_result_and_time{0x101, 8, 186, 20, 162, 24};
constexpr Fpc_layout Ids{0x100, 1, 536, 36, 360, 40};
constexpr Fpc_layout Name{0x100, 2, 240, 52, 64, 56};
constexpr Fpc_layout Identify_result{0x100, 0, 208, 20, 32, 24};
constexpr Fpc_layout Version{0x100, 3, 240, 68, 64, 72};
// The payload is the whole FIDO record, with no length word.
constexpr Fpc_layout Fido_auth_result{0x100, 4, 176, No_length, 0, 72};
constexpr Fpc_layout Wechat_identify_result{0x101, 0, 186, 20, 162, 24};
}  // namespace Fpc

// The FIDO record, 104 bytes:
//   +0  4 bytes not read    +4  u32 first output   +8  u64 second output
//   +16 the id list, 40 bytes                       +56 u32 id-list length
//   +60 44 bytes not read
struct Fido_record {
  uint8_t unread_head[4];
  uint32_t first;
  uint64_t second;
  uint8_t ids[40];
  uint32_t ids_len;
  uint8_t unread_tail[44];
};
static_assert(sizeof(Fido_record) == 104);
static_assert(offsetof(Fido_record, first) == 4);
static_assert(offsetof(Fido_record, second) == 8);
static_assert(offsetof(Fido_record, ids) == 16);
static_assert(offsetof(Fido_record, ids_len) == 56);
static_assert(Fpc::Fido_auth_result.payload_at + sizeof(Fido_record) == Fpc::Fido_auth_result.size);

// The WeChat identify result: 162 bytes in both paths.
constexpr uint32_t Fp_wechat_result_size = 162;
// The FIDO wrap key: 16 bytes of room.
constexpr uint32_t Fp_wrapkey_size = 16;
// getversion's destination: room for 64 bytes.
constexpr uint32_t Fp_version_room = 64;
