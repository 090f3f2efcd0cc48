// The security manager's own RPMB region, byte for byte: the partition
// table, the control block with its allocation bitmaps, the frame types,
// and the frames of the per-TA record store. Block numbers are relative to
// the region the storage server grants the security manager's RPMB client;
// every multi-byte integer is little-endian.
//
//   block   0 .. 187   info area ("l1_virtual_secmgr_info"), served by
//                      Tee_store_manager, one blob per partition
//   block 188          control block: magic, then per frame type t a u32
//                      count at 4 + 28t and a 24-byte bitmap at 8 + 28t
//   block 196 .. 291   name frames (type 0), 128 bytes, 2 per block
//   block 292 .. 316   TA-info frames (type 1), 64 bytes, 4 per block
//   block 317 .. 341   bind-info frames (type 2), 64 bytes, 4 per block
//   block 400 .. 799   bind data entries (type 3), 4 blocks (1 KiB) each
#pragma once

#include <cstddef>
#include <cstdint>

#include "tee_uuid.h"

constexpr uint32_t Secmgr_block_size = 256;       // the storage server must report this
constexpr uint32_t Secmgr_required_blocks = 800;  // 188 info + 612 control blocks
constexpr uint32_t Secmgr_part_name_max = 128;

// The partition table, in the order it is built at start-up.
struct Secmgr_part_def {
  const char *name;
  uint32_t start;
  uint32_t count;
};
constexpr Secmgr_part_def Secmgr_parts[] = {
    {"_l1_secmgr_info_tee", 3, 1},
    {"_l1_secmgr_info_tee_ca_cert", 4, 8},
    {"_l1_secmgr_info_tee_ca_keypair", 12, 10},
    {"_l1_secmgr_info_tfw_cert", 22, 8},
    {"_l1_secmgr_info_tfw_keypair", 30, 10},
    {"_l1_secmgr_info_tee_cert", 40, 8},
    {"_l1_secmgr_info_tee_keypair", 48, 10},
    {"_l1_secmgr_info_tam_ca_list", 58, 40},
    {"_l1_secmgr_info_sp_ca_list", 98, 40},
    {"_l1_secmgr_info_tee_data_reserved", 138, 50},
    {"l1_virtual_secmgr_info", 0, 188},
    {"_l1_secmgr_ctrl_zero", 188, 8},
    {"_l1_secmgr_ctrl_name", 196, 96},
    {"_l1_secmgr_ctrl_tainfo", 292, 25},
    {"_l1_secmgr_ctrl_bind_info", 317, 25},
    {"_l1_secmgr_ctrl_reserved", 342, 58},
    {"_l1_secmgr_ctrl_bind_data", 400, 400},
    {"l1_virtual_secmgr_ctrl", 188, 612},
};
constexpr const char *Secmgr_info_area = "l1_virtual_secmgr_info";
constexpr const char *Secmgr_ctrl_area = "l1_virtual_secmgr_ctrl";
constexpr uint32_t Secmgr_info_blocks = 188;
constexpr uint32_t Secmgr_ctrl_blocks = 612;
static_assert(Secmgr_info_blocks + Secmgr_ctrl_blocks == Secmgr_required_blocks);

// --- control block (the first block of the control area) ----------------------------

constexpr uint32_t SECMGR_CTRL_MAGIC = 0x52C9486D;
constexpr uint32_t Secmgr_ctrl_block = 188;
constexpr unsigned Secmgr_frame_types = 4;
constexpr unsigned Secmgr_bitmap_bytes = 24;  // 192 frames at most per type

struct __attribute__((packed)) Secmgr_ctrl_bitmap {
  uint32_t used;                      // frames of the type in use
  uint8_t bits[Secmgr_bitmap_bytes];  // frame i: bit i % 8 of byte i / 8
};
struct __attribute__((packed)) Secmgr_ctrl_layout {
  uint32_t magic;
  Secmgr_ctrl_bitmap types[Secmgr_frame_types];
  uint8_t zero[Secmgr_block_size - 4 - 28 * Secmgr_frame_types];
};
static_assert(sizeof(Secmgr_ctrl_bitmap) == 28);
static_assert(sizeof(Secmgr_ctrl_layout) == Secmgr_block_size);
static_assert(offsetof(Secmgr_ctrl_layout, types) == 4);
static_assert(offsetof(Secmgr_ctrl_layout, types) + offsetof(Secmgr_ctrl_bitmap, bits) == 8);

// --- frame types -------------------------------------------------------------------

enum Secmgr_frame_type : uint32_t {
  Secmgr_frame_name = 0,
  Secmgr_frame_ta_info = 1,
  Secmgr_frame_bind_info = 2,
  Secmgr_frame_bind_data = 3,
};

