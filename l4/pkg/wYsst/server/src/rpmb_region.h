// RPMB client regions: each RPMB client owns a region of blocks that it
// addresses from block 0.
//
// Real RPMB: regions are ranges of the partition, recorded in a binding
// table at its start, so that a client finds its region again after a
// restart:
//   bytes 0..255      binding_header (not enciphered)
//   bytes 256..2303   64 binding_info records of 32 bytes, 8 per block
//   2304 .. highest block x 256
//                     the region pool, allocated from the top in 256-byte
//                     granules (the device's last block is never allocated)
// Every block of a region is enciphered with the client's block cipher
// (rpmb_crypt.h) under its device block index.
//
// Virtual RPMB (the secure monitor says so at registration): every block is
// a 256-byte file "/mnt/vendor/persist/rpmb/<32 hex digits of the UUID>_%03d"
// (client-relative block number), AES-128-ECB under the block key. Such
// files carry no MAC and no counter: the normal world can replay an old
// block file or swap two of a client's blocks unnoticed.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "rpmb_info.h"
#include "tee_result.h"

// binding_header (little-endian, 256 bytes at address 0).
struct binding_header {
  uint64_t magic;         // Binding_magic
  uint32_t reserved;      // written as 0
  uint32_t table_offset;  // 256
  uint8_t zero[240];
};
static_assert(sizeof(binding_header) == 256);
static_assert(offsetof(binding_header, table_offset) == 12);

// binding_info (little-endian, 32 bytes).
struct binding_info {
  TEE_UUID uuid;  // as registered
  uint32_t start;  // byte address of the region
  uint32_t size;   // bytes
  uint32_t flags;  // Binding_in_use
  uint32_t reserved;
};
static_assert(sizeof(binding_info) == 32);
static_assert(offsetof(binding_info, start) == 16 && offsetof(binding_info, size) == 20 &&
              offsetof(binding_info, flags) == 24);

constexpr uint64_t Binding_magic = 0xA7FC5EFF380F99C6ULL;
constexpr uint32_t Binding_in_use = 0x1;
constexpr uint32_t Binding_table_addr = 256;
constexpr unsigned Binding_records = 64;
constexpr unsigned Binding_records_per_block = Rpmb_block_size / sizeof(binding_info);
constexpr uint32_t Binding_table_size = Binding_records * sizeof(binding_info);  // 2048
constexpr uint32_t Binding_region_end = Binding_table_addr + Binding_table_size;  // 2304

constexpr const char *Rpmb_virt_dir = "/mnt/vendor/persist/rpmb/";

// Lays out the client's region at its first block operation.
TEE_Result rpmb_setup(rpmb_info *info);
// The binding region, once per program: the pool, the header (written on a
// blank device), the table, and every recorded region reserved.
TEE_Result rpmb_setup_binding();
// Finds the client's record (same size), resizes its region (another
// size) or makes a new one; *out is the record.
TEE_Result rpmb_query_binding_info(const rpmb_info *info, uint32_t size, binding_info *out);

// Blocks relative to the client's region; a length that is not a multiple
// of 256 reads the last block whole and cuts it, or writes it zero-padded.
TEE_Result rpmb_read_blocks(rpmb_info *info, uint32_t start, uint8_t *buf, uint32_t len);
TEE_Result rpmb_write_blocks(rpmb_info *info, uint32_t start, const uint8_t *data, uint32_t len);
// Whether [start, start + ceil(len / 256)) lies inside a region of
// `block_count` blocks, counted in 64 bits.
bool rpmb_blocks_in_range(uint32_t block_count, uint64_t start, uint64_t len);

// "/mnt/vendor/persist/rpmb/<uuid>_<block>".
std::string rpmb_virt_block_path(const TEE_UUID &uuid, uint32_t block);
// The 32 lower-case hex digits of a UUID's fields, as file names use them.
std::string sst_uuid_hex(const TEE_UUID &uuid);

// Tests: the binding region, its pool and table copy as at program start.
void rpmb_region_reset_for_tests();
// Tests: the in-memory copy of the binding table.
const binding_info *rpmb_binding_table();