struct Secmgr_frame_type_def {
  const char *part;
  uint32_t frame_size;        // bytes of one frame (type 3: of one data entry)
  uint32_t frames;            // frames of the type, the bits of its bitmap in use
  uint32_t blocks;
  uint32_t frames_per_block;  // types 0 to 2
  uint32_t blocks_per_frame;  // type 3
};
constexpr Secmgr_frame_type_def Secmgr_frame_type_table[Secmgr_frame_types] = {
    {"_l1_secmgr_ctrl_name", 128, 192, 96, 2, 0},
    {"_l1_secmgr_ctrl_tainfo", 64, 100, 25, 4, 0},
    {"_l1_secmgr_ctrl_bind_info", 64, 100, 25, 4, 0},
    {"_l1_secmgr_ctrl_bind_data", 4 * Secmgr_block_size, 100, 400, 0, 4},
};
constexpr uint32_t Secmgr_data_entry_blocks = 4;
constexpr uint32_t Secmgr_data_entry_bytes = Secmgr_data_entry_blocks * Secmgr_block_size;

// --- frames ------------------------------------------------------------------------

constexpr uint16_t Sec_no_name = 0xFFFF;  // no name entry: the index -1
constexpr uint32_t Sec_name_max = 124;    // characters of a name, without its NUL
constexpr uint8_t Sec_name_kind_ta = 1;

// Frame type 0: one name.
struct __attribute__((packed)) Sec_name_entry {
  uint8_t kind;        // 1: a TA name
  uint16_t index;      // the frame's own index
  char name[Sec_name_max + 1];  // NUL-terminated, 1 to 124 characters
};
static_assert(sizeof(Sec_name_entry) == 128);
static_assert(offsetof(Sec_name_entry, index) == 1);
static_assert(offsetof(Sec_name_entry, name) == 3);

constexpr unsigned Sec_bind_slots = 2;
constexpr uint32_t Sec_caller_bytes = 24;

// Frame type 1: the record of one TA. A new frame is zero but for the UUID
// and the three indices, which are -1.
struct __attribute__((packed)) Sec_ta_info_frame {
  uint8_t uuid[16];      // the TA's TEE_UUID, the key
  int16_t name_idx;      // its name entry (type 0), -1 none
  uint32_t counter;      // the stored anti-rollback counter
  uint8_t flag;
  int16_t bind_idx[Sec_bind_slots];  // bind info of slot 0 and 1 (type 2), -1 none
  uint8_t caller[Sec_caller_bytes];  // kept for the caller, unchanged
  uint8_t zero[13];
};
static_assert(sizeof(Sec_ta_info_frame) == 64);
static_assert(offsetof(Sec_ta_info_frame, name_idx) == 16);
static_assert(offsetof(Sec_ta_info_frame, counter) == 18);
static_assert(offsetof(Sec_ta_info_frame, flag) == 22);
static_assert(offsetof(Sec_ta_info_frame, bind_idx) == 23);
static_assert(offsetof(Sec_ta_info_frame, bind_idx) + 2 == 25);
static_assert(offsetof(Sec_ta_info_frame, caller) == 27);
static_assert(offsetof(Sec_ta_info_frame, zero) == 51);

constexpr uint8_t Sec_bind_kind = 2;
constexpr uint32_t Sec_bind_data_max = Secmgr_data_entry_bytes;  // 1024

// Frame type 2: one bind slot's data, in a data entry of type 3.
struct __attribute__((packed)) Sec_bind_info_frame {
  uint16_t index;       // the frame's own index
  uint8_t kind;         // 2
  int32_t data_entry;   // the data entry (type 3), -1 none
  int16_t blocks;       // blocks of the data entry, 4
  uint32_t size;        // bytes of data, 1 to 1024
  uint8_t zero[51];
};
static_assert(sizeof(Sec_bind_info_frame) == 64);
static_assert(offsetof(Sec_bind_info_frame, kind) == 2);
static_assert(offsetof(Sec_bind_info_frame, data_entry) == 3);
static_assert(offsetof(Sec_bind_info_frame, blocks) == 7);
static_assert(offsetof(Sec_bind_info_frame, size) == 9);
static_assert(offsetof(Sec_bind_info_frame, zero) == 13);

// The record callers exchange with the store (not stored as such).
struct __attribute__((packed)) Sec_ta_info {
  TEE_UUID uuid;
  char name[Sec_name_max + 1];  // NUL-terminated; empty: no name
  uint32_t counter;
  uint8_t flag;
  uint8_t caller[Sec_caller_bytes];
};
static_assert(sizeof(Sec_ta_info) == 170);
static_assert(offsetof(Sec_ta_info, name) == 16);
static_assert(offsetof(Sec_ta_info, counter) == 141);
static_assert(offsetof(Sec_ta_info, flag) == 145);
static_assert(offsetof(Sec_ta_info, caller) == 146);

// --- an info partition's blob (Tee_store_manager) -----------------------------------

constexpr uint32_t TEE_STORE_MAGIC = 0x5361ABFF;
struct __attribute__((packed)) Tee_store_header {
  uint32_t magic;
  uint32_t valid_len;  // bytes of data that follow
};
static_assert(sizeof(Tee_store_header) == 8);
static_assert(offsetof(Tee_store_header, valid_len) == 4);
